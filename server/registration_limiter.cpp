#include "server/registration_limiter.h"

#include <algorithm>

namespace qm::server {

RegistrationLimiter::RegistrationLimiter(std::size_t new_per_window, std::size_t held_at_once,
                                         Clock::duration window, std::size_t max_sources)
    : held_at_once_(held_at_once),
      window_(window),
      max_sources_(std::max<std::size_t>(max_sources, 1)),
      fresh_(new_per_window, window, max_sources) {}

void RegistrationLimiter::forget_old(Source& s, Clock::time_point now) const {
    std::erase_if(s.left, [&](const auto& e) { return now - e.second >= window_; });
}

bool RegistrationLimiter::admit(const std::string& source, const std::string& number,
                                Clock::time_point now) {
    auto it = sources_.find(source);
    if (it != sources_.end()) {
        forget_old(it->second, now);
        if (it->second.held.contains(number) || it->second.left.contains(number)) return true;
        if (held_at_once_ != 0 && it->second.held.size() >= held_at_once_) return false;
    }
    return fresh_.admit(source, now);
}

void RegistrationLimiter::hold(const std::string& source, const std::string& number) {
    if (!sources_.contains(source) && sources_.size() >= max_sources_) {
        // Only sources that hold nothing can go; they keep no registration alive.
        std::erase_if(sources_, [](const auto& e) { return e.second.held.empty(); });
    }
    Source& s = sources_[source];
    ++s.held[number];
    s.left.erase(number);
}

void RegistrationLimiter::release(const std::string& source, const std::string& number,
                                  Clock::time_point now) {
    auto it = sources_.find(source);
    if (it == sources_.end()) return;
    Source& s = it->second;
    auto h = s.held.find(number);
    if (h != s.held.end() && --h->second == 0) {
        s.held.erase(h);
        s.left[number] = now;
    }
    forget_old(s, now);
    if (s.held.empty() && s.left.empty()) sources_.erase(it);
}

std::size_t RegistrationLimiter::held_numbers(const std::string& source) const {
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.held.size();
}

}  // namespace qm::server
