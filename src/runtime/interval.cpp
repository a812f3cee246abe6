#include "runtime/interval.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qm {

Interval::Interval(Clock::duration period, MissedTicks rule, Clock::time_point first_tick)
    : period_(std::max(period, Clock::duration(1))), rule_(rule), next_(first_tick) {}

bool Interval::poll(Clock::time_point now) {
    if (now < next_) return false;
    const Clock::time_point due = next_;
    next_ = due + period_;
    if (rule_ == MissedTicks::Skip && next_ <= now) {
        // The next tick of the original schedule that lies after now.
        next_ = now + period_ - (now - due) % period_;
    }
    return true;
}

asio::awaitable<void> wait_tick(Interval& interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor, interval.deadline());
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    while (!interval.poll(Interval::Clock::now())) {
        timer.expires_at(interval.deadline());
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

}  // namespace qm
