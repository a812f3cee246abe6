#pragma once
// Bounds one operation on a socket with a deadline. When the time is up the expiry action runs
// (it closes the socket, or cancels an acceptor), which makes the pending and every later
// operation on it fail at once, so the bounded operation cannot hang on a silent peer; the
// result is then a TimedOut error. Used inside this module only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/error.h"

namespace qm::direct_detail {

inline constexpr std::string_view deadline_text = "deadline has elapsed";

template <class T>
asio::awaitable<Result<T>> within(std::chrono::steady_clock::duration limit,
                                  std::function<void()> on_expiry, asio::awaitable<Result<T>> op) {
    struct State {
        std::function<void()> on_expiry;
        bool active = true;
        bool fired = false;
    };
    auto state = std::make_shared<State>(State{std::move(on_expiry)});
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([state](const std::error_code& ec) {
        // Also reached after the operation ended when the expiry was already queued.
        if (ec || !state->active) return;
        state->fired = true;
        state->on_expiry();
    });
    Result<T> result = co_await std::move(op);
    state->active = false;
    timer.cancel();
    if (state->fired && !result) co_return fail(ErrorKind::TimedOut, std::string(deadline_text));
    co_return result;
}

}  // namespace qm::direct_detail
