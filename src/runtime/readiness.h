#pragma once
// Helpers of a readiness-scan loop: every step tests its enabled sources without waiting,
// starting from a rotating position so that no source starves the others, handles the first
// ready one to completion, and when none is ready waits once on the loop's wake-up or the
// earliest deadline. Producers only enqueue and raise the wake-up. In outline:
//
//   Notify wake;
//   commands.set_wake(wake);            // channels, watches and task slots raise it
//   RotatingScan scan(3);
//   for (;;) {
//       const auto now = Interval::Clock::now();
//       const bool handled = scan.step([&](std::size_t source) {
//           switch (source) {
//           case 0: if (auto c = commands.try_receive()) { on_command(*c); return true; }
//                   return false;      // (Closed ends the loop in real code)
//           case 1: return stats_tick.poll(now) && (on_stats_tick(), true);
//           default: if (auto r = capture.try_take()) { on_capture(*r); return true; }
//                    return false;
//           }
//       });
//       if (handled) continue;
//       co_await wake.async_wait_until(*earliest({stats_tick.deadline(), ack_deadline}));
//   }

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>

namespace qm {

class RotatingScan {
public:
    explicit RotatingScan(std::size_t sources) : sources_(sources == 0 ? 1 : sources) {}

    // Offers source indexes to try_source (bool(std::size_t): true when it handled that
    // source) starting one further than the previous step; stops at the first true. True
    // when a source was handled.
    template <class F>
    bool step(F&& try_source) {
        const std::size_t first = start_;
        start_ = (start_ + 1) % sources_;
        for (std::size_t k = 0; k < sources_; ++k) {
            if (try_source((first + k) % sources_)) return true;
        }
        return false;
    }

private:
    std::size_t sources_;
    std::size_t start_ = 0;
};

// The earliest of the deadlines that are present; none when none is.
inline std::optional<std::chrono::steady_clock::time_point> earliest(
    std::initializer_list<std::optional<std::chrono::steady_clock::time_point>> deadlines) {
    std::optional<std::chrono::steady_clock::time_point> best;
    for (const auto& d : deadlines) {
        if (d && (!best || *d < *best)) best = d;
    }
    return best;
}

}  // namespace qm
