#include "connection/session_files.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_clipboard.h"
#include "connection/session_io.h"
#include "connection/session_loop.h"
#include "file_transfer/file_names.h"
#include "file_transfer/identical_file_search.h"
#include "runtime/runtime.h"

namespace qm {
namespace {

using namespace control;

bool is_up(const SessionContext& s) { return s.host_session || s.viewer_session; }

OfferedFile offered_file(const FileOffer& offer) {
    return OfferedFile{offer.transfer_id, offer.display_name, offer.total_bytes, offer.entry_count,
                       offer.sha256};
}

Error job_died(const TaskError& e) {
    return Error{ErrorKind::Other, "file job ended unexpectedly: " + e.text};
}

// An id that may be named in a stop message: 1 to 64 bytes of ASCII.
bool stoppable_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool begins_with_any(ByteView m, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (has_tag(m, p)) return true;
    return false;
}

}  // namespace

SessionFiles::SessionFiles(SessionContext& s)
    : shared_(s.shared), stream_(s.connection.get_executor(), s.wake) {
    auto [tx, rx] = make_channel<Bytes>(kFileMessageCapacity);
    stream_tx_ = std::move(tx);
    stream_rx_ = std::move(rx);
    stream_rx_.set_wake(s.wake);
}

SessionFiles::~SessionFiles() {
    if (receiver_) shared_->receiver_resume.set(receiver_->resume_state());
    shared_->outgoing_status.finish(kTransferLinkLostText);
    shared_->incoming_status.finish(kTransferLinkLostText);
}

void SessionFiles::keep_receiver_for_resume(SessionContext& s) {
    if (!receiver_) return;
    s.shared->receiver_resume.set(receiver_->resume_state());
    receiver_.reset();
}

void SessionFiles::discard_receiver(SessionContext& s) {
    s.shared->receiver_resume.set(std::nullopt);
    if (!receiver_) return;
    // Detached: the loop does not wait for the deletion.
    (void)spawn_blocking(s.connection.get_executor(),
                         [r = std::move(*receiver_)]() mutable { (void)std::move(r).discard(); });
    receiver_.reset();
}

asio::awaitable<Step> SessionFiles::start(SessionContext& s) {
    stream_.enabled = s.file_stream_available;
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::session_up(SessionContext& s) {
    if (stream_.enabled && !stream_.has_tasks()) {
        stream_.start_opener(s.connection, s.secure,
                             s.host_role ? FileStreamRole::Acceptor : FileStreamRole::Opener);
    }
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::handshake_answered(SessionContext& s) {
    // The host accepts the viewer's file stream from its handshake answer on, so that its
    // time limit runs from the handshake, as the viewer's does, and not from the viewer's
    // announcements.
    co_return co_await session_up(s);
}

void SessionFiles::reset_session_state(SessionContext& s) {
    keep_receiver_for_resume(s);
    incoming_.reset();
    pending_reply_id_.reset();
    incoming_cancelled_ = false;
    finishing_.reset();
    peer_resume_ = false;
    peer_known_ = false;
    outgoing_.reset();
    pacer_.reset();
    taken_stream_message_.reset();
    taken_job_message_.reset();
    job_ended_ = false;
    taken_finish_.reset();
    stream_lost_at_.reset();
    // A fresh file stream for the next pairing; the old one's tasks stop with their handles.
    stream_ = FileStream(s.connection.get_executor(), s.wake);
    stream_.enabled = s.file_stream_available;
    auto [tx, rx] = make_channel<Bytes>(kFileMessageCapacity);
    stream_tx_ = std::move(tx);
    stream_rx_ = std::move(rx);
    stream_rx_.set_wake(s.wake);
}

asio::awaitable<void> SessionFiles::on_new_pairing(SessionContext& s,
                                                   const ReaderMessage::PeerReady&) {
    reset_session_state(s);
    co_return;
}

asio::awaitable<Step> SessionFiles::prepare(SessionContext& s) {
    if (outgoing_ || !is_up(s)) co_return Step{};
    // Send jobs need the runtime's blocking pool; without one (a bare io_context) files wait.
    if (!blocking_pool_of(s.connection.get_executor())) co_return Step{};
    // A peer that turned out to take no resumable files gets the waiting ordinary sends as
    // version-1 files.
    if (peer_known_ && !peer_resume_) {
        while (auto front = s.shared->outgoing_files->front()) {
            if (front->kind != TransferKind::Ordinary) break;
            s.shared->outgoing_files->pop_if_front(front->id);
            FileBatch batch;
            batch.paths = {front->path};
            s.file_batches.push_back(std::move(batch));
        }
    }
    if (peer_resume_) {
        if (auto front = s.shared->outgoing_files->front()) {
            Outgoing o;
            o.kind = front->kind;
            o.ticket = front->ticket;
            o.id = front->id;
            FileSendJob job = start_file_send_job(s.connection.get_executor(), *front,
                                                  s.shared->outgoing_files, s.wake);
            o.messages = std::move(job.messages);
            o.answers = std::move(job.answers);
            o.job = std::move(job.job);
            o.messages.set_wake(s.wake);
            outgoing_ = std::move(o);
            co_return Step{};
        }
    }
    if (!s.file_batches.empty()) {
        FileBatch batch = std::move(s.file_batches.front());
        s.file_batches.pop_front();
        auto [tx, rx] = make_channel<FileJobMessage>(1);
        Outgoing o;
        o.kind = batch.kind;
        o.ticket = batch.ticket;
        o.messages = std::move(rx);
        o.messages.set_wake(s.wake);
        outgoing_ = std::move(o);
        outgoing_->job = spawn_blocking(s.connection.get_executor(),
                             [batch = std::move(batch), out = std::move(tx)]() mutable {
                                 const Sender<FileJobMessage> sink_out = std::move(out);
                                 BatchSink sink;
                                 sink.message = [&](Bytes b) -> Result<void> {
                                     return send_control_blocking(sink_out, std::move(b));
                                 };
                                 sink.delivered = [&](const std::filesystem::path& p,
                                                      std::uint64_t size,
                                                      std::filesystem::file_time_type t) -> Result<void> {
                                     FileJobMessage m{FileJobMessage::Delivered{p, size, t}};
                                     if (!sink_out.send_blocking(std::move(m)))
                                         return fail(ErrorKind::Other, std::string(kBrokenPipeText));
                                     return {};
                                 };
                                 sink.failed = [&](std::string text) -> Result<void> {
                                     FileJobMessage m{FileJobMessage::Failed{std::move(text)}};
                                     if (!sink_out.send_blocking(std::move(m)))
                                         return fail(ErrorKind::Other, std::string(kBrokenPipeText));
                                     return {};
                                 };
                                 sink.closed = [&] { return sink_out.is_closed(); };
                                 send_file_batch(batch, sink);
                             },
                             s.wake);
    }
    co_return Step{};
}

bool SessionFiles::job_source_open(const SessionContext& s) const {
    return outgoing_.has_value() && !command_waiting(s) && stream_.ready_for_message();
}

bool SessionFiles::poll(SessionContext& s, std::size_t i, SessionClock::time_point now) {
    switch (i) {
    case kStreamSource:
        if (stream_.opener && stream_.opener.ready()) return true;
        if (stream_.writer && !stream_.send_half && stream_.writer.ready()) return true;
        if (stream_.reader && stream_.reader.ready()) return true;
        return stream_lost_at_ && now >= *stream_lost_at_ + kFileStreamLossGrace;
    case kStreamMessageSource: {
        auto m = stream_rx_.try_receive();
        if (!m) return false;
        taken_stream_message_ = std::move(*m);
        return true;
    }
    case kJobSource: {
        if (outgoing_ && outgoing_->channel_closed) return outgoing_->job.ready();
        if (!job_source_open(s) || now < pacer_.next_send()) return false;
        auto m = outgoing_->messages.try_receive();
        if (m) {
            taken_job_message_ = std::move(*m);
            return true;
        }
        if (m.error() == ReceiveError::Closed) {
            job_ended_ = true;
            return true;
        }
        return false;
    }
    case kFinishSource:
        if (!finishing_ || !finishing_->job.ready()) return false;
        taken_finish_ = finishing_->job.try_take();
        return taken_finish_.has_value();
    default:
        return false;
    }
}

std::optional<SessionClock::time_point> SessionFiles::deadline(const SessionContext&) const {
    std::optional<SessionClock::time_point> d;
    // Only a send time still ahead: once it has passed, the job's channel wakes the loop.
    if (outgoing_ && stream_.ready_for_message() && pacer_.next_send() > SessionClock::now())
        d = pacer_.next_send();
    if (stream_lost_at_) {
        const auto lost = *stream_lost_at_ + kFileStreamLossGrace;
        if (!d || lost < *d) d = lost;
    }
    return d;
}

asio::awaitable<Step> SessionFiles::handle(SessionContext& s, std::size_t i) {
    switch (i) {
    case kStreamSource:
        co_return co_await handle_stream_event(s);
    case kStreamMessageSource: {
        Bytes m = std::move(*taken_stream_message_);
        taken_stream_message_.reset();
        co_return co_await handle_stream_message(s, std::move(m));
    }
    case kJobSource:
        co_return co_await handle_job_message(s);
    case kFinishSource:
        co_return co_await handle_finish(s);
    default:
        co_return Step{};
    }
}

// ---- the file stream ---------------------------------------------------------------------

asio::awaitable<Step> SessionFiles::handle_stream_event(SessionContext& s) {
    // A lost link fails the stream's tasks too; the session ends through the control stream,
    // whose handling knows why the link went and whether transfers wait to be resumed.
    if (s.connection.is_closed()) {
        stream_.opener = {};
        stream_.writer = {};
        stream_.reader = {};
        stream_lost_at_.reset();
        co_return Step{};
    }
    if (stream_.opener && stream_.opener.ready()) {
        auto r = stream_.opener.try_take();
        stream_.opener = {};
        if (!r) co_return end_error(Error{ErrorKind::Other, "file stream opener ended"});
        if (!*r) co_return end_error(job_died(r->error()));
        if (!**r) co_return stream_failed((**r).error());
        stream_.attach(std::move(***r), s.secure, stream_tx_,
                       [](ByteView m) { return is_file_channel_message(m); });
        co_return Step{};
    }
    if (stream_.writer && !stream_.send_half && stream_.writer.ready()) {
        auto r = stream_.writer.try_take();
        if (!r || !*r) co_return end_error(Error{ErrorKind::Other, "file stream writer ended"});
        if ((*r)->error) {
            stream_.writer = {};
            co_return stream_failed(*(*r)->error);
        }
        stream_.send_half = std::move((*r)->send);
        stream_.flush_pending();
        co_return Step{};
    }
    if (stream_.reader && stream_.reader.ready()) {
        auto r = stream_.reader.try_take();
        stream_.reader = {};
        if (!r || !*r) co_return end_error(Error{ErrorKind::Other, "file stream reader ended"});
        const FileStreamReaderEnd& end = **r;
        if (end.cause == FileStreamReaderEnd::Cause::StreamEnded) co_return stream_failed(end.error);
        co_return end_error(Error{end.error.kind, "file stream: " + end.error.text});
    }
    if (stream_lost_at_) co_return end_error(Error{ErrorKind::Other, "file stream ended"});
    co_return Step{};
}

Step SessionFiles::stream_failed(const Error& error) {
    // The relay resets both halves of the file stream when a pairing ends, just before it tells
    // the PCs why (the viewer left, the host left). So a stream that ends or is reset is not the
    // session's end by itself: unless the pairing ends meanwhile, the session ends after a grace
    // rather than let transfers hang.
    // Malformed data and a stream that never came end it at once.
    if (error.kind == ErrorKind::InvalidData || error.kind == ErrorKind::TimedOut)
        return end_error(error);
    if (!stream_lost_at_) stream_lost_at_ = SessionClock::now();
    return Step{};
}

asio::awaitable<Step> SessionFiles::handle_stream_message(SessionContext& s, Bytes message) {
    // The same dispatch as for file-side messages of the control stream: every feature may
    // take its own (the clipboard and drop wrappers are not ours).
    const ByteView m(message);
    for (auto& f : s.features) {
        Claimed c = co_await f->on_control(s, m);
        if (c) co_return std::move(*c);
    }
    co_return Step{};
}

// ---- outgoing ----------------------------------------------------------------------------

asio::awaitable<Step> SessionFiles::handle_job_message(SessionContext& s) {
    if (job_ended_ || outgoing_->channel_closed) {
        job_ended_ = false;
        outgoing_->channel_closed = true;
        // The job's own end follows its channel's closing at once; a job that died (an
        // exception, a pool that refused it) ends the session.
        auto end = outgoing_->job.try_take();
        if (!end) co_return Step{};
        if (outgoing_->kind == TransferKind::FolderSync) s.folder_sync.running = false;
        outgoing_.reset();
        if (!*end) co_return end_error(job_died(end->error()));
        co_return Step{};
    }
    FileJobMessage item = std::move(*taken_job_message_);
    taken_job_message_.reset();
    const TransferKind kind = outgoing_->kind;
    auto& out_status = s.shared->outgoing_status;

    if (auto* msg = std::get_if<FileJobMessage::Message>(&item.value)) {
        const ByteView m(msg->bytes);
        if (auto r = co_await send_file_message(stream_, s.control, *s.secure, m); !r)
            co_return end_error(r.error());
        if (matches(m, kDropEnd1) && s.drop_sends.confirmed != 0) {
            const std::string text =
                s.drop_sends.peer_receipts
                    ? fmt::format("Передано файлов: {} · ожидаем подтверждение записи",
                                  s.drop_sends.confirmed)
                    : fmt::format("Передано файлов: {} · подтверждение записи недоступно",
                                  s.drop_sends.confirmed);
            SessionEvent e{SessionEvent::Notice{text}};
            co_await send_event_wait(s, std::move(e));
        } else if (has_tag(m, kFileO1) || has_tag(m, kFileO2)) {
            auto offer = read_file_offer(payload_of(m, kFileO2));
            if (!offer) co_return end_error(offer.error());
            out_status.begin(offer->transfer_id, offer->display_name, offer->total_bytes);
        } else if (matches(m, kFileC1)) {
            const std::uint64_t offset = load_u64_be(m.data() + kFileC1.size());
            const std::uint64_t length = m.size() - kChunkHeaderBytes;
            const std::uint64_t end =
                offset > UINT64_MAX - length ? UINT64_MAX : offset + length;
            out_status.set_progress(end);
            pacer_.schedule_chunk(length, is_up(s));
        }
        co_return Step{};
    }
    if (auto* d = std::get_if<FileJobMessage::Delivered>(&item.value)) {
        out_status.finish(kDeliveredText);
        s.folder_sync.ledger.put(d->path, SyncLedgerEntry{d->size, d->modified});
        if (kind == TransferKind::DropToPointer) {
            ++s.drop_sends.confirmed;
        } else if (kind != TransferKind::FolderSync) {
            SessionEvent e{SessionEvent::FileSent{d->path.string()}};
            co_await send_event_wait(s, std::move(e));
        }
        co_return Step{};
    }
    if (auto* r = std::get_if<FileJobMessage::ResumedFrom>(&item.value)) {
        out_status.set_progress(r->offset);
        offer_event(s, SessionEvent::Status{
                           fmt::format("Передача продолжена с {:.1f} МБ",
                                       static_cast<double>(r->offset) / 1000000.0)});
        co_return Step{};
    }
    if (auto* a = std::get_if<FileJobMessage::AlreadySaved>(&item.value)) {
        out_status.finish(kSavedAtPeerText);
        s.folder_sync.ledger.put(a->path, SyncLedgerEntry{a->size, a->modified});
        if (kind == TransferKind::DropToPointer) {
            ++s.drop_sends.confirmed;
        } else {
            SessionEvent e{SessionEvent::FileSent{a->path.string()}};
            co_await send_event_wait(s, std::move(e));
            offer_event(s, SessionEvent::Status{fmt::format("Файл сохранён · {}", a->peer_text)});
        }
        co_return Step{};
    }
    if (auto* f = std::get_if<FileJobMessage::Failed>(&item.value)) {
        out_status.finish(kSendFailedText);
        if (kind == TransferKind::DropToPointer) {
            offer_event(s, SessionEvent::Notice{fmt::format("Файл не отправлен · {}", f->text)});
        } else {
            offer_event(s, SessionEvent::Status{fmt::format("Файл не отправлен: {}", f->text)});
        }
    }
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::cancel_outgoing(SessionContext& s) {
    FolderSyncState& sync = s.folder_sync;
    sync.paused = sync.paused || sync.running;
    sync.running = false;
    s.file_batches.clear();
    s.shared->outgoing_files->clear();
    if (!outgoing_) co_return Step{};
    s.shared->outgoing_status.finish(sync.paused ? kCancelledSyncText : kCancelledTransferText);
    const TransferKind kind = outgoing_->kind;
    // Dropping the job's ends closes its channels: it stops at its next hand-over.
    outgoing_.reset();
    if (auto r = co_await send_transfer_abort(stream_, s.control, *s.secure, kind); !r)
        co_return end_error(r.error());
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::handle_peer_stop(SessionContext& s, ByteView m) {
    const std::string id(as_text(payload_of(m, kFileStop1)));
    if (!outgoing_ || !s.shared->outgoing_status.is_current(id)) co_return Step{};
    const TransferKind kind = outgoing_->kind;
    if (kind == TransferKind::FolderSync) {
        s.folder_sync.running = false;
        s.folder_sync.paused = true;
    }
    outgoing_.reset();
    s.shared->outgoing_files->pop_if_front(id);
    s.shared->outgoing_status.finish(kPeerCancelledText);
    if (auto r = co_await send_transfer_abort(stream_, s.control, *s.secure, kind); !r)
        co_return end_error(r.error());
    co_return Step{};
}

// ---- incoming ----------------------------------------------------------------------------

asio::awaitable<Result<void>> SessionFiles::send_reply(SessionContext& s, std::string id,
                                                       ResumeResult result) {
    Bytes m(kFileR2.begin(), kFileR2.end());
    write_reply(Reply{std::move(id), std::move(result)}, m);
    co_return co_await send_sealed(s, m);
}

asio::awaitable<Result<void>> SessionFiles::send_stop(SessionContext& s, std::string_view id) {
    const Bytes m = control_message(kFileStop1, {as_bytes(id)});
    co_return co_await send_sealed(s, m);
}

asio::awaitable<Step> SessionFiles::handle_offer(SessionContext& s, ByteView m, bool resumable) {
    auto parsed = read_file_offer(m.subspan(kFileO2.size()));
    if (!parsed) co_return end_error(parsed.error());
    // A version-1 sender offers its next file right after the last one's end: that file's
    // finish is taken first, so its name, its status and its place in a batch are never lost.
    if (finishing_ && !taken_finish_) {
        taken_finish_ = co_await finishing_->job.async_wait();
        if (Step end = co_await handle_finish(s)) co_return end;
    }
    FileOffer offer = std::move(*parsed);
    IncomingOffer in;
    in.offer = offer;
    in.resumable = resumable;
    in.sync = offer.transfer_id.size() >= 5 && offer.transfer_id.starts_with("sync-");

    // Folder sync is switched on from its own side of the session; until then its files are
    // refused like those of a clipboard batch.
    IncomingBatch& batch = s.incoming_batch;
    bool stop_answer = false;
    bool accepted = false;
    const bool sync_refused = in.sync && !s.folder_sync.accepts_incoming();
    if (sync_refused || batch.refuses_with_stop()) {
        stop_answer = true;
    } else if (resumable && !offer.sha256) {
        accepted = false;
    } else if (!blocking_pool_of(s.connection.get_executor())) {
        // Storing needs the runtime's blocking pool; a loop run without one takes no files.
        accepted = false;
    } else {
        accepted = batch.accepts(s.host_role, s.control_allowed);
    }
    in.accepted = accepted;
    incoming_ = in;
    keep_receiver_for_resume(s);
    pending_reply_id_.reset();
    incoming_cancelled_ = !accepted;

    if (!accepted) {
        batch.note_refusal(s.control_allowed);
        if (resumable) {
            s.shared->incoming_pending.store(false);
            ResumeResult refused = ResumeRejected{std::string(kNotAllowedText)};
            if (auto r = co_await send_reply(s, offer.transfer_id, std::move(refused)); !r)
                co_return end_error(r.error());
        } else if (stop_answer && stoppable_id(offer.transfer_id)) {
            if (auto r = co_await send_stop(s, offer.transfer_id); !r) co_return end_error(r.error());
        }
        co_return Step{};
    }

    auto& status = s.shared->incoming_status;
    status.begin(offer.transfer_id, offer.display_name, offer.total_bytes);
    std::filesystem::path folder = batch.target_folder().value_or(
        in.sync && batch.mode == IncomingBatchMode::None ? s.folder_sync.folder : s.config.incoming_folder);
    const auto ex = s.connection.get_executor();
    const OfferedFile file = offered_file(offer);

    auto search = spawn_blocking(ex, [folder, file] { return find_identical_received_file(folder, file); });
    auto found = co_await search.async_wait();
    if (!found) co_return end_error(job_died(found.error()));
    if (*found) {
        const std::string path = (*found)->string();
        if (resumable) {
            ResumeResult saved = ResumeSaved{path};
            if (auto r = co_await send_reply(s, offer.transfer_id, std::move(saved)); !r)
                co_return end_error(r.error());
        }
        incoming_cancelled_ = true;
        status.set_progress(offer.total_bytes);
        status.finish(kAlreadySavedText);
        if (in.sync) s.folder_sync.ledger.put_from_disk(**found);
        batch.stored(**found, true);
        if (!in.sync && (batch.mode == IncomingBatchMode::None || batch.mode == IncomingBatchMode::Drop)) {
            SessionEvent e{SessionEvent::FileReceived{path}};
            co_await send_event_wait(s, std::move(e));
        }
        co_return Step{};
    }

    auto resume = s.shared->receiver_resume.get();
    s.shared->receiver_resume.set(std::nullopt);
    auto open_job = spawn_blocking(ex, [folder, file, resume]() mutable {
        return PartialFileReceiver::open(folder, std::move(file), resume ? &*resume : nullptr);
    });
    auto opened = co_await open_job.async_wait();
    if (!opened) co_return end_error(job_died(opened.error()));
    if (!*opened) {
        const std::string text = opened->error().text;
        if (resumable) {
            ResumeResult refused = ResumeRejected{text};
            if (auto r = co_await send_reply(s, offer.transfer_id, std::move(refused)); !r)
                co_return end_error(r.error());
        }
        status.finish(kReceiveFailedText);
        incoming_cancelled_ = true;
        batch.note(text);
        offer_event(s, SessionEvent::Status{fmt::format("Файл не принят: {}", text)});
        co_return Step{};
    }
    receiver_.emplace(std::move(**opened));
    if (resumable) {
        const std::uint64_t confirmed = receiver_->confirmed();
        status.set_progress(confirmed);
        pending_reply_id_ = offer.transfer_id;
        s.shared->incoming_pending.store(true);
        ResumeResult from = ResumeOffset{confirmed};
        if (auto r = co_await send_reply(s, offer.transfer_id, std::move(from)); !r)
            co_return end_error(r.error());
    }
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::handle_chunk(SessionContext& s, ByteView m) {
    if (incoming_cancelled_ || !receiver_) co_return Step{};
    const std::uint64_t offset = load_u64_be(m.data() + kFileC1.size());
    Bytes message(m.begin(), m.end());
    PartialFileReceiver receiver = std::move(*receiver_);
    receiver_.reset();
    auto write_job = spawn_blocking(
        s.connection.get_executor(),
        [message = std::move(message), offset, receiver = std::move(receiver)]() mutable {
            return write_received_chunk(message, offset, std::move(receiver));
        });
    auto written = co_await write_job.async_wait();
    if (!written) co_return end_error(job_died(written.error()));
    if (*written) {
        receiver_.emplace(std::move(**written));
        s.shared->incoming_status.set_progress(receiver_->confirmed());
        co_return Step{};
    }
    const std::string text = written->error().text;
    incoming_cancelled_ = true;
    if (pending_reply_id_) {
        std::string id = std::move(*pending_reply_id_);
        pending_reply_id_.reset();
        s.shared->incoming_pending.store(false);
        ResumeResult refused = ResumeRejected{text};
        if (auto r = co_await send_reply(s, std::move(id), std::move(refused)); !r)
            co_return end_error(r.error());
    }
    s.shared->incoming_status.finish(kReceiveFailedText);
    s.incoming_batch.note(text);
    offer_event(s, SessionEvent::Status{fmt::format("Файл не принят: {}", text)});
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::handle_end(SessionContext& s) {
    if (!receiver_) {
        pending_reply_id_.reset();
        s.shared->incoming_pending.store(false);
        incoming_cancelled_ = false;
        co_return Step{};
    }
    Finishing f;
    f.reply_id = std::move(pending_reply_id_);
    pending_reply_id_.reset();
    f.job = spawn_blocking(
        s.connection.get_executor(),
        [r = std::move(*receiver_)]() mutable { return std::move(r).finish(); }, s.wake);
    receiver_.reset();
    s.shared->receiver_resume.set(std::nullopt);
    finishing_ = std::move(f);
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::handle_finish(SessionContext& s) {
    auto result = std::move(*taken_finish_);
    taken_finish_.reset();
    std::optional<std::string> reply_id = std::move(finishing_->reply_id);
    finishing_.reset();
    s.shared->incoming_pending.store(false);
    incoming_cancelled_ = false;
    if (!result) co_return end_error(job_died(result.error()));
    auto& status = s.shared->incoming_status;
    if (!*result) {
        const std::string text = result->error().text;
        if (reply_id) {
            ResumeResult refused = ResumeRejected{text};
            if (auto r = co_await send_reply(s, *reply_id, std::move(refused)); !r)
                co_return end_error(r.error());
        }
        status.finish(kWriteFailedText);
        s.incoming_batch.note(text);
        offer_event(s, SessionEvent::Status{fmt::format("Файл не принят: {}", text)});
        co_return Step{};
    }
    const std::string path = (*result)->string();
    if (reply_id) {
        ResumeResult saved = ResumeSaved{path};
        if (auto r = co_await send_reply(s, *reply_id, std::move(saved)); !r)
            co_return end_error(r.error());
    }
    status.finish(kSavedText);
    s.folder_sync.ledger.put_from_disk(**result);
    s.incoming_batch.stored(**result, false);
    SessionEvent e{SessionEvent::FileReceived{path}};
    co_await send_event_wait(s, std::move(e));
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::handle_abort(SessionContext& s) {
    pending_reply_id_.reset();
    s.shared->incoming_pending.store(false);
    discard_receiver(s);
    s.shared->incoming_status.finish(kTransferAbortedText);
    incoming_cancelled_ = false;
    // The sender's abort after this side refused or stopped the file: the receipt keeps the
    // reason that came first.
    const auto& tally = s.incoming_batch.tally;
    if (!tally || !tally->note)
        s.incoming_batch.note("Передача файла прервана на отправляющем ПК");
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::cancel_incoming(SessionContext& s, const std::string& id) {
    if (!s.shared->incoming_status.is_current(id)) co_return Step{};
    incoming_cancelled_ = true;
    s.incoming_batch.note("Приём отменён");
    s.shared->incoming_status.finish(kCancelledTransferText);
    pending_reply_id_.reset();
    s.shared->incoming_pending.store(false);
    discard_receiver(s);
    if (auto r = co_await send_stop(s, id); !r) co_return end_error(r.error());
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::on_control_revoked(SessionContext& s) {
    const IncomingBatchMode mode = s.incoming_batch.mode;
    if (mode != IncomingBatchMode::CopyPaste && mode != IncomingBatchMode::Drop) co_return Step{};
    // A paste or drop acts on the host's desktop, so its files come in only under control: the
    // partial file goes, the sender is told, and the rest of the file's data is ignored.
    discard_receiver(s);
    if (pending_reply_id_) {
        std::string id = std::move(*pending_reply_id_);
        pending_reply_id_.reset();
        s.shared->incoming_pending.store(false);
        ResumeResult refused = ResumeRejected{std::string(kControlRevokedText)};
        if (auto r = co_await send_reply(s, std::move(id), std::move(refused)); !r)
            co_return end_error(r.error());
    }
    incoming_cancelled_ = true;
    const auto current = s.shared->incoming_status.snapshot();
    if (current && !current->finish_text) s.shared->incoming_status.finish(kControlRevokedText);
    co_return Step{};
}

// ---- dispatch ----------------------------------------------------------------------------

asio::awaitable<Claimed> SessionFiles::on_control(SessionContext& s, ByteView m) {
    if (s.view_only) {
        if (matches(m, kFileO2)) {
            auto offer = read_file_offer(payload_of(m, kFileO2));
            if (!offer) co_return Claimed{end_error(offer.error())};
            ResumeResult refused = ResumeRejected{std::string(kViewOnlyFilesText)};
            auto r = co_await send_reply(s, offer->transfer_id, std::move(refused));
            if (!r) co_return Claimed{end_error(r.error())};
            co_return Claimed{Step{}};
        }
        if (begins_with_any(m, {"QMFILE", "QMCLIP", "QMCOPY", "QMPASTE", "QMDROP"}))
            co_return Claimed{Step{}};
    }
    if (matches(m, kResumeCaps1)) {
        peer_resume_ = true;
        peer_known_ = true;
        co_return Claimed{Step{}};
    }
    if (matches(m, kFileR2)) {
        auto reply = parse_reply(payload_of(m, kFileR2));
        if (reply && outgoing_ && outgoing_->answers && reply->id == outgoing_->id)
            (void)outgoing_->answers->try_send(std::move(reply->result));
        co_return Claimed{Step{}};
    }
    Step step;
    if (matches(m, kFileO2)) {
        step = co_await handle_offer(s, m, true);
    } else if (matches(m, kFileO1)) {
        step = co_await handle_offer(s, m, false);
    } else if (matches(m, kFileC1)) {
        step = co_await handle_chunk(s, m);
    } else if (matches(m, kFileE1)) {
        step = co_await handle_end(s);
    } else if (matches(m, kFileAb1)) {
        step = co_await handle_abort(s);
    } else if (matches(m, kFileStop1)) {
        step = co_await handle_peer_stop(s, m);
    } else {
        co_return Claimed{};
    }
    co_return Claimed{std::move(step)};
}

asio::awaitable<Claimed> SessionFiles::on_command(SessionContext& s, SessionCommand& c) {
    if (const auto* send = c.get_if<SessionCommand::SendFile>()) {
        // Until the peer's abilities are known the file waits in the resumable queue (nothing
        // may be sealed before the handshake, and a version-1 file is reported sent as soon as
        // its last chunk leaves, long before the receiver holds it).
        if (!is_up(s) || peer_resume_ || !peer_known_) {
            if (auto r = s.shared->outgoing_files->push_batch({send->path}, TransferKind::Ordinary,
                                                              DropTicket{});
                !r)
                co_return Claimed{end_error(r.error())};
        } else {
            FileBatch batch;
            batch.paths = {send->path};
            s.file_batches.push_back(std::move(batch));
        }
        co_return Claimed{Step{}};
    }
    if (c.is<SessionCommand::CancelOutgoing>()) {
        if (!is_up(s)) co_return Claimed{Step{}};
        Step step = co_await cancel_outgoing(s);
        co_return Claimed{std::move(step)};
    }
    if (const auto* cancel = c.get_if<SessionCommand::CancelIncoming>()) {
        const std::string id = cancel->transfer;
        Step step = co_await cancel_incoming(s, id);
        co_return Claimed{std::move(step)};
    }
    co_return Claimed{};
}

// ---- folder sync -------------------------------------------------------------------------

asio::awaitable<Step> SessionFiles::drop_outgoing(SessionContext& s,
                                                  std::span<const TransferKind> kinds,
                                                  std::string_view text) {
    if (!outgoing_ || std::find(kinds.begin(), kinds.end(), outgoing_->kind) == kinds.end())
        co_return Step{};
    const TransferKind kind = outgoing_->kind;
    // Dropping the job's ends closes its channels: it stops at its next hand-over.
    outgoing_.reset();
    s.shared->outgoing_status.finish(text);
    if (auto r = co_await send_transfer_abort(stream_, s.control, *s.secure, kind); !r)
        co_return end_error(r.error());
    co_return Step{};
}

asio::awaitable<Step> SessionFiles::stop_incoming_sync(SessionContext& s, std::string_view text) {
    const auto current = s.shared->incoming_status.snapshot();
    if (!current || current->finish_text || !current->transfer_id.starts_with("sync-")) co_return Step{};
    const std::string id = current->transfer_id;
    incoming_cancelled_ = true;
    pending_reply_id_.reset();
    s.shared->incoming_pending.store(false);
    discard_receiver(s);
    s.shared->incoming_status.finish(text);
    if (auto r = co_await send_stop(s, id); !r) co_return end_error(r.error());
    co_return Step{};
}

void SessionFiles::on_rtt_sample(SessionContext&, std::uint64_t rtt_ms) {
    pacer_.on_rtt_sample(rtt_ms);
    peer_known_ = true;
}

}  // namespace qm
