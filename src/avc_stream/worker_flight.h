#pragma once
// What the owner of an H.264 worker thread keeps besides the channels: the deadline of the one
// start or frame in flight, and how the thread is started.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace qm {

using WorkerClock = std::chrono::steady_clock;
using WorkerInstant = WorkerClock::time_point;

// The owner's deadlines: for the ready reply, for the first frame, then per frame (the long one
// when the encoder said it is slow).
inline constexpr std::chrono::milliseconds kWorkerReadyTimeout{20000};
inline constexpr std::chrono::milliseconds kWorkerFirstFrameTimeout{12000};
inline constexpr std::chrono::milliseconds kWorkerSlowFrameTimeout{2500};
inline constexpr std::chrono::milliseconds kWorkerFrameTimeout{450};

// The start or frame in flight of one worker.
class WorkerFlight {
public:
    // A new worker waits for its ready reply until now + 20 s.
    explicit WorkerFlight(WorkerInstant now) : deadline_(now + kWorkerReadyTimeout) {}

    // True while the start or a frame awaits its reply: a new submission is then dropped.
    bool in_flight() const { return deadline_.has_value(); }

    // True when something is in flight and its deadline has come.
    bool deadline_passed(WorkerInstant now) const { return deadline_ && now >= *deadline_; }

    std::optional<WorkerInstant> deadline() const { return deadline_; }

    // A frame was handed to the thread at now: 12 s for the first, then 2.5 s when slow, else
    // 450 ms.
    void submitted(WorkerInstant now);

    // The owner took a reply.
    void replied() { deadline_.reset(); }

    bool first() const { return first_; }
    bool slow() const { return slow_; }
    void set_slow(bool slow) { slow_ = slow; }

private:
    std::optional<WorkerInstant> deadline_;
    bool first_ = true;
    bool slow_ = false;
};

// The error of a submission to a thread that has ended.
inline constexpr std::string_view kWorkerStoppedText = "Поток обработки H.264 остановлен";

// Starts body on a new detached thread named os_name (at most 15 bytes are kept by the system);
// an error when no thread can be made.
Result<void> spawn_worker_thread(std::string_view os_name, std::function<void()> body);

}  // namespace qm
