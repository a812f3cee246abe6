#include "server/attempt_limiter.h"

#include <algorithm>

namespace qm::server {

AttemptLimiter::AttemptLimiter(std::size_t limit, Clock::duration window, std::size_t max_keys)
    : limit_(limit), window_(window), max_keys_(std::max<std::size_t>(max_keys, 1)) {}

AttemptLimiter::Window* AttemptLimiter::current(const std::string& key, Clock::time_point now) {
    auto it = counts_.find(key);
    if (it == counts_.end()) return nullptr;
    if (now - it->second.start >= window_) {
        counts_.erase(it);
        return nullptr;
    }
    return &it->second;
}

bool AttemptLimiter::exceeded(const std::string& key, Clock::time_point now) {
    if (limit_ == 0) return false;
    const Window* w = current(key, now);
    return w && w->count >= limit_;
}

void AttemptLimiter::record(const std::string& key, Clock::time_point now) {
    if (limit_ == 0) return;
    if (Window* w = current(key, now)) {
        if (w->count < limit_) ++w->count;
        return;
    }
    make_room(now);
    counts_.emplace(key, Window{now, 1});
}

bool AttemptLimiter::admit(const std::string& key, Clock::time_point now) {
    if (limit_ == 0) return true;
    if (exceeded(key, now)) return false;
    record(key, now);
    return true;
}

void AttemptLimiter::make_room(Clock::time_point now) {
    if (counts_.size() < max_keys_) return;
    std::erase_if(counts_, [&](const auto& e) { return now - e.second.start >= window_; });
    while (counts_.size() >= max_keys_) {
        auto oldest = std::min_element(
            counts_.begin(), counts_.end(),
            [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
        counts_.erase(oldest);
    }
}

}  // namespace qm::server
