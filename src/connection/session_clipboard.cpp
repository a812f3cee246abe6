#include "connection/session_clipboard.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_io.h"
#include "connection/session_loop.h"
#include "file_clipboard/clipboard.h"
#include "platform/x11_clipboard.h"
#include "runtime/task.h"
#include "tunnel/time_limit.h"

namespace qm {

namespace {

using namespace control;

// The tag families a view-only session ignores (its viewer may neither paste nor drop).
constexpr std::string_view kViewOnlyIgnored[] = {"QMCLIP", "QMCOPY", "QMPASTE", "QMDROP"};

std::string text_of(ByteView bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

asio::awaitable<void> notice_wait(SessionContext& s, std::string text) {
    SessionEvent e{SessionEvent::Notice{std::move(text)}};
    co_await send_event_wait(s, std::move(e));
}

void notice(SessionContext& s, std::string_view text) {
    offer_event(s, SessionEvent::Notice{std::string(text)});
}

void drop_clipboard_batches(SessionContext& s) {
    std::erase_if(s.file_batches,
                  [](const FileBatch& b) { return b.kind == TransferKind::ClipboardFiles; });
}

// The end of a blocking job as a value the time limit can race.
template <class T>
asio::awaitable<Result<TaskResult<T>>> job_outcome(JobHandle<T> job) {
    TaskResult<T> r = co_await job.async_wait();
    co_return std::move(r);
}

// A handler's step as the answer to a message or command that was this feature's. (The step is
// named before it is wrapped: g++ 12 miscompiles braced temporaries inside a co_await.)
asio::awaitable<Claimed> claim(asio::awaitable<Step> handler) {
    Step step = co_await std::move(handler);
    co_return Claimed{std::move(step)};
}

Step died(const TaskError& e) {
    return end_error(Error{ErrorKind::Other, "blocking job failed: " + e.text});
}

}  // namespace

std::string drop_receipt_text(const DesktopDropReceipt& r) {
    if (!r.last_path && !r.error) return "На другом ПК не сохранено ни одного файла";
    if (!r.last_path) return fmt::format("Файл не сохранён · {}", *r.error);
    if (!r.error) return fmt::format("Сохранено на другом ПК · {}", *r.last_path);
    return fmt::format("Сохранено файлов: {} · {} · {}", r.saved, *r.last_path, *r.error);
}

std::string drop_failed_text(std::string_view error) {
    return fmt::format("Файл не отправлен · {}", error);
}

std::string paste_failed_text(std::string_view error) {
    return fmt::format("Файл сохранён. Не удалось вставить: {}", error);
}

const DropReceipt* find_entry_by_id(const std::deque<DropReceipt>& ring, ByteView ticket) {
    if (ticket.size() != DropTicket{}.size()) return nullptr;
    for (const auto& entry : ring) {
        if (std::equal(entry.ticket.begin(), entry.ticket.end(), ticket.begin())) return &entry;
    }
    return nullptr;
}

void remember_drop_destination(std::deque<DropReceipt>& ring, DropReceipt entry) {
    while (ring.size() >= kDropReceiptLimit) ring.pop_front();
    ring.push_back(std::move(entry));
}

asio::awaitable<Result<void>> send_clipboard_caps(SessionContext& s, bool enabled) {
    co_return co_await send_with_byte(s, kClipCaps1, enabled ? 1 : 0);
}

ClipboardFeature::ClipboardFeature(const SessionContext& s)
    : clipboard_sharing_(s.config.share_clipboard) {}

asio::awaitable<Step> ClipboardFeature::session_up(SessionContext& s) {
    // The loop announced the setting the connection started with; a switch since then wins.
    if (clipboard_sharing_ != s.config.share_clipboard) {
        if (auto r = co_await send_clipboard_caps(s, clipboard_sharing_); !r)
            co_return end_error(r.error());
    }
    co_return Step{};
}

bool ClipboardFeature::end_waits(const SessionContext& s, SessionClock::time_point now) const {
    if (now >= pending_end_->until) return false;
    const auto status = s.shared->incoming_status.snapshot();
    return status && !status->finish_text;
}

asio::awaitable<Step> ClipboardFeature::prepare(SessionContext& s) {
    if (pending_end_ && !end_waits(s, SessionClock::now())) co_return co_await run_pending_end(s);
    co_return Step{};
}

std::optional<SessionClock::time_point> ClipboardFeature::deadline(const SessionContext&) const {
    if (pending_end_) return pending_end_->until;
    return std::nullopt;
}

asio::awaitable<Step> ClipboardFeature::run_pending_end(SessionContext& s) {
    if (!pending_end_) co_return Step{};
    const BatchEnd end = pending_end_->end;
    pending_end_.reset();
    if (end == BatchEnd::Paste) co_return co_await paste(s);
    co_return co_await drop_ends(s);
}

asio::awaitable<Step> ClipboardFeature::end_batch(SessionContext& s, BatchEnd end) {
    // The last file's finish runs on the blocking pool after its end message; the batch ends
    // once that file is stored, so that it is among the files pasted or reported.
    pending_end_ = PendingEnd{end, SessionClock::now() + kBatchEndWaitLimit};
    if (end_waits(s, SessionClock::now())) co_return Step{};
    co_return co_await run_pending_end(s);
}

asio::awaitable<Claimed> ClipboardFeature::on_control(SessionContext& s, ByteView m) {
    if (s.view_only) {
        for (auto family : kViewOnlyIgnored)
            if (has_tag(m, family)) co_return Claimed{Step{}};
    }
    // Seen here and left to the file feature, which owns the tag.
    if (matches(m, kResumeCaps1)) {
        peer_resume_ = true;
        co_return Claimed{};
    }
    if (matches(m, kClipCaps1)) {
        SessionEvent e{SessionEvent::PeerClipboard{m[kClipCaps1.size()] == 1}};
        co_await send_event_wait(s, std::move(e));
        co_return Claimed{Step{}};
    }
    if (matches(m, kClip1)) co_return co_await claim(received_text(s, payload_of(m, kClip1)));

    auto& batch = s.incoming_batch;
    // A new batch begins: a batch end still waiting for its last file goes first.
    const bool begins = matches(m, kClipFiles1) ||
                        (s.host_role && (matches(m, kCopyBegin1) || matches(m, kDropBegin1) ||
                                         matches(m, kDropBegin2)));
    if (begins && pending_end_) {
        if (Step end = co_await run_pending_end(s)) co_return Claimed{std::move(end)};
    }
    if (matches(m, kClipFiles1)) {
        batch.mode = IncomingBatchMode::ClipboardFiles;
        batch.received_files.clear();
        co_return Claimed{Step{}};
    }
    if (matches(m, kClipEnd1)) {
        batch.mode = IncomingBatchMode::None;
        batch.drop_folder.reset();
        batch.received_files.clear();
        co_return Claimed{Step{}};
    }
    if (matches(m, kDropEnd1)) co_return co_await claim(end_batch(s, BatchEnd::DropEnd));

    if (!s.host_role) {
        if (!s.viewer_session) co_return Claimed{};
        if (matches(m, kDropCaps1)) {
            s.drop_sends.peer_receipts = true;
            co_return Claimed{Step{}};
        }
        if (matches(m, kDropCaps2)) {
            peer_drop_v2_ = true;
            co_return Claimed{Step{}};
        }
        if (matches(m, kDropDest2))
            co_return co_await claim(destination(s, payload_of(m, kDropDest2)));
        if (matches(m, kDropR1)) {
            // An unreadable receipt is ignored.
            if (auto receipt = parse_drop_receipt(payload_of(m, kDropR1)))
                co_await notice_wait(s, drop_receipt_text(*receipt));
            co_return Claimed{Step{}};
        }
        co_return Claimed{};
    }

    if (matches(m, kDropProbe2)) co_return co_await claim(answer_probe(s, m));
    if (matches(m, kCopyBegin1)) {
        batch.mode = IncomingBatchMode::CopyPaste;
        batch.received_files.clear();
        co_return Claimed{Step{}};
    }
    if (matches(m, kPaste1)) co_return co_await claim(end_batch(s, BatchEnd::Paste));
    if (matches(m, kDropBegin2)) {
        const ByteView ticket = payload_of(m, kDropBegin2);
        auto entry = s.shared->drop_receipts.with(
            [&](const std::deque<DropReceipt>& ring) -> std::optional<DropReceipt> {
                if (const DropReceipt* e = find_entry_by_id(ring, ticket)) return *e;
                return std::nullopt;
            });
        std::optional<std::filesystem::path> folder;
        std::optional<DropPoint> hand_over;
        if (entry) {
            folder = entry->folder;
            hand_over = entry->hand_over;
        }
        co_return co_await claim(drop_begins(s, std::move(folder), hand_over));
    }
    if (matches(m, kDropBegin1)) co_return co_await claim(drop_begins(s, s.config.desktop_folder, std::nullopt));
    co_return Claimed{};
}

asio::awaitable<Step> ClipboardFeature::received_text(SessionContext& s, ByteView text) {
    if (!clipboard_sharing_ || text.size() > kClipboardTextLimit) co_return Step{};
    std::string value = text_of(text);
    if (!is_well_formed_utf8(value)) co_return Step{};
    auto& batch = s.incoming_batch;
    if (batch.mode == IncomingBatchMode::ClipboardFiles) {
        batch.mode = IncomingBatchMode::ClipboardSuperseded;
        batch.received_files.clear();
    }
    SessionEvent e{SessionEvent::ClipboardText{std::move(value)}};
    co_await send_event_wait(s, std::move(e));
    co_return Step{};
}

asio::awaitable<Step> ClipboardFeature::answer_probe(SessionContext& s, ByteView m) {
    const auto probe = parse_drop_probe(m);
    if (!probe) co_return Step{};
    drop_probe_id_ = probe->ticket;
    DropDestination answer;
    answer.ticket = probe->ticket;
    if (s.control_allowed) {
        const auto ex = co_await asio::this_coro::executor;
        auto job = spawn_blocking(
            ex, [x = probe->x, y = probe->y] { return find_drop_folder_at_point(x, y); });
        auto waited = co_await race_time_limit(job_outcome(std::move(job)), kDropLookupLimit,
                                               ErrorKind::TimedOut, kDropLookupTimeoutText);
        if (!waited) {
            if (waited.error().kind != ErrorKind::TimedOut) co_return end_error(waited.error());
            answer.error = waited.error().text;
        } else if (!*waited) {
            co_return died(waited->error());
        } else if (const Result<DropFolder>& found = **waited; !found) {
            answer.error = found.error().text;
        } else {
            DropReceipt entry{probe->ticket, found->folder, found->desktop, found->hand_over};
            s.shared->drop_receipts.with([&](std::deque<DropReceipt>& ring) {
                remember_drop_destination(ring, std::move(entry));
            });
        }
    } else {
        answer.error = std::string(kRefusedControlText);
    }
    Bytes reply = control_message(kDropDest2);
    write_drop_destination(answer, reply);
    if (auto r = co_await send_sealed(s, reply); !r) co_return end_error(r.error());
    co_return Step{};
}

asio::awaitable<Step> ClipboardFeature::destination(SessionContext& s, ByteView json) {
    auto answer = parse_drop_destination(json);
    if (!answer || !pending_drop_ || answer->ticket != pending_drop_->ticket) co_return Step{};
    PendingDrop drop = std::move(*pending_drop_);
    pending_drop_.reset();
    if (answer->error) {
        notice(s, drop_failed_text(*answer->error));
        co_return Step{};
    }
    if (auto r = s.shared->outgoing_files->push_batch(drop.paths, TransferKind::DropToPointer,
                                                      drop.ticket);
        !r)
        co_return end_error(r.error());
    notice(s, kDropSendingText);
    co_return Step{};
}

asio::awaitable<Step> ClipboardFeature::paste(SessionContext& s) {
    auto& batch = s.incoming_batch;
    const bool go = batch.mode == IncomingBatchMode::CopyPaste && s.control_allowed &&
                    !batch.received_files.empty();
    batch.mode = IncomingBatchMode::None;
    if (!go) co_return Step{};
    std::vector<std::filesystem::path> paths;
    for (const auto& f : batch.received_files) paths.push_back(f.path);
    const auto ex = co_await asio::this_coro::executor;
    auto job =
        spawn_blocking(ex, [paths = std::move(paths)] { return copy_files_to_clipboard(paths); });
    TaskResult<Result<void>> copied = co_await job.async_wait();
    if (!copied) co_return died(copied.error());
    Result<void> pasted = std::move(*copied);
    if (pasted) {
        const RemoteInput ctrl_v = KeyInput{"V", true, false, false};
        if (s.reader.inject) {
            pasted = s.reader.inject(ctrl_v);
        } else {
            pasted = fail(ErrorKind::Other, "no input injector");
        }
    }
    if (!pasted) offer_event(s, SessionEvent::Status{paste_failed_text(pasted.error().text)});
    co_return Step{};
}

asio::awaitable<Step> ClipboardFeature::drop_begins(SessionContext& s,
                                                    std::optional<std::filesystem::path> folder,
                                                    std::optional<DropPoint> hand_over) {
    auto& batch = s.incoming_batch;
    batch.mode = IncomingBatchMode::Drop;
    batch.tally = DropReceiptTally{};
    batch.received_files.clear();
    batch.drop_folder = std::move(folder);
    batch.hand_over = hand_over;
    co_return Step{};
}

asio::awaitable<Step> ClipboardFeature::drop_ends(SessionContext& s) {
    auto& batch = s.incoming_batch;
    if (batch.tally) {
        DesktopDropReceipt receipt{batch.tally->saved, batch.tally->last_path, batch.tally->note};
        batch.tally.reset();
        // Files for a window went to staging first: the window copies them from there, and only
        // what it says about the drop is the drop's outcome.
        if (batch.hand_over && batch.mode == IncomingBatchMode::Drop && !batch.received_files.empty()) {
            std::vector<std::filesystem::path> paths;
            for (const auto& f : batch.received_files) paths.push_back(f.path);
            const auto ex = co_await asio::this_coro::executor;
            auto job = spawn_blocking(ex, [point = *batch.hand_over, paths = std::move(paths)] {
                return hand_over_dropped_files(point, paths, kDropHandOverLimit);
            });
            TaskResult<Result<void>> handed = co_await job.async_wait();
            if (!handed) co_return died(handed.error());
            if (!*handed) {
                receipt = DesktopDropReceipt{0, std::nullopt, handed->error().text};
            } else if (receipt.last_path) {
                // Where the window put the files is its own; the receipt names the file.
                receipt.last_path = std::filesystem::path(*receipt.last_path).filename().string();
            }
        }
        Bytes m = control_message(kDropR1);
        write_drop_receipt(receipt, m);
        if (auto r = co_await send_sealed(s, m); !r) co_return end_error(r.error());
    }
    if (batch.mode == IncomingBatchMode::Drop && s.control_allowed && clipboard_sharing_ &&
        !batch.received_files.empty()) {
        std::vector<std::filesystem::path> paths;
        for (const auto& f : batch.received_files) paths.push_back(f.path);
        SessionEvent e{SessionEvent::ClipboardFiles{std::move(paths)}};
        co_await send_event_wait(s, std::move(e));
    }
    batch.mode = IncomingBatchMode::None;
    batch.drop_folder.reset();
    batch.hand_over.reset();
    batch.received_files.clear();
    co_return Step{};
}

asio::awaitable<Claimed> ClipboardFeature::on_command(SessionContext& s, SessionCommand& c) {
    if (auto* v = std::get_if<SessionCommand::SetClipboardSharing>(&c.value))
        co_return co_await claim(set_sharing(s, v->enabled));
    if (auto* v = std::get_if<SessionCommand::SendClipboardText>(&c.value))
        co_return co_await claim(send_text(s, std::move(v->text)));
    if (auto* v = std::get_if<SessionCommand::PasteFiles>(&c.value)) {
        if (!v->paths.empty())
            s.file_batches.push_back(FileBatch{std::move(v->paths), TransferKind::CopyPaste, {}});
        co_return Claimed{Step{}};
    }
    if (auto* v = std::get_if<SessionCommand::DropFiles>(&c.value))
        co_return co_await claim(start_drop(s, *v));
    co_return Claimed{};
}

asio::awaitable<Step> ClipboardFeature::set_sharing(SessionContext& s, bool enabled) {
    clipboard_sharing_ = enabled;
    if (!enabled) drop_clipboard_batches(s);
    if (s.viewer_session || s.host_session) {
        if (auto r = co_await send_clipboard_caps(s, enabled); !r) co_return end_error(r.error());
    }
    co_return Step{};
}

asio::awaitable<Step> ClipboardFeature::send_text(SessionContext& s, std::string text) {
    // Before the secure session is up there is nobody to give it to.
    if (!clipboard_sharing_ || text.size() > kClipboardTextLimit) co_return Step{};
    if (!s.viewer_session && !s.host_session) co_return Step{};
    drop_clipboard_batches(s);
    const Bytes m = control_message(kClip1, {as_bytes(text)});
    if (auto r = co_await send_sealed(s, m); !r) co_return end_error(r.error());
    co_return Step{};
}

asio::awaitable<Step> ClipboardFeature::start_drop(SessionContext& s,
                                                   SessionCommand::DropFiles& drop) {
    if (!s.viewer_session || s.host_role) co_return Step{};
    if (!peer_drop_v2_ || !peer_resume_) {
        notice(s, kDropUpdateBothText);
        co_return Step{};
    }
    if (pending_drop_) {
        notice(s, kDropWaitingText);
        co_return Step{};
    }
    if (s.permission_state != 1) {
        notice(s, kDropNeedsControlText);
        co_return Step{};
    }
    if (sodium_init() < 0)
        co_return end_error(Error{ErrorKind::Other, "random generator unavailable"});
    DropProbe probe;
    randombytes_buf(probe.ticket.data(), probe.ticket.size());
    probe.x = drop.x;
    probe.y = drop.y;
    const Bytes m = drop_probe_message(probe);
    if (auto r = co_await send_sealed(s, m); !r) co_return end_error(r.error());
    pending_drop_ = PendingDrop{probe.ticket, std::move(drop.paths)};
    notice(s, kDropProbingText);
    co_return Step{};
}

asio::awaitable<Step> ClipboardFeature::on_control_revoked(SessionContext& s) {
    auto& batch = s.incoming_batch;
    if (batch.mode == IncomingBatchMode::CopyPaste || batch.mode == IncomingBatchMode::Drop) {
        batch.received_files.clear();
        batch.note(kControlRevokedText);
    }
    co_return Step{};
}

asio::awaitable<void> ClipboardFeature::on_new_pairing(SessionContext& s,
                                                       const ReaderMessage::PeerReady&) {
    s.incoming_batch.clear();
    s.file_batches.clear();
    s.drop_sends = DropSendState{};
    peer_resume_ = false;
    peer_drop_v2_ = false;
    pending_drop_.reset();
    pending_end_.reset();
    drop_probe_id_ = DropTicket{};
    co_return;
}

}  // namespace qm
