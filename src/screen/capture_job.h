#pragma once
// The capture step as a job on the connection runtime's blocking pool: the session loop moves
// its streamer in and takes it back, with the step's result, from the returned slot.

#include <optional>

#include "runtime/blocking_pool.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "screen/screen_streamer.h"

namespace qm {

// Queues one capture_screen_step on the pool. The slot's result holds the streamer and the
// step's messages or error; wake is raised when it arrives. A closed pool gives an Aborted
// result at once (the streamer is then lost with the job, and the loop makes a new one).
JobHandle<CaptureStepOutcome> start_capture_screen_step(BlockingPool& pool, ScreenStreamer streamer,
                                                        CaptureStepFlags flags,
                                                        std::optional<Notify> wake = std::nullopt);

}  // namespace qm
