#include "screen/capture_job.h"

#include <utility>

namespace qm {

JobHandle<CaptureStepOutcome> start_capture_screen_step(BlockingPool& pool, ScreenStreamer streamer,
                                                        CaptureStepFlags flags,
                                                        std::optional<Notify> wake) {
    return spawn_blocking(
        pool,
        [streamer = std::move(streamer), flags]() mutable {
            return capture_screen_step(std::move(streamer), flags);
        },
        std::move(wake));
}

}  // namespace qm
