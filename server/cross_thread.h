#pragma once
// The server runs one QUIC endpoint per thread, and a host and its viewer may be served by two
// of them. Every QUIC object belongs to the thread of its connection: what one side does to the
// other goes to that thread, with these helpers.

#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::server {

// Runs a on ex and resumes the caller on its own executor once a completed; on the caller's own
// executor it simply awaits a. Cancelling the caller cancels a, on ex.
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor ex, asio::awaitable<T> a) {
    if (ex == co_await asio::this_coro::executor) co_return co_await std::move(a);
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected())
        slot.assign([signal, ex](asio::cancellation_type type) {
            asio::post(ex, [signal, type] { signal->emit(type); });
        });
    struct Clear {
        asio::cancellation_slot slot;
        ~Clear() {
            if (slot.is_connected()) slot.clear();
        }
    } clear{slot};
    co_return co_await asio::co_spawn(
        ex, std::move(a), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

// Runs f now when here is there, else posts it to there.
template <class F>
void run_there(const asio::any_io_executor& here, const asio::any_io_executor& there, F f) {
    if (here == there)
        f();
    else
        asio::post(there, std::move(f));
}

// A shared object that holds QUIC handles of one thread: whichever thread lets go of it last,
// it is destroyed on its own thread.
template <class T, class... Args>
std::shared_ptr<T> make_owned_by(asio::any_io_executor ex, Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [ex](T* p) {
        asio::post(ex, [owned = std::unique_ptr<T>(p)]() mutable { owned.reset(); });
    });
}

}  // namespace qm::server
