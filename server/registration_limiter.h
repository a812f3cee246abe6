#pragma once
// How many numbers one source may take: registrations of numbers the source does not hold (and
// did not hold within the window) are counted per window, and the distinct numbers it holds at
// once are capped. A host that re-registers its own number (another slot, a reconnect) is never
// held back; a source that probes or squats numbers is, after a handful.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>

#include "server/attempt_limiter.h"

namespace qm::server {

class RegistrationLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // new_per_window 0 or held_at_once 0: that limit is off.
    RegistrationLimiter(std::size_t new_per_window, std::size_t held_at_once,
                        Clock::duration window, std::size_t max_sources = 100'000);

    // Whether source may try to register number now; a try at a number it neither holds nor
    // held within the window is counted as one new number.
    bool admit(const std::string& source, const std::string& number, Clock::time_point now);

    // A registration of number by source began or ended (each slot counts once).
    void hold(const std::string& source, const std::string& number);
    void release(const std::string& source, const std::string& number, Clock::time_point now);

    std::size_t held_numbers(const std::string& source) const;
    std::size_t tracked_sources() const { return sources_.size(); }

private:
    struct Source {
        std::map<std::string, std::size_t> held;        // number -> registrations
        std::map<std::string, Clock::time_point> left;  // number -> when the last one ended
    };
    void forget_old(Source& s, Clock::time_point now) const;

    std::size_t held_at_once_;
    Clock::duration window_;
    std::size_t max_sources_;
    AttemptLimiter fresh_;
    std::unordered_map<std::string, Source> sources_;
};

}  // namespace qm::server
