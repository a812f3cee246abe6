#pragma once
// Clipboard and drop in a running session: shared clipboard text both ways, files copied on the
// viewer and pasted on the host, and files dropped onto the remote picture that land in the
// folder under the pointer (on this system the host's desktop folder). The files themselves
// travel as the file feature's transfers; this feature announces, asks and answers around them,
// opens and closes the host's incoming batches, puts pasted files on the clipboard and presses
// Ctrl+V, and answers each drop with a receipt.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "connection/session_feature.h"
#include "connection/session_shared.h"
#include "core/bytes.h"
#include "core/error.h"
#include "file_transport/outgoing_file_queue.h"
#include "records/session_records.h"

namespace qm {

// Clipboard text longer than this (UTF-8 bytes) is neither sent nor taken.
inline constexpr std::size_t kClipboardTextLimit = 1048576;
// How long the host looks for the folder under the pointer.
inline constexpr std::chrono::seconds kDropLookupLimit{5};
// How long a window that files were handed to may take to say whether it took them.
inline constexpr std::chrono::milliseconds kDropHandOverLimit{15000};
// How long the end of a paste or drop batch waits for its last file to be stored.
inline constexpr std::chrono::seconds kBatchEndWaitLimit{60};

inline constexpr std::string_view kDropUpdateBothText =
    "Для выбора места сброса обновите Quillmarch на обоих ПК.";
inline constexpr std::string_view kDropWaitingText =
    "Ожидаем подтверждение папки предыдущей отправки.";
inline constexpr std::string_view kDropNeedsControlText =
    "Владелец удалённого ПК должен разрешить управление.";
inline constexpr std::string_view kDropProbingText =
    "Определяем папку под указателем на другом ПК…";
inline constexpr std::string_view kDropSendingText = "Отправляем в выбранное место…";
inline constexpr std::string_view kDropLookupTimeoutText = "Файловый менеджер не ответил при выборе папки";
inline constexpr std::string_view kControlRevokedText = "Управление отозвано";

// The notice for a drop receipt from the host.
std::string drop_receipt_text(const DesktopDropReceipt& receipt);

// "Файл не отправлен · {error}".
std::string drop_failed_text(std::string_view error);

// "Файл сохранён. Не удалось вставить: {error}".
std::string paste_failed_text(std::string_view error);

// The drop destinations of a connection, oldest first: the first whose ticket is these 16
// bytes; a ticket of another length matches nothing.
const DropReceipt* find_entry_by_id(const std::deque<DropReceipt>& ring, ByteView ticket);

// Appends a destination, pushing out the oldest when kDropReceiptLimit are held.
void remember_drop_destination(std::deque<DropReceipt>& ring, DropReceipt entry);

// "QMCLIPCAPS1" and one byte, 1 when this side shares its clipboard; sealed on the ordered
// channel.
asio::awaitable<Result<void>> send_clipboard_caps(SessionContext& s, bool enabled);

class ClipboardFeature final : public SessionFeature {
public:
    explicit ClipboardFeature(const SessionContext& s);

    asio::awaitable<Step> session_up(SessionContext& s) override;
    asio::awaitable<Step> prepare(SessionContext& s) override;
    std::optional<SessionClock::time_point> deadline(const SessionContext& s) const override;
    asio::awaitable<Claimed> on_control(SessionContext& s, ByteView m) override;
    asio::awaitable<Claimed> on_command(SessionContext& s, SessionCommand& c) override;
    asio::awaitable<Step> on_control_revoked(SessionContext& s) override;
    asio::awaitable<void> on_new_pairing(SessionContext& s,
                                         const ReaderMessage::PeerReady&) override;

    bool clipboard_sharing() const { return clipboard_sharing_; }

private:
    struct PendingDrop {
        DropTicket ticket{};
        std::vector<std::filesystem::path> paths;
    };

    enum class BatchEnd { Paste, DropEnd };
    struct PendingEnd {
        BatchEnd end;
        SessionClock::time_point until;
    };

    bool end_waits(const SessionContext& s, SessionClock::time_point now) const;
    asio::awaitable<Step> end_batch(SessionContext& s, BatchEnd end);
    asio::awaitable<Step> run_pending_end(SessionContext& s);
    asio::awaitable<Step> set_sharing(SessionContext& s, bool enabled);
    asio::awaitable<Step> send_text(SessionContext& s, std::string text);
    asio::awaitable<Step> start_drop(SessionContext& s, SessionCommand::DropFiles& drop);
    asio::awaitable<Step> received_text(SessionContext& s, ByteView text);
    asio::awaitable<Step> answer_probe(SessionContext& s, ByteView m);
    asio::awaitable<Step> destination(SessionContext& s, ByteView json);
    asio::awaitable<Step> paste(SessionContext& s);
    asio::awaitable<Step> drop_begins(SessionContext& s, std::optional<std::filesystem::path> folder,
                                      std::optional<DropPoint> hand_over);
    asio::awaitable<Step> drop_ends(SessionContext& s);

    bool clipboard_sharing_ = false;
    bool peer_resume_ = false;  // the peer announced "QMRESUMECAPS1"
    bool peer_drop_v2_ = false;
    std::optional<PendingDrop> pending_drop_;
    std::optional<PendingEnd> pending_end_;  // host: a batch end waiting for its last file
    DropTicket drop_probe_id_{};
};

}  // namespace qm
