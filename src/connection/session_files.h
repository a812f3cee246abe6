#pragma once
// Files in both directions, for both roles. Outgoing files are sent by blocking jobs whose
// messages the feature takes one at a time, paced, and sends on the secure file stream (or the
// control stream when the pairing has none); the peer's answers go back to the job. Incoming
// offers are judged here, stored through short blocking jobs around the partial-file receiver
// and answered when the sender speaks the resumable version. The feature also opens (viewer)
// or accepts (host) the file stream once the session is up. The batches of the clipboard and
// drop side (SessionContext's file_batches and incoming_batch) are sent and received here too.

#include <cstdint>
#include <filesystem>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "connection/session_feature.h"
#include "connection/session_shared.h"
#include "file_transfer/partial_file_receiver.h"
#include "file_transport/file_send_pacer.h"
#include "file_transport/file_sender.h"
#include "file_transport/file_stream.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace qm {

inline constexpr std::string_view kNotAllowedText = "Приём файла не разрешён";
inline constexpr std::string_view kViewOnlyFilesText =
    "Сеанс дополнительного зрителя открыт только для просмотра";
inline constexpr std::string_view kSavedText = "Сохранён";
inline constexpr std::string_view kAlreadySavedText = "Уже сохранён";
inline constexpr std::string_view kDeliveredText = "Передано";
inline constexpr std::string_view kSavedAtPeerText = "Сохранён на другом ПК";
inline constexpr std::string_view kSendFailedText = "Ошибка отправки";
inline constexpr std::string_view kReceiveFailedText = "Ошибка приёма";
inline constexpr std::string_view kWriteFailedText = "Ошибка записи";
inline constexpr std::string_view kTransferAbortedText = "Передача прервана";
inline constexpr std::string_view kCancelledTransferText = "Отменено";
inline constexpr std::string_view kCancelledSyncText =
    "Отменено · синхронизация приостановлена до переподключения";
inline constexpr std::string_view kPeerCancelledText = "Приём отменён";
// How long the file stream may be gone while the control stream lives before the session ends:
// on the host the relay ends the old viewer's stream just before it reports the pairing's end.
inline constexpr std::chrono::seconds kFileStreamLossGrace{2};

class SessionFiles : public SessionFeature {
public:
    explicit SessionFiles(SessionContext& s);
    ~SessionFiles() override;

    asio::awaitable<Step> start(SessionContext& s) override;
    asio::awaitable<Step> session_up(SessionContext& s) override;
    asio::awaitable<Step> handshake_answered(SessionContext& s) override;
    asio::awaitable<Step> prepare(SessionContext& s) override;
    std::size_t source_count() const override { return kSourceCount; }
    bool poll(SessionContext& s, std::size_t i, SessionClock::time_point now) override;
    asio::awaitable<Step> handle(SessionContext& s, std::size_t i) override;
    std::optional<SessionClock::time_point> deadline(const SessionContext& s) const override;
    asio::awaitable<Claimed> on_control(SessionContext& s, ByteView m) override;
    asio::awaitable<Claimed> on_command(SessionContext& s, SessionCommand& c) override;
    void on_rtt_sample(SessionContext& s, std::uint64_t rtt_ms) override;
    asio::awaitable<void> on_new_pairing(SessionContext& s,
                                         const ReaderMessage::PeerReady& ready) override;
    // Control taken back while a paste or drop batch is open: the file arriving for it stops.
    asio::awaitable<Step> on_control_revoked(SessionContext& s) override;

    const FileSendPacer& pacer() const { return pacer_; }

    // Folder sync switched off or refused: a running outgoing transfer of one of kinds is
    // dropped (its job's channel closed), its record finished with text and its abort set sent.
    asio::awaitable<Step> drop_outgoing(SessionContext& s, std::span<const TransferKind> kinds,
                                        std::string_view text);
    // An unfinished incoming sync transfer ("sync-" id) is stopped: its receiver discarded, its
    // record finished with text and "QMFILESTOP1" sent.
    asio::awaitable<Step> stop_incoming_sync(SessionContext& s, std::string_view text);

private:
    enum Source : std::size_t { kStreamSource, kStreamMessageSource, kJobSource, kFinishSource, kSourceCount };

    struct Outgoing {
        TransferKind kind = TransferKind::Ordinary;
        DropTicket ticket{};
        Receiver<FileJobMessage> messages;
        std::optional<Sender<ResumeResult>> answers;  // resumable jobs only
        std::string id;                               // resumable jobs only
        JobHandle<void> job;
        bool channel_closed = false;  // the job is ending: its end is awaited next
    };
    struct IncomingOffer {
        FileOffer offer;
        bool resumable = false;
        bool sync = false;
        bool accepted = false;
    };
    struct Finishing {
        JobHandle<Result<std::filesystem::path>> job;
        std::optional<std::string> reply_id;
    };

    bool job_source_open(const SessionContext& s) const;
    void reset_session_state(SessionContext& s);
    void keep_receiver_for_resume(SessionContext& s);
    void discard_receiver(SessionContext& s);

    asio::awaitable<Step> handle_stream_event(SessionContext& s);
    Step stream_failed(const Error& error);
    asio::awaitable<Step> handle_stream_message(SessionContext& s, Bytes message);
    asio::awaitable<Step> handle_job_message(SessionContext& s);
    asio::awaitable<Step> handle_finish(SessionContext& s);
    asio::awaitable<Step> handle_offer(SessionContext& s, ByteView m, bool resumable);
    asio::awaitable<Step> handle_chunk(SessionContext& s, ByteView m);
    asio::awaitable<Step> handle_end(SessionContext& s);
    asio::awaitable<Step> handle_abort(SessionContext& s);
    asio::awaitable<Step> handle_peer_stop(SessionContext& s, ByteView m);
    asio::awaitable<Step> cancel_outgoing(SessionContext& s);
    asio::awaitable<Step> cancel_incoming(SessionContext& s, const std::string& id);
    asio::awaitable<Result<void>> send_reply(SessionContext& s, std::string id, ResumeResult result);
    asio::awaitable<Result<void>> send_stop(SessionContext& s, std::string_view id);

    std::shared_ptr<SessionShared> shared_;
    FileStream stream_;
    Sender<Bytes> stream_tx_;
    Receiver<Bytes> stream_rx_;
    std::optional<SessionClock::time_point> stream_lost_at_;

    bool peer_resume_ = false;
    // The peer's abilities are known: its "QMRESUMECAPS1" came, or the answer to this side's
    // first keep-alive ping, which a peer of this program sends only after its abilities.
    bool peer_known_ = false;
    FileSendPacer pacer_;
    std::optional<Outgoing> outgoing_;

    std::optional<IncomingOffer> incoming_;
    std::optional<PartialFileReceiver> receiver_;
    std::optional<std::string> pending_reply_id_;
    bool incoming_cancelled_ = false;
    std::optional<Finishing> finishing_;

    // What poll took, for handle.
    std::optional<Bytes> taken_stream_message_;
    std::optional<FileJobMessage> taken_job_message_;
    bool job_ended_ = false;
    std::optional<TaskResult<Result<std::filesystem::path>>> taken_finish_;
};

}  // namespace qm
