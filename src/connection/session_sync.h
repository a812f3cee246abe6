#pragma once
// Folder synchronisation inside a running session, for both roles. A side whose sync is
// switched on tells the peer with "QMSYNCPERM1"; while the peer allows it too, the side looks at
// its own sync folder every 5 s and queues the files that are new or changed since they were
// last sent or received as a version-1 batch of kind 1 (ids "sync-…"), which the file feature
// sends. The ledger of files sent and received keeps the scan from sending them back. The state
// lives in SessionContext (folder_sync) because the file feature reads it for incoming sync
// offers and writes the ledger and the running and paused flags.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connection/session_feature.h"

namespace qm {

inline constexpr std::chrono::seconds kSyncScanPeriod{5};
inline constexpr std::string_view kSyncOffText = "Синхронизация выключена";
inline constexpr std::string_view kPeerSyncOffText = "Синхронизация выключена на другом ПК";
inline constexpr std::string_view kAutoCopyRefusedText = "Автопередача отключена для этого устройства";

// True when the path's text, in lower case, ends with ".quillmarch-part"; false for no path.
bool is_partial_file_path(const std::optional<std::filesystem::path>& path);

// Size and modification time of a file as it was last sent or received.
struct SyncLedgerEntry {
    std::uint64_t size = 0;
    std::optional<std::filesystem::file_time_type> modified;
    bool operator==(const SyncLedgerEntry&) const = default;
};

class SyncLedger {
public:
    std::optional<SyncLedgerEntry> get(const std::filesystem::path& path) const;
    void put(const std::filesystem::path& path, SyncLedgerEntry entry);
    // The file's current size and time read from disk; nothing is recorded when it cannot be read.
    void put_from_disk(const std::filesystem::path& path);
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, SyncLedgerEntry> entries_;
};

// The files directly inside folder (no subfolders) that are to be sent: regular files, not
// links, not partial files of an incoming transfer, whose size or time differ from their
// ledger entry or which have none. A folder that cannot be read gives nothing. In name order.
std::vector<std::filesystem::path> scan_sync_folder(const std::filesystem::path& folder,
                                                    const SyncLedger& ledger);

// The session's folder sync state (SessionContext::folder_sync).
struct FolderSyncState {
    std::filesystem::path folder;
    bool enabled = false;             // own switch; mirrored in SessionShared::sync_enabled
    bool peer_allowed = false;        // the peer's last "QMSYNCPERM1" was 1
    bool auto_copy_allowed = true;    // until the peer sends "QMAUTOCOPY0"
    bool running = false;             // a sync batch is queued or being sent
    bool paused = false;              // stopped until the next connection or switch
    SyncLedger ledger;
    bool scan_due = true;             // the next scan runs at once

    // Incoming offers with a "sync-" id are taken only then, into folder.
    bool accepts_incoming() const { return enabled && peer_allowed && folder.is_absolute(); }
    // The scan runs only while this holds (and the session is up).
    bool scanning() const { return enabled && peer_allowed && auto_copy_allowed && !paused && !running; }
    // Back to the state of a new pairing; the folder stays.
    void reset_pairing();
};

class SyncFeature final : public SessionFeature {
public:
    explicit SyncFeature(SessionContext& s);

    std::size_t source_count() const override { return 1; }
    bool poll(SessionContext& s, std::size_t i, SessionClock::time_point now) override;
    asio::awaitable<Step> handle(SessionContext& s, std::size_t i) override;
    std::optional<SessionClock::time_point> deadline(const SessionContext& s) const override;
    asio::awaitable<Claimed> on_control(SessionContext& s, ByteView m) override;
    asio::awaitable<Claimed> on_command(SessionContext& s, SessionCommand& c) override;
    asio::awaitable<void> on_new_pairing(SessionContext& s,
                                         const ReaderMessage::PeerReady& ready) override;

private:
    bool scan_enabled(const SessionContext& s) const;

    SessionClock::time_point next_scan_;
};

}  // namespace qm
