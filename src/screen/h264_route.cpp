// The H.264 route before the H.264 encoder exists: every frame takes the region/JPEG route.
// The H.264 encoder module replaces this file with the real route.
#include "screen/h264_route.h"

#include "screen/screen_streamer.h"

namespace qm {

H264RouteOutcome run_h264_route(ScreenStreamer& streamer) {
    (void)streamer;
    return H264RouteOutcome{};
}

Result<Bytes> encode_gpu_h264_frame(ScreenStreamer& streamer, bool allow_submit) {
    (void)streamer;
    (void)allow_submit;
    return fail(ErrorKind::Other, "the GPU H.264 path is unavailable");
}

bool h264_encoder_busy_in_slow_mode(const ScreenStreamer& streamer) {
    (void)streamer;
    return false;
}

void stop_h264_encoder(ScreenStreamer& streamer) { streamer.encoder.reset(); }

}  // namespace qm
