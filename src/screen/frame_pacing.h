#pragma once
// Flow control of the host's screen stream: how many frames sent on the ordered stream may wait
// for the viewer's acknowledgement, how soon the next capture starts, and whether H.264 frames
// may leave as datagrams. Pure logic on explicit instants; it runs inside the session loop's
// task and shares nothing with other threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace qm {

using PacingClock = std::chrono::steady_clock;
using PacingInstant = PacingClock::time_point;

// Acknowledgement delay, back-off and pacing level of one session.
struct FramePacer {
    struct InFlight {
        PacingInstant sent_at;
        std::uint64_t size = 0;   // what the level rules see (0: a frame they do not measure)
        std::uint64_t bytes = 0;  // the frame's real length, for the delay estimate
    };

    bool has_smoothed = false;
    std::uint64_t smoothed_delay_ms = 0;  // smoothed acknowledgement delay above the best rtt
    bool has_min_rtt = false;
    std::uint64_t min_rtt_ms = 0;
    // The shortest time from sending a frame to its acknowledgement (of the last 10 s): it holds
    // the viewer's decoding and showing, which is no delay on the link.
    std::optional<std::uint64_t> min_turnaround_ms;
    std::optional<PacingInstant> min_turnaround_at;
    std::deque<InFlight> in_flight;  // oldest first
    std::optional<PacingInstant> backoff_until;
    std::uint64_t last_size = 0;

    // Records a frame of size bytes that left now.
    void on_frame_sent(std::uint64_t size, PacingInstant now) { on_frame_sent(size, size, now); }
    // The same, for a frame whose size the level rules do not measure (size 0) but whose
    // acknowledgement still teaches the delay estimate.
    void on_frame_sent(std::uint64_t size, std::uint64_t bytes, PacingInstant now);

    // Takes the acknowledgement of the oldest frame. Frames without a round-trip time and empty
    // ones are consumed without changing the estimate. A frame above 48 KiB counts with its
    // delay scaled down to 48 KiB (a big picture takes longer to cross the link without the link
    // being any slower); a frame acknowledged 56 ms or more above the best round trip starts a
    // 600 ms back-off.
    void on_frame_acked(std::optional<std::uint64_t> rtt_ms, PacingInstant now);

    // What the QUIC connection itself reports: a smoothed round trip 56 ms or more above its
    // best means packets queue on the way, and the pacer backs off as for a late frame.
    void on_link_sample(std::chrono::nanoseconds smoothed_rtt, std::chrono::nanoseconds min_rtt,
                        PacingInstant now);

    // The pacing level 1, 2, 4 or 6 for the normal frame rate.
    std::uint8_t pacing_level(std::optional<std::uint64_t> rtt_ms, bool tunnelled,
                              PacingInstant now) const;

    // True while the back-off deadline runs or the smoothed delay is above 40 ms.
    bool is_backing_off(PacingInstant now) const;

    // True while the back-off deadline lies in the future.
    bool backing_off_by_deadline(PacingInstant now) const;
};

// The pacing level at 60 frames per second, from the pacer's fields (it ignores the sizes of
// the frames in flight).
std::uint8_t sixty_fps_pacing_level(const FramePacer& pacer, std::optional<std::uint64_t> rtt_ms,
                                    bool tunnelled, PacingInstant now);

// What is in flight on the ordered stream, and the frame window derived from it.
struct SentFrameRing {
    struct Entry {
        std::uint64_t size = 0;
        bool h264_inter = false;
    };

    std::deque<Entry> entries;  // oldest first
    bool last_flag = false;     // h264_inter of the latest push; false after clear

    void push(std::uint64_t size, bool h264_inter);
    void clear();
    void pop_oldest();

    // The limit of frames in flight: the pacing level unless only H.264 inter frames are in
    // flight and the round trip is known; then a bandwidth-delay product in frames, capped by a
    // byte budget.
    std::uint8_t frame_window(bool h264_active, bool confirmed, std::optional<std::uint64_t> rtt_ms,
                              bool backing_off, std::uint8_t level) const;
};

// When an unanswered frame counts as lost: 4 round trips, kept within 1 s to 4 s (1 s without
// a round-trip time).
PacingInstant ack_deadline(std::optional<std::uint64_t> rtt_ms, PacingInstant now);

// A screen message that left on the ordered stream.
enum class SentScreenMessage {
    RegionFrame,  // "QMSCREEN3"
    H264Frame,    // an H.264 frame sent without a base wrapper
    H264Base,     // an H.264 key frame inside "QMVBASE2"
};

// What the capture schedule hands to the capture step that starts now.
struct CaptureSchedule {
    std::uint32_t capture_rate = 0;     // frames per second, only for the interval
    std::uint32_t bitrate_ceiling = 0;  // bits per second for the screen streamer
    std::chrono::nanoseconds interval{0};
};

