#pragma once
// Counts events per key (a source address, a device number) in fixed windows, for the
// server's rate limits. Keys whose window has passed are forgotten, and the table never holds
// more than its cap: past it the oldest windows are dropped first.

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace qm::server {

class AttemptLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // limit 0: no limit (nothing is counted).
    AttemptLimiter(std::size_t limit, Clock::duration window, std::size_t max_keys = 100'000);

    // True when key has reached the limit in its current window.
    bool exceeded(const std::string& key, Clock::time_point now);

    // Counts one event for key.
    void record(const std::string& key, Clock::time_point now);

    // Counts one event and tells whether it is still within the limit.
    bool admit(const std::string& key, Clock::time_point now);

    std::size_t tracked_keys() const { return counts_.size(); }

private:
    struct Window {
        Clock::time_point start;
        std::size_t count = 0;
    };
    Window* current(const std::string& key, Clock::time_point now);
    void make_room(Clock::time_point now);

    std::size_t limit_;
    Clock::duration window_;
    std::size_t max_keys_;
    std::unordered_map<std::string, Window> counts_;
};

}  // namespace qm::server
