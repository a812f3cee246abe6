#pragma once
// A latest-value watch: one sender stores values, each receiver sees the newest one and can
// tell whether it changed since it last looked. Intermediate values may be skipped; the newest
// one is never missed. Safe to use from any thread.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/notify.h"
#include "runtime/pending_op.h"

namespace qm {

enum class WatchError {
    Closed,     // the sender is gone and nothing new was stored
    Cancelled,  // the wait was cancelled
};

template <class T>
using WatchResult = std::expected<T, WatchError>;

namespace runtime_detail {

template <class T>
class WatchWaitBase : public TypedOp<WatchResult<T>> {
public:
    WatchResult<T> cancelled_result() override { return std::unexpected(WatchError::Cancelled); }
};

template <class T>
class WatchState final : public WaitQueueOwner {
public:
    struct ReceiverRecord {
        std::uint64_t seen = 0;
        std::optional<Notify> wake;
    };
    struct Waiter {
        std::shared_ptr<TypedOp<WatchResult<T>>> op;
        std::uint64_t receiver;
    };

    explicit WatchState(T initial) : value(std::move(initial)) {}

    void forget(PendingOp* op) override {
        std::lock_guard lock(mutex);
        std::erase_if(waiters, [op](const Waiter& w) { return w.op.get() == op; });
    }

    // With the lock held: finishes every waiter and raises every wake.
    void publish_locked() {
        auto taken = std::move(waiters);
        waiters.clear();
        for (auto& w : taken) {
            if (!w.op->claim()) continue;
            auto it = receivers.find(w.receiver);
            if (sender_alive || (it != receivers.end() && it->second.seen != version)) {
                if (it != receivers.end()) it->second.seen = version;
                w.op->complete(WatchResult<T>(value));
            } else {
                w.op->complete(std::unexpected(WatchError::Closed));
            }
        }
        for (auto& [id, r] : receivers) {
            if (r.wake) r.wake->notify_one();
        }
    }

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::uint64_t next_receiver = 1;
    std::unordered_map<std::uint64_t, ReceiverRecord> receivers;
    std::deque<Waiter> waiters;
};

}  // namespace runtime_detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Stores v as the newest value and wakes every receiver.
    void send(T v) const {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(v);
        ++state_->version;
        state_->publish_locked();
    }

    // A further receiver that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    explicit WatchSender(std::shared_ptr<runtime_detail::WatchState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->publish_locked();
    }

    std::shared_ptr<runtime_detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver&) = delete;
    WatchReceiver& operator=(const WatchReceiver&) = delete;
    WatchReceiver(WatchReceiver&& other) noexcept
        : state_(std::move(other.state_)), id_(other.id_) {}
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            id_ = other.id_;
        }
        return *this;
    }
    ~WatchReceiver() { release(); }

    // True when a value was stored since this receiver last took one. Never waits.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers[id_].seen != state_->version;
    }

    // A copy of the newest value; marks it as seen.
    T borrow_and_update() const {
        std::lock_guard lock(state_->mutex);
        state_->receivers[id_].seen = state_->version;
        return state_->value;
    }

    // A copy of the newest value, leaving it unseen.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // True once the sender is gone.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->sender_alive;
    }

    // Completes with the newest value (marked as seen) once one was stored since this receiver
    // last took one (at once when that is already so), with Closed when the sender goes first,
    // or with Cancelled. Signature void(WatchResult<T>).
    template <class Token = asio::use_awaitable_t<>>
    auto async_changed(Token&& token = Token{}) const {
        return asio::async_initiate<Token, void(WatchResult<T>)>(
            [state = state_, id = id_](auto handler) { start(state, id, std::move(handler)); },
            token);
    }

    // Makes every stored value (and the sender going away) raise wake.
    void set_wake(Notify wake) const {
        std::lock_guard lock(state_->mutex);
        auto& r = state_->receivers[id_];
        r.wake = std::move(wake);
        if (r.seen != state_->version || !state_->sender_alive) r.wake->notify_one();
    }

private:
    using State = runtime_detail::WatchState<T>;
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    explicit WatchReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        id_ = state_->next_receiver++;
        state_->receivers[id_].seen = state_->version;
    }

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receivers.erase(id_);
    }

    template <class Handler>
    static void start(const std::shared_ptr<State>& state, std::uint64_t id, Handler handler) {
        auto op = runtime_detail::make_op<runtime_detail::WatchWaitBase<T>>(std::move(handler));
        op->set_owner(state);
        if (!op->arm()) return;
        std::lock_guard lock(state->mutex);
        if (op->claimed()) return;
        auto& r = state->receivers[id];
        if (r.seen != state->version) {
            r.seen = state->version;
            op->claim();
            op->complete(WatchResult<T>(state->value));
            return;
        }
        if (!state->sender_alive) {
            op->claim();
            op->complete(std::unexpected(WatchError::Closed));
            return;
        }
        state->waiters.push_back({op, id});
    }

    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
};

// A watch holding initial; receivers start with it seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<runtime_detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> rx(state);
    return {WatchSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace qm
