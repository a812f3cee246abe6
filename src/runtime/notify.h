#pragma once
// A one-permit wake-up, safe to raise from any thread.
//
// notify_one() wakes the first waiting operation; when nothing waits it stores one permit
// (never more than one), which the next wait or try_acquire() consumes. The session loop uses
// one Notify as its wake-up: every source it scans raises it, and the loop waits on it (or on
// its earliest deadline) only when no source is ready. The stop and pointer signals of a
// connection are Notify objects too.
//
// Copies share the same permit and waiters.

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/pending_op.h"

namespace qm {

enum class WakeReason {
    Notified,   // a permit was taken
    TimedOut,   // the deadline passed first
    Cancelled,  // the operation was cancelled through its slot
};

namespace runtime_detail {

class NotifyState final : public WaitQueueOwner {
public:
    using Waiter = std::shared_ptr<TypedOp<WakeReason>>;

    void forget(PendingOp* op) override {
        std::lock_guard lock(mutex);
        std::erase_if(waiters, [op](const Waiter& w) { return w.get() == op; });
    }

    // Called with the lock held: hands the permit to the first live waiter, or stores it.
    void notify_locked() {
        while (!waiters.empty()) {
            Waiter w = std::move(waiters.front());
            waiters.pop_front();
            if (w->claim()) {
                w->complete(WakeReason::Notified);
                return;
            }
        }
        permit = true;
    }

    std::mutex mutex;
    bool permit = false;
    std::deque<Waiter> waiters;
};

class NotifyWaitBase : public TypedOp<WakeReason> {
public:
    WakeReason cancelled_result() override { return WakeReason::Cancelled; }
};

class NotifyWaitUntilBase : public TypedOp<WakeReason> {
public:
    WakeReason cancelled_result() override { return WakeReason::Cancelled; }
    void before_handler() override { timer.reset(); }
    void release_on_abandon() noexcept override { timer.reset(); }

    std::optional<asio::steady_timer> timer;
};

}  // namespace runtime_detail

class Notify {
public:
    using Clock = std::chrono::steady_clock;

    Notify() : state_(std::make_shared<runtime_detail::NotifyState>()) {}

    // Wakes the first waiter, or stores one permit when none waits. Any thread.
    void notify_one() const {
        std::lock_guard lock(state_->mutex);
        state_->notify_locked();
    }

    // Consumes the stored permit without waiting; false when there is none. Any thread.
    bool try_acquire() const {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->permit, false);
    }

    // Completes with Notified once a permit is taken (at once when one is stored), or with
    // Cancelled when the operation's cancellation slot fires first. Signature void(WakeReason).
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = Token{}) const {
        return asio::async_initiate<Token, void(WakeReason)>(
            [state = state_](auto handler) { start_wait(state, std::move(handler)); }, token);
    }

    // As async_wait, but completes with TimedOut once the deadline is reached. The handler's
    // executor must belong to an io_context, and the wait must be started on its thread.
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_until(Clock::time_point deadline, Token&& token = Token{}) const {
        return asio::async_initiate<Token, void(WakeReason)>(
            [state = state_, deadline](auto handler) {
                start_wait_until(state, deadline, std::move(handler));
            },
            token);
    }

    // True when both handles share one permit.
    bool operator==(const Notify& other) const { return state_ == other.state_; }

private:
    using State = runtime_detail::NotifyState;

    template <class Handler>
    static void start_wait(const std::shared_ptr<State>& state, Handler handler) {
        auto op = runtime_detail::make_op<runtime_detail::NotifyWaitBase>(std::move(handler));
        op->set_owner(state);
        if (!op->arm()) return;
        std::lock_guard lock(state->mutex);
        if (op->claimed()) return;
        if (std::exchange(state->permit, false)) {
            op->claim();
            op->complete(WakeReason::Notified);
            return;
        }
        state->waiters.push_back(op);
    }

    template <class Handler>
    static void start_wait_until(const std::shared_ptr<State>& state, Clock::time_point deadline,
                                 Handler handler) {
        auto op = runtime_detail::make_op<runtime_detail::NotifyWaitUntilBase>(std::move(handler));
        op->set_owner(state);
        if (!op->arm()) return;
        const bool expired = deadline <= Clock::now();
        if (!expired) {
            // Started before the operation is visible to other threads; only this thread (the
            // executor's) touches the timer.
            op->timer.emplace(op->executor(), deadline);
            op->timer->async_wait(
                [weak = std::weak_ptr<runtime_detail::PendingOp>(op)](std::error_code ec) {
                    if (ec) return;
                    auto p = weak.lock();
                    if (!p || !p->claim()) return;
                    p->forget_in_owner();
                    static_cast<runtime_detail::TypedOp<WakeReason>*>(p.get())->complete(
                        WakeReason::TimedOut);
                });
        }
        std::lock_guard lock(state->mutex);
        if (op->claimed()) return;
        if (std::exchange(state->permit, false)) {
            op->claim();
            op->complete(WakeReason::Notified);
            return;
        }
        if (expired) {
            op->claim();
            op->complete(WakeReason::TimedOut);
            return;
        }
        state->waiters.push_back(op);
    }

    std::shared_ptr<State> state_;
};

}  // namespace qm
