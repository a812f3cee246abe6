#pragma once
// The H.264 half of the screen streamer: what encode_screen_frame and capture_screen_step ask
// of the H.264 encoder. The functions here are the only meeting point; until the H.264 encoder
// module provides them, the route hands every frame to the region/JPEG route.

#include <string>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

struct ScreenStreamer;
class H264EncoderWorker;  // the H.264 encoder thread's handle, defined with the encoder

struct H264RouteOutcome {
    enum class Kind {
        Message,      // the step's result (an empty message: nothing to send)
        RegionRoute,  // continue with the region/JPEG route in this step
        Failed,       // H.264 fails for the session; error holds the text
    };
    Kind kind = Kind::RegionRoute;
    Bytes message;
    std::string error;
};

// Runs the H.264 route for one step (H.264 is on and has not failed).
H264RouteOutcome run_h264_route(ScreenStreamer& streamer);

// The GPU path's step: encodes from the kept desktop texture, submitting a frame when
// allow_submit is set.
Result<Bytes> encode_gpu_h264_frame(ScreenStreamer& streamer, bool allow_submit);

// True when the running encoder said it is slow and a frame is in flight: the step then
// captures nothing.
bool h264_encoder_busy_in_slow_mode(const ScreenStreamer& streamer);

// Stops the running encoder thread, if any.
void stop_h264_encoder(ScreenStreamer& streamer);

}  // namespace qm
