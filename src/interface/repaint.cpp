#include "interface/repaint.h"

#include <algorithm>

namespace qm {

void RepaintHandle::request() const {
    if (!shared_) return;
    shared_->requested = true;
    std::lock_guard lock(shared_->mutex);
    if (shared_->waker) shared_->waker();
}

RepaintScheduler::RepaintScheduler() : shared_(std::make_shared<detail::RepaintShared>()) {}

RepaintScheduler::~RepaintScheduler() { close(); }

void RepaintScheduler::set_waker(std::function<void()> waker) {
    std::lock_guard lock(shared_->mutex);
    shared_->waker = std::move(waker);
}

void RepaintScheduler::close() { set_waker({}); }

void RepaintScheduler::request_after(std::chrono::milliseconds delay, Clock::time_point now) {
    const auto when = now + std::max(delay, std::chrono::milliseconds(0));
    if (!deadline_ || when < *deadline_) deadline_ = when;
}

std::optional<std::chrono::milliseconds> RepaintScheduler::wait_limit(Clock::time_point now) const {
    if (!deadline_) return std::nullopt;
    if (*deadline_ <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now);
}

bool RepaintScheduler::take_due(Clock::time_point now) {
    if (!deadline_ || *deadline_ > now) return false;
    deadline_.reset();
    return true;
}

}  // namespace qm
