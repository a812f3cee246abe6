#include "connection/session_sync.h"

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>

#include "connection/control_tags.h"
#include "connection/session_files.h"
#include "connection/session_io.h"
#include "connection/session_loop.h"

namespace qm {
namespace {

using namespace control;

constexpr std::string_view kPartialSuffix = ".quillmarch-part";

bool is_up(const SessionContext& s) { return s.host_session || s.viewer_session; }

SessionFiles* files_feature(SessionContext& s) {
    for (auto& f : s.features)
        if (auto* files = dynamic_cast<SessionFiles*>(f.get())) return files;
    return nullptr;
}

// The kinds that each refusal stops (named arrays: braced lists inside a co_await are
// miscompiled by g++ 12).
constexpr TransferKind kSyncKinds[] = {TransferKind::FolderSync};
constexpr TransferKind kAutoCopyKinds[] = {TransferKind::FolderSync, TransferKind::ClipboardFiles};

void remove_batches(SessionContext& s, std::span<const TransferKind> kinds) {
    std::erase_if(s.file_batches, [&](const FileBatch& b) {
        return std::find(kinds.begin(), kinds.end(), b.kind) != kinds.end();
    });
}

// A running transfer of one of kinds is dropped with text in the outgoing record.
asio::awaitable<Step> drop_running(SessionContext& s, std::span<const TransferKind> kinds,
                                   std::string_view text) {
    if (SessionFiles* files = files_feature(s)) co_return co_await files->drop_outgoing(s, kinds, text);
    co_return Step{};
}

}  // namespace

bool is_partial_file_path(const std::optional<std::filesystem::path>& path) {
    if (!path) return false;
    const std::string text = path->string();
    if (text.size() < kPartialSuffix.size()) return false;
    std::string tail = text.substr(text.size() - kPartialSuffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return tail == kPartialSuffix;
}

std::optional<SyncLedgerEntry> SyncLedger::get(const std::filesystem::path& path) const {
    const auto it = entries_.find(path.string());
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void SyncLedger::put(const std::filesystem::path& path, SyncLedgerEntry entry) {
    entries_[path.string()] = entry;
}

void SyncLedger::put_from_disk(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return;
    SyncLedgerEntry entry{size, std::nullopt};
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (!ec) entry.modified = modified;
    put(path, entry);
}

std::vector<std::filesystem::path> scan_sync_folder(const std::filesystem::path& folder,
                                                    const SyncLedger& ledger) {
    std::vector<std::filesystem::path> found;
    if (folder.empty()) return found;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path path = it->path();
        std::error_code st;
        const auto status = it->symlink_status(st);
        // Only plain files: folders and links are not followed, and a pipe or device would
        // never end as a file.
        if (st || !std::filesystem::is_regular_file(status)) continue;
        if (is_partial_file_path(path)) continue;
        std::error_code size_error;
        const std::uint64_t size = it->file_size(size_error);
        if (size_error) continue;
        std::optional<std::filesystem::file_time_type> modified;
        std::error_code time_error;
        const auto t = it->last_write_time(time_error);
        if (!time_error) modified = t;
        if (const auto entry = ledger.get(path); entry && *entry == SyncLedgerEntry{size, modified}) continue;
        found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    return found;
}

void FolderSyncState::reset_pairing() {
    enabled = false;
    peer_allowed = false;
    auto_copy_allowed = true;
    running = false;
    paused = false;
    ledger.clear();
    scan_due = true;
}

SyncFeature::SyncFeature(SessionContext& s) : next_scan_(SessionClock::now()) {
    s.folder_sync.folder = s.config.sync_folder;
    s.shared->sync_enabled.store(false);
}

bool SyncFeature::scan_enabled(const SessionContext& s) const {
    return is_up(s) && s.folder_sync.scanning();
}

bool SyncFeature::poll(SessionContext& s, std::size_t, SessionClock::time_point now) {
    if (!scan_enabled(s)) return false;
    if (s.folder_sync.scan_due) {
        s.folder_sync.scan_due = false;
        next_scan_ = now;
    }
    return now >= next_scan_;
}

std::optional<SessionClock::time_point> SyncFeature::deadline(const SessionContext& s) const {
    if (!scan_enabled(s)) return std::nullopt;
    if (s.folder_sync.scan_due) return SessionClock::now();
    return next_scan_;
}

asio::awaitable<Step> SyncFeature::handle(SessionContext& s, std::size_t) {
    next_scan_ = SessionClock::now() + kSyncScanPeriod;
    FolderSyncState& sync = s.folder_sync;
    std::vector<std::filesystem::path> files = scan_sync_folder(sync.folder, sync.ledger);
    if (!files.empty()) {
        sync.running = true;
        FileBatch batch;
        batch.paths = std::move(files);
        batch.kind = TransferKind::FolderSync;
        s.file_batches.push_back(std::move(batch));
    }
    co_return Step{};
}

asio::awaitable<Claimed> SyncFeature::on_control(SessionContext& s, ByteView m) {
    FolderSyncState& sync = s.folder_sync;
    if (matches(m, kSyncPerm1)) {
        if (!is_up(s)) co_return Claimed{Step{}};
        const std::uint8_t flag = m[kSyncPerm1.size()];
        if (flag > 1) co_return Claimed{Step{}};
        sync.peer_allowed = flag == 1;
        if (sync.peer_allowed) {
            sync.scan_due = true;
            co_return Claimed{Step{}};
        }
        remove_batches(s, kSyncKinds);
        Step step = co_await drop_running(s, kSyncKinds, kPeerSyncOffText);
        sync.running = false;
        co_return Claimed{std::move(step)};
    }
    if (matches(m, kAutoCopy0)) {
        sync.auto_copy_allowed = false;
        remove_batches(s, kAutoCopyKinds);
        Step step = co_await drop_running(s, kAutoCopyKinds,
                                          kAutoCopyRefusedText);
        sync.running = false;
        co_return Claimed{std::move(step)};
    }
    co_return Claimed{};
}

asio::awaitable<Claimed> SyncFeature::on_command(SessionContext& s, SessionCommand& c) {
    const auto* set = c.get_if<SessionCommand::SetSyncFolder>();
    if (set == nullptr) co_return Claimed{};
    if (!is_up(s) || s.view_only) co_return Claimed{Step{}};
    FolderSyncState& sync = s.folder_sync;
    sync.folder = set->path;
    sync.enabled = set->enabled;
    s.shared->sync_enabled.store(set->enabled);
    sync.paused = false;
    sync.ledger.clear();
    remove_batches(s, kSyncKinds);
    sync.scan_due = true;
    if (auto r = co_await send_with_byte(s, kSyncPerm1, set->enabled ? 1 : 0); !r)
        co_return Claimed{end_error(r.error())};
    if (set->enabled) co_return Claimed{Step{}};
    Step step = co_await drop_running(s, kSyncKinds, kSyncOffText);
    sync.running = false;
    if (step) co_return Claimed{std::move(step)};
    if (SessionFiles* files = files_feature(s)) step = co_await files->stop_incoming_sync(s, kSyncOffText);
    co_return Claimed{std::move(step)};
}

asio::awaitable<void> SyncFeature::on_new_pairing(SessionContext& s, const ReaderMessage::PeerReady&) {
    s.folder_sync.reset_pairing();
    s.shared->sync_enabled.store(false);
    co_return;
}

}  // namespace qm
