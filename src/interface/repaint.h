#pragma once
// When the window draws its next frame: at once after a request from any thread, or at the
// earliest of the timed requests made while drawing. Other threads wake the waiting frame loop
// through a waker (the shell pushes an SDL user event, which is safe from any thread).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qm {

namespace detail {
struct RepaintShared {
    std::mutex mutex;
    std::function<void()> waker;  // empty once the window has closed
    std::atomic<bool> requested{false};
};
}  // namespace detail

// A copyable handle that any thread may keep (a connection's shared state keeps one): asks the
// window for a frame as soon as possible; does nothing once the window has closed.
class RepaintHandle {
public:
    RepaintHandle() = default;
    explicit RepaintHandle(std::shared_ptr<detail::RepaintShared> shared) : shared_(std::move(shared)) {}
    void request() const;

private:
    std::shared_ptr<detail::RepaintShared> shared_;
};

class RepaintScheduler {
public:
    using Clock = std::chrono::steady_clock;

    RepaintScheduler();
    RepaintScheduler(const RepaintScheduler&) = delete;
    RepaintScheduler& operator=(const RepaintScheduler&) = delete;
    ~RepaintScheduler();

    // Installs the function that wakes the waiting loop; called from the requesting thread.
    void set_waker(std::function<void()> waker);
    // Drops the waker: later requests from other threads only set the flag.
    void close();
    RepaintHandle handle() const { return RepaintHandle(shared_); }

    // A frame as soon as possible; any thread.
    void request_now() const { handle().request(); }
    // A frame once `delay` has passed from `now`; the earliest timed request wins. GUI thread.
    void request_after(std::chrono::milliseconds delay, Clock::time_point now = Clock::now());

    // The loop's side (GUI thread). Takes the "as soon as possible" flag.
    bool take_immediate() { return shared_->requested.exchange(false); }
    // The earliest timed request not yet served.
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    // How long the loop may wait for events: none for "until an event", zero when due.
    std::optional<std::chrono::milliseconds> wait_limit(Clock::time_point now) const;
    // True when the timed request has come due at `now`; it is then served and cleared.
    bool take_due(Clock::time_point now);

private:
    std::shared_ptr<detail::RepaintShared> shared_;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace qm
