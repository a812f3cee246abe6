#pragma once
// The fine timer resolution that fast screen work asks for while it runs. Linux timers already
// wake within well under a millisecond, so holding a guard changes nothing in the system; it
// only records that one is held, which keeps the rules about when to hold one visible and
// testable.

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace qm {

class TimerPeriodGuard {
public:
    // A held guard; none when the system refuses (never, here).
    static std::optional<TimerPeriodGuard> acquire() { return TimerPeriodGuard(); }

    TimerPeriodGuard(TimerPeriodGuard&& other) noexcept
        : held_(std::exchange(other.held_, false)) {}
    TimerPeriodGuard& operator=(TimerPeriodGuard&& other) noexcept {
        if (this != &other) {
            release();
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    TimerPeriodGuard(const TimerPeriodGuard&) = delete;
    TimerPeriodGuard& operator=(const TimerPeriodGuard&) = delete;
    ~TimerPeriodGuard() { release(); }

    // Guards held in this process right now.
    static std::size_t held_count() { return counter().load(); }

private:
    TimerPeriodGuard() : held_(true) { counter().fetch_add(1); }
    void release() {
        if (std::exchange(held_, false)) counter().fetch_sub(1);
    }
    static std::atomic<std::size_t>& counter() {
        static std::atomic<std::size_t> n{0};
        return n;
    }

    bool held_ = false;
};

}  // namespace qm
