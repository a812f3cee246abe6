#pragma once
// Runs one whole operation against a time limit: whichever ends first wins and the other is
// cancelled and has unwound before the result is returned. Cancelling the caller cancels both.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"
#include "quic/errors.h"

namespace qm {

namespace tunnel_detail {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<Result<T>> op, std::optional<Result<T>>& out) {
    out.emplace(co_await std::move(op));
}

}  // namespace tunnel_detail

// The result of op, or an error of timeout_kind and timeout_text when limit passes first;
// cancelled_error() when the caller was cancelled before op ended. (The error is given as plain
// values: g++ 12 miscompiles braced temporaries such as Error{...} inside a co_await
// expression.)
template <class T>
asio::awaitable<Result<T>> race_time_limit(asio::awaitable<Result<T>> op,
                                           std::chrono::steady_clock::duration limit,
                                           ErrorKind timeout_kind, std::string_view timeout_text) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(limit);
    std::optional<Result<T>> out;
    auto [order, thrown, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, tunnel_detail::store_result<T>(std::move(op), out),
                           asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)thrown;
    if (order[0] == 1 && !timer_ec) co_return fail(timeout_kind, std::string(timeout_text));
    if (out) co_return std::move(*out);
    co_return fail(cancelled_error());
}

}  // namespace qm
