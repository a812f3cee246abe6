#pragma once
// The screen in a running session. On the host: the capture ticks and capture steps, the route
// of every finished screen message, the acknowledgement pacing, the H.264 negotiation with the
// viewer, capture errors and the cursor kinds. On the viewer: the frame receiver task that
// decodes what the reader hands it and publishes each picture into the remote frame slot, and
// the loop's answers to the receiver's reports (acknowledgements, base and format readiness,
// H.264 refusal).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "avc_stream/avc_messages.h"
#include "connection/ordered_reader.h"
#include "connection/remote_frame_slot.h"
#include "connection/session_datagrams.h"
#include "connection/session_feature.h"
#include "connection/session_shared.h"
#include "connection/video_path.h"
#include "core/bytes.h"
#include "h264_decoder/h264_decoder_worker.h"
#include "runtime/channel.h"
#include "runtime/guarded.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "screen/avc_format.h"
#include "screen/cursor_message.h"
#include "screen/frame_pacing.h"
#include "screen/screen_streamer.h"

namespace qm {

inline constexpr std::size_t kVideoEventCapacity = 2;
inline constexpr std::string_view kScreenStreamingText = "Удалённый экран передаётся";
inline constexpr std::string_view kDecoderStoppedText = "Декодер экрана остановился";
inline constexpr std::string_view kH264NotAgreedText = "Декодер H.264 не согласован";
inline constexpr std::string_view kH264FrameBusyText = "Предыдущий кадр H.264 не обработан";
inline constexpr std::string_view kH264WorkerLateText = "Поток обработки H.264 не ответил вовремя";
inline constexpr std::chrono::seconds kH264PrepareLimit{8};
inline constexpr std::chrono::milliseconds kH264PreparePoll{4};
inline constexpr std::chrono::milliseconds kVideoStallCheckPeriod{25};

// One report of the viewer's frame receiver to its session loop.
struct VideoReceiveEvent {
    struct Shown {  // a frame that came on the control stream (no id) was decoded and shown
        std::optional<OfferId> direct_id;
    };
    struct BaseShown {  // the key frame that opened this base was decoded
        std::uint32_t base = 0;
    };
    struct Resync {
        std::uint32_t base = 0;
    };
    struct Rejected {  // H.264 cannot be decoded here: the host is to stop sending it
        std::string text;
    };
    struct Prepared {  // the decoder is ready for the announced format
        AvcFormat format;
        std::uint64_t number = 0;
    };
    struct Failed {  // ends the session with the text
        std::string text;
    };
    using Value = std::variant<Shown, BaseShown, Resync, Rejected, Prepared, Failed>;
    Value value;
};

// The viewer's per-interval decode figures for the telemetry log.
struct VideoReceiveStats {
    using Clock = std::chrono::steady_clock;

    std::optional<std::string> codec;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::optional<Clock::time_point> interval_start;
    std::optional<Clock::time_point> last_frame_at;
    std::uint64_t frames = 0;
    Clock::duration decode_total{};
    Clock::duration decode_max{};
    Clock::duration gap_max{};

    // Counts one shown frame; gives the "viewer_video ..." line when the format changed or more
    // than a whole second passed since the interval began, and then starts a new interval.
    std::optional<std::string> record(std::string_view codec_name, std::uint64_t frame_width,
                                      std::uint64_t frame_height, Clock::duration decode_time,
                                      Clock::time_point now);
};

// The viewer's frame receiver: takes what the reader and the datagram reader feed it one at a
// time, decodes region and JPEG frames on the blocking pool and H.264 frames on the decoder
// thread, prepares the decoder for each announced format, publishes each picture into slot and
// reports to the loop. Ends when the feed closes (or the reports can no longer be delivered).
// decoder_factory replaces the real decoder (tests).
asio::awaitable<void> receive_video_frames(Receiver<FrameFeed> frames,
                                           Sender<VideoReceiveEvent> reports,
                                           std::shared_ptr<RemoteFrameSlot> slot,
                                           H264DecoderFactory decoder_factory = {});

// What the viewer's video datagrams went through, for tests: an optional filter that loses
// datagrams on arrival (it is given each video datagram's number, from 0), and counters.
// Installed process-wide by a test before its sessions start; absent in the program.
struct VideoDatagramProbe {
    std::function<bool(std::uint64_t number)> lose;
    std::atomic<std::uint64_t> received{0};   // video datagrams that arrived
    std::atomic<std::uint64_t> lost{0};       // of those, lost on purpose
    std::atomic<std::uint64_t> frames{0};     // whole frames handed to the frame receiver
    std::atomic<std::uint64_t> recovered{0};  // data datagrams rebuilt from parity
    std::atomic<std::uint64_t> resyncs{0};    // new bases asked for
};
void set_video_datagram_probe(std::shared_ptr<VideoDatagramProbe> probe);

// The viewer's side of the video datagrams, shared between the datagram reader's handler, the
// stall watch and the session loop (all on the session's thread).
struct ViewerVideoDatagrams {
    Sender<FrameFeed> feed;
    std::shared_ptr<Guarded<VideoFrameReassembler>> reassembler;
    std::shared_ptr<SecureSession> secure;
    std::shared_ptr<VideoDatagramProbe> probe;
    std::optional<std::uint32_t> resync;  // the base the host is to replace; taken by the loop
    Notify wake;                          // raised with each resync
};

// One datagram that begins with "QMVDENC2": opened on the video channel and pushed into the
// reassembler; whole "QMSCREENH" frames go to the feed without waiting, and a reassembler that
// gives up (or a frame the feed has no room for) leaves a resync for the loop.
void on_video_datagram(ViewerVideoDatagrams& d, ByteView datagram,
                       std::chrono::steady_clock::time_point now);

// Every 25 ms: a reassembler without progress for 100 ms drops what it holds and leaves a
// resync for the loop.
asio::awaitable<void> watch_video_stalls(std::shared_ptr<ViewerVideoDatagrams> d);

// The first limit characters of text that are not control characters (U+0000..U+001F and
// U+007F..U+009F); bytes that are no UTF-8 are left out as well.
std::string strip_control_chars(std::string_view text, std::size_t limit);

// "QMAVCERR1" and the text without control characters, at most 120 characters of it.
Bytes build_avc_error_message(std::string_view text);

// The text of a "QMAVCERR1" message: 10 to 521 bytes, the tag, then 1 to 512 bytes of valid
// UTF-8 without control characters; none otherwise.
std::optional<std::string> parse_avc_error_message(ByteView message);

// The host's cursor sender: every 16 ms, while the viewer asked for cursor kinds and control is
// allowed, reads the kind of the host's cursor and sends it when it changed or 250 ms passed.
// With datagrams it goes sealed on the audio channel as a datagram; without, it is offered to
// the loop's one-slot queue (dropped when the slot is taken) for the control stream.
asio::awaitable<void> send_cursor_updates(std::shared_ptr<SessionShared> shared,
                                          std::shared_ptr<std::atomic<bool>> control_allowed,
                                          std::shared_ptr<SecureSession> secure,
                                          QuicConnection connection, bool use_datagrams,
                                          Sender<CursorMessage> to_loop);

class ScreenFeature final : public SessionFeature {
public:
    ScreenFeature();
    ~ScreenFeature() override;