// What the session loop needs to know, before each wait, about the rest of the session.
struct PacingInputs {
    bool h264_in_use = false;        // H.264 is in use for this viewer
    bool format_confirmed = false;   // the viewer confirmed the current H.264 format
    bool tunnelled = false;          // the server link runs through the TLS tunnel
    bool lan_direct_active = false;  // the screen goes over the LAN direct channel
    bool direct_send_running = false;
    bool waiting_for_base = false;   // the video path waits for "QMVREADY2"
    // The QUIC connection's congestion window (0: unknown): more screen data than one window
    // plus a frame waiting for acknowledgement only waits in queues.
    std::uint64_t link_window_bytes = 0;
};

// Delivery of screen bytes seen in the viewer's acknowledgements: the recent rate, and the
// shortest time from sending a frame to its acknowledgement.
struct DeliveryEstimate {
    struct Sample {
        PacingInstant at;
        std::uint64_t bytes = 0;
    };
    std::deque<Sample> acked;  // the last second's acknowledgements
    std::optional<std::uint64_t> best_turnaround_ms;
    std::optional<PacingInstant> best_turnaround_at;

    void on_acked(std::uint64_t bytes, std::optional<std::uint64_t> turnaround_ms, PacingInstant now);
    // Bytes per second delivered over the last second; none before two acknowledgements.
    std::optional<std::uint64_t> rate(PacingInstant now) const;
    // The screen bytes that may wait for acknowledgement: twice what the recent rate delivers in
    // the round trip (the longer of the session's and the best turnaround), at least 64 KiB;
    // none while nothing is known.
    std::optional<std::uint64_t> budget(std::optional<std::uint64_t> rtt_ms, PacingInstant now) const;
};

// The pacing state the host's session loop keeps, with the rules that schedule its captures.
struct FramePacingState {
    std::uint8_t frames_in_flight = 0;
    std::uint8_t frame_window = 1;
    std::optional<PacingInstant> frame_ack_deadline;
    bool ack_paced = false;
    bool capture_now = false;
    PacingInstant next_capture_at;
    PacingInstant last_capture_start;
    std::uint8_t record_fps = 0;
    std::uint8_t play_fps = 30;
    bool sixty_fps_mode = false;
    bool confirmed_h264 = false;
    std::optional<std::uint64_t> rtt_ms;  // latest keep-alive round trip
    FramePacer pacer;
    SentFrameRing ring;
    std::uint8_t level = 1;
    bool capture_allowed = true;
    DeliveryEstimate delivery;
    std::optional<std::uint64_t> byte_budget;  // screen bytes allowed to wait for acknowledgement
    bool budget_full = false;                  // the byte budget holds the next capture back

    // The screen bytes sent on the ordered stream and not yet acknowledged.
    std::uint64_t pending_bytes() const;

    explicit FramePacingState(PacingInstant start) : next_capture_at(start), last_capture_start(start) {}

    // Before every wait of the loop: frame rate mode, level, window and capture permission.
    void recompute(const PacingInputs& inputs, PacingInstant now);

    // When the capture branch fires, given that it is armed (a host session, no step running,
    // no LAN switch pending): at once with capture_now, permission and a running encoder or GPU
    // capture, else at next_capture_at.
    PacingInstant capture_fire_at(bool encoder_or_gpu_running, PacingInstant now) const;

    // When the acknowledgement timer fires: only in an ack-paced host session with a deadline,
    // a full window (or a full byte budget) and no capture step running.
    std::optional<PacingInstant> ack_timer_at(bool host_session, bool step_running) const;

    // A screen message of length bytes left on the ordered stream.
    void on_screen_message_sent(SentScreenMessage kind, std::uint64_t length, PacingInstant now);

    // "QMSCREENACK3": the oldest frame was shown.
    void on_screen_ack(PacingInstant now);

    // An accepted "QMVREADY2": the key frame that opened the base was shown.
    void on_base_ready(PacingInstant now);

    // The acknowledgement timer fired: everything in flight is forgotten. The loop then asks
    // the streamer for a key frame or resets its encoder.
    void on_ack_timeout(PacingInstant now);

    // A capture step starts now; started_early when capture_now started it.
    CaptureSchedule on_capture_start(bool started_early, bool h264_disabled, bool lan_direct_active,
                                     PacingInstant now);

    // The screen streamer can take another frame.
    void on_encoder_ready(bool capture_armed);

    // The ordered-stream reader applied remote input: the next capture comes within a frame.
    void on_input_applied(PacingInstant now);

    // The LAN direct screen is active and the capture branch armed: no interval between steps.
    void on_direct_screen_armed(PacingInstant now);

    // An H.264 frame may leave as video datagrams.
    bool datagrams_allowed(PacingInstant now) const;

    // The peer's "QMSCREENCAPS3" made this a host session.
    void on_host_session_start();

    // "QMAVCOFF1" from the viewer; the pacer keeps its estimate.
    void on_h264_off(PacingInstant now);

    // The server paired a new viewer.
    void on_session_reset();
};

}  // namespace qm
