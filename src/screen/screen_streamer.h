#pragma once
// The host session's screen state and its capture step. The session loop owns one streamer,
// moves it into a blocking job for each capture step and gets it back with the step's result;
// the streamer is never shared between threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/x11_capture.h"
#include "screen/avc_format.h"
#include "screen/h264_route.h"
#include "screen/screen_frame.h"
#include "screen/screen_image.h"
#include "screen/screen_rect.h"
#include "screen_dxgi/screen_dxgi.h"

namespace qm {

using ScreenClock = std::chrono::steady_clock;
using ScreenInstant = ScreenClock::time_point;

// The whole-screen capture: its own X connection, opened on first use and dropped after a
// failure so that the next capture starts afresh.
class GdiCapture {
public:
    // The whole primary screen, never scaled; with draw_cursor the pointer is drawn in.
    Result<ScreenImage> capture(bool draw_cursor);

private:
    std::optional<X11ScreenCapture> screen_;
};

// The newest capture not yet encoded, with what may have changed since the last encoded one.
struct PendingFrame {
    ScreenImage image;
    ChangeExtent extent;
};

// What the session loop sets before each capture step.
struct ScreenStreamerConfig {
    bool h264_enabled = false;
    std::uint32_t fps = 0;
    std::optional<std::uint32_t> bitrate;
    std::optional<AvcFormat> acknowledged_format;
    std::function<void()> encoder_wake;  // wakes the session loop after each encoder reply
    bool gpu_requested = false;
    bool tolerate_late_frames = false;
    bool pipelined = false;
};

struct ScreenStreamer {
    std::optional<PendingFrame> pending;
    std::optional<ScreenImage> previous;  // last image sent on the region/JPEG route
    std::optional<ScreenRect> lossy_area;
    std::optional<ScreenInstant> resend_at;
    std::optional<DxgiCapture> dxgi;
    std::optional<ScreenInstant> dxgi_retry_at;
    bool h264_enabled = false;
    std::uint32_t fps = 0;
    std::optional<std::uint32_t> bitrate;
    std::optional<AvcFormat> acknowledged_format;
    std::function<void()> encoder_wake;
    bool gpu_requested = false;
    bool tolerate_late_frames = false;
    bool pipelined = false;
    bool high_rate = false;
    std::shared_ptr<H264EncoderWorker> encoder;
    AvcFormat encoder_format;
    bool encoder_on_gpu = false;
    bool h264_failed = false;
    std::optional<std::string> h264_error;
    bool h264_started = false;
    bool h264_primed = false;
    bool late_frame_dropped = false;
    std::uint8_t late_frames = 0;
    bool force_full_capture = false;
    bool idr_requested = false;  // the H.264 route asks its encoder for an IDR and clears it
    GdiCapture gdi;

    // Stores the session's settings; switching H.264 on or off, or a new H.264 frame rate,
    // stops a running encoder.
    void configure(ScreenStreamerConfig config);

    // Forgets what the region route sent (the next region frame is a key frame) and stops the
    // encoder; on the GPU path also drops the duplication and the pending frame.
    void reset_encoder();

    // reset_encoder, and H.264 may be tried again.
    void reset();

    // Asks for a key frame: an IDR from the encoder, and a complete new capture for it (desktop
    // duplication delivers nothing while the screen is still).
    void request_key_frame() {
        idr_requested = true;
        force_full_capture = true;
    }
};

struct CaptureStepFlags {
    bool encode_only = false;    // capture nothing, only encode what is pending
    bool region_frames = false;  // the viewer takes region frames (else whole JPEG frames)
    bool encode_now = false;     // encode after capturing
};

struct CaptureStepOutcome {
    ScreenStreamer streamer;
    Result<ScreenMessages> result;  // the messages to send (none: nothing), or an error text
};

// One capture step: captures the screen (desktop duplication while the viewer takes region
// frames, else the whole-screen capture), merges it into the pending frame and, with
// encode_now, encodes it. Blocks for up to about 16 ms; run it on the blocking pool.
CaptureStepOutcome capture_screen_step(ScreenStreamer streamer, CaptureStepFlags flags);

// Encodes the pending frame: the H.264 route when it is on, else a region frame or a JPEG
// frame; also the lossy area's re-send when nothing is pending.
Result<ScreenMessages> encode_screen_frame(ScreenStreamer& streamer, bool region_frames);

// The whole primary screen through a capture of its own (source-side recording asks for the
// cursor). Opens an X connection per call: keep a GdiCapture for repeated captures.
Result<ScreenImage> capture_screen_gdi(bool draw_cursor);

// Merges a new capture into the pending frame: the union of two rectangles of equal-sized
// captures, otherwise the whole frame.
void merge_pending(std::optional<PendingFrame>& pending, ScreenImage image, ChangeExtent extent);

}  // namespace qm