    asio::awaitable<Step> start(SessionContext& s) override;
    asio::awaitable<Step> session_up(SessionContext& s) override;
    asio::awaitable<Step> prepare(SessionContext& s) override;
    std::size_t source_count() const override { return kSourceCount; }
    bool poll(SessionContext& s, std::size_t i, SessionClock::time_point now) override;
    asio::awaitable<Step> handle(SessionContext& s, std::size_t i) override;
    std::optional<SessionClock::time_point> deadline(const SessionContext& s) const override;
    asio::awaitable<Claimed> on_control(SessionContext& s, ByteView m) override;
    asio::awaitable<void> on_new_pairing(SessionContext& s,
                                         const ReaderMessage::PeerReady& ready) override;

private:
    enum : std::size_t {
        kCaptureTick,
        kCaptureDone,
        kAckTimer,
        kEncoderReady,
        kInputApplied,
        kCursorQueue,
        kVideoReports,
        kVideoResync,
        kSourceCount,
    };

    // Host.
    bool capture_armed(const SessionContext& s) const;
    bool encoder_or_gpu_running() const;
    SessionClock::time_point capture_fire_at(SessionClock::time_point now) const;
    void start_capture_step(SessionContext& s, SessionClock::time_point now);
    asio::awaitable<Step> finish_capture_step(SessionContext& s);
    asio::awaitable<Step> send_screen_message(SessionContext& s, Bytes message);
    asio::awaitable<Step> send_on_stream(SessionContext& s, const Bytes& message);
    asio::awaitable<Step> announce_avc_format(SessionContext& s);
    void ack_timeout(SessionClock::time_point now);
    void request_key_frame();
    asio::awaitable<Claimed> host_control(SessionContext& s, ByteView m);
    void update_telemetry(SessionContext& s, SessionClock::time_point now);

    // Viewer.
    asio::awaitable<Claimed> viewer_control(SessionContext& s, ByteView m);
    asio::awaitable<Step> viewer_report(SessionContext& s, VideoReceiveEvent report);

    asio::any_io_executor executor_;

    // Host: capture and pacing.
    FramePacingState pacing_;
    std::optional<ScreenStreamer> streamer_;  // empty while a step holds it, or before the first
    bool step_running_ = false;
    JobHandle<CaptureStepOutcome> step_;
    std::optional<TaskResult<CaptureStepOutcome>> step_result_;
    std::shared_ptr<std::atomic<bool>> encoder_ready_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> input_applied_ = std::make_shared<std::atomic<bool>>(false);
    TaskHandle<void> input_forwarder_;
    VideoPathState video_path_;
    std::uint64_t frames_sent_ = 0;
    std::string_view codec_word_ = "none";
    std::optional<std::string> last_screen_error_;
    std::optional<std::string> last_encoder_error_;

    // Host: H.264 negotiation.
    bool peer_h264_ = false;
    bool peer_turbo_ = false;
    bool peer_turbo3_ = false;
    bool turbo_announced_ = false;
    bool key_frame_wanted_ = false;
    std::uint64_t avc_announcement_number_ = 0;
    std::optional<AvcAnnouncement> pending_avc_format_;
    bool avc_ready_ = false;
    AvcFormat avc_ready_format_;

    // Host: cursor kinds for the control stream.
    Receiver<CursorMessage> cursor_messages_;
    TaskHandle<void> cursor_task_;
    std::optional<CursorMessage> cursor_item_;

    // Viewer.
    Receiver<VideoReceiveEvent> video_reports_;
    TaskHandle<void> receiver_task_;
    std::optional<ReceiveResult<VideoReceiveEvent>> report_item_;
    SessionDatagrams* datagrams_ = nullptr;  // the handler installed there goes with this feature
    std::shared_ptr<ViewerVideoDatagrams> video_datagrams_;
    TaskHandle<void> stall_task_;
    std::optional<std::uint32_t> resync_item_;
    bool feed_ended_ = false;
    bool avc_failed_ = false;
    std::optional<std::string> avc_error_;
};

}  // namespace qm
