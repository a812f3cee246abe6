#pragma once
// A periodic tick that the session loop tests without waiting (poll with the current time) and
// whose next deadline joins the loop's one wait. Tasks that only tick can await it instead.

#include <chrono>

#include <asio/awaitable.hpp>

namespace qm {

// What happens to ticks that came due while nobody polled.
enum class MissedTicks {
    Skip,     // dropped: the next tick is the next one of the original schedule after now
    CatchUp,  // made up: the missed ticks come due one after another at once
};

class Interval {
public:
    using Clock = std::chrono::steady_clock;

    // Ticks every period (at least 1 ns), the first time at first_tick (now, for "at once").
    Interval(Clock::duration period, MissedTicks rule, Clock::time_point first_tick);

    // True when a tick is due at now; consumes that one tick and schedules the next.
    bool poll(Clock::time_point now);

    // When the next tick comes due.
    Clock::time_point deadline() const { return next_; }

    // Moves the next tick to at (now, to make it fire at once); later ticks follow from there.
    void reset(Clock::time_point at) { next_ = at; }

    Clock::duration period() const { return period_; }
    MissedTicks rule() const { return rule_; }

private:
    Clock::duration period_;
    MissedTicks rule_;
    Clock::time_point next_;
};

// Waits on the current executor until interval's next tick, then consumes it.
asio::awaitable<void> wait_tick(Interval& interval);

}  // namespace qm
