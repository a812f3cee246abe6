#pragma once
// Tasks and blocking jobs whose results the session loop collects without waiting.
//
// A TaskSlot holds the one result of a task or job once it ends; the loop tests it with
// ready()/try_take() during its scan, and the slot raises the loop's wake-up when the result
// arrives. spawn() starts a coroutine task on an executor and returns a TaskHandle, which
// aborts the task when dropped (abort-on-drop) unless it is detached. spawn_blocking() runs a
// function on the blocking pool; its result comes back into a slot the same way. Waiting for a
// result can be cancelled on the waiting side; the job itself runs on and its result is then
// discarded.

#include <atomic>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking_pool.h"
#include "runtime/notify.h"
#include "runtime/pending_op.h"
#include "runtime/runtime.h"

namespace qm {

enum class TaskErrorKind {
    Aborted,        // the task was aborted (or its runtime went away) before it ended
    Panicked,       // the task or job ended by an exception
    WaitCancelled,  // only this wait was cancelled; the task runs on
    AlreadyTaken,   // the result was taken before
};

struct TaskError {
    TaskErrorKind kind = TaskErrorKind::Aborted;
    std::string text;
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

namespace runtime_detail {

template <class T>
class SlotWaitBase : public TypedOp<TaskResult<T>> {
public:
    TaskResult<T> cancelled_result() override {
        return std::unexpected(TaskError{TaskErrorKind::WaitCancelled, "wait cancelled"});
    }
};

template <class T>
class TaskSlotState final : public WaitQueueOwner {
public:
    using Waiter = std::shared_ptr<TypedOp<TaskResult<T>>>;

    void forget(PendingOp* op) override {
        std::lock_guard lock(mutex);
        std::erase_if(waiters, [op](const Waiter& w) { return w.get() == op; });
    }

    // Stores the result once (later calls are ignored): hands it to the first waiter or keeps
    // it, and raises the wake-up. Any thread.
    void set(TaskResult<T> r) {
        std::optional<TaskResult<T>> ignored;  // destroyed after the lock is released
        std::lock_guard lock(mutex);
        if (finished) {
            ignored.emplace(std::move(r));
            return;
        }
        finished = true;
        while (!waiters.empty()) {
            Waiter w = std::move(waiters.front());
            waiters.pop_front();
            if (w->claim()) {
                taken = true;
                w->complete(std::move(r));
                if (wake) wake->notify_one();
                return;
            }
        }
        result.emplace(std::move(r));
        if (wake) wake->notify_one();
    }

    std::mutex mutex;
    bool finished = false;
    bool taken = false;
    std::optional<TaskResult<T>> result;
    std::deque<Waiter> waiters;
    std::optional<Notify> wake;
    std::atomic<bool> abort_requested{false};
};

template <class T, class F>
TaskResult<T> run_catching(F& fn) {
    try {
        if constexpr (std::is_void_v<T>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (const std::exception& e) {
        return std::unexpected(TaskError{TaskErrorKind::Panicked, e.what()});
    } catch (...) {
        return std::unexpected(TaskError{TaskErrorKind::Panicked, "unknown exception"});
    }
}

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<TaskSlotState<T>> slot) {
    // Also runs when the frame is destroyed without finishing (its runtime went away).
    struct EndGuard {
        std::shared_ptr<TaskSlotState<T>> slot;
        ~EndGuard() { slot->set(std::unexpected(TaskError{TaskErrorKind::Aborted, "aborted"})); }
    } end{slot};
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            slot->set({});
        } else {
            slot->set(co_await std::move(task));
        }
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted && slot->abort_requested.load()) {
            slot->set(std::unexpected(TaskError{TaskErrorKind::Aborted, "aborted"}));
        } else {
            slot->set(std::unexpected(TaskError{TaskErrorKind::Panicked, e.what()}));
        }
    } catch (const std::exception& e) {
        slot->set(std::unexpected(TaskError{TaskErrorKind::Panicked, e.what()}));
    } catch (...) {
        slot->set(std::unexpected(TaskError{TaskErrorKind::Panicked, "unknown exception"}));
    }
}

}  // namespace runtime_detail

// The one result of a task or blocking job. Copies share the result.
template <class T>
class TaskSlot {
public:
    TaskSlot() = default;
    explicit TaskSlot(std::shared_ptr<runtime_detail::TaskSlotState<T>> s) : state_(std::move(s)) {}

    // True when the result is there and not yet taken. Never waits.
    bool ready() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    // True once the task or job has ended (whether or not its result was taken).
    bool finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // Takes the result when it is there; nothing otherwise. Never waits.
    std::optional<TaskResult<T>> try_take() const {
        if (!state_) return std::nullopt;
        std::optional<TaskResult<T>> r;
        std::lock_guard lock(state_->mutex);
        if (state_->result) {
            r.swap(state_->result);
            state_->taken = true;
        }
        return r;
    }

    // Makes the arrival of the result raise wake (at once when it is already there).
    void set_wake(Notify wake) const {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->wake = std::move(wake);
        if (state_->result) state_->wake->notify_one();
    }

    // Completes with the result (taking it) once it is there, or with WaitCancelled when the
    // wait is cancelled first. Signature void(TaskResult<T>).
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = Token{}) const {
        return asio::async_initiate<Token, void(TaskResult<T>)>(
            [state = state_](auto handler) { start(state, std::move(handler)); }, token);
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    using State = runtime_detail::TaskSlotState<T>;

    template <class Handler>
    static void start(const std::shared_ptr<State>& state, Handler handler) {
        auto op = runtime_detail::make_op<runtime_detail::SlotWaitBase<T>>(std::move(handler));
        if (!state) {
            op->claim();
            op->complete(std::unexpected(TaskError{TaskErrorKind::AlreadyTaken, "no task"}));
            return;
        }
        op->set_owner(state);
        if (!op->arm()) return;
        std::lock_guard lock(state->mutex);
        if (op->claimed()) return;
        if (state->result) {
            op->claim();
            state->taken = true;
            TaskResult<T> r = std::move(*state->result);
            state->result.reset();
            op->complete(std::move(r));
            return;
        }
        if (state->taken) {
            op->claim();
            op->complete(std::unexpected(TaskError{TaskErrorKind::AlreadyTaken, "taken"}));
            return;
        }
        state->waiters.push_back(op);
    }

    std::shared_ptr<State> state_;
};

// Blocking jobs are not aborted when their handle goes: the result is then discarded.
template <class T>
using JobHandle = TaskSlot<T>;

// Emits a terminal cancellation into what it is bound to when dropped (or on abort()), unless
// that has completed. Use it from the thread of the bound operation's executor.
class AbortOnDrop {
public:
    AbortOnDrop() : shared_(std::make_shared<Shared>()) {}
    AbortOnDrop(const AbortOnDrop&) = delete;
    AbortOnDrop& operator=(const AbortOnDrop&) = delete;
    AbortOnDrop(AbortOnDrop&&) noexcept = default;
    AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
        if (this != &other) {
            abort();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~AbortOnDrop() { abort(); }

    // Wraps handler so that this guard's signal is its cancellation slot; the wrapper keeps
    // the signal alive and marks the guard done when it is called or destroyed.
    template <class Handler>
    auto bind(Handler handler) {
        return Bound<Handler>{shared_, std::move(handler)};
    }

    void abort() {
        if (!shared_ || shared_->done.load()) return;
        shared_->done.store(true);
        shared_->signal.emit(asio::cancellation_type::terminal);
    }

    // Leaves the bound operation running when the guard goes.
    void release() { shared_.reset(); }

private:
    struct Shared {
        asio::cancellation_signal signal;
        std::atomic<bool> done{false};
    };

    template <class Handler>
    struct Bound {
        using cancellation_slot_type = asio::cancellation_slot;

        Bound(std::shared_ptr<Shared> s, Handler h) : shared(std::move(s)), handler(std::move(h)) {}
        Bound(Bound&&) noexcept = default;
        Bound& operator=(Bound&&) = delete;
        ~Bound() {
            if (shared) shared->done.store(true);
        }

        cancellation_slot_type get_cancellation_slot() const noexcept {
            return shared->signal.slot();
        }

        template <class... Args>
        void operator()(Args&&... args) {
            auto keep = std::move(shared);
            keep->done.store(true);
            std::move(handler)(std::forward<Args>(args)...);
        }

        std::shared_ptr<Shared> shared;
        Handler handler;
    };

    std::shared_ptr<Shared> shared_;
};

// A running task: its result slot plus an abort-on-drop guard.
template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(std::shared_ptr<runtime_detail::TaskSlotState<T>> state, AbortOnDrop guard)
        : slot_(state), guard_(std::move(guard)), state_(std::move(state)) {}
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        if (this != &other) {
            abort();
            slot_ = std::move(other.slot_);
            guard_ = std::move(other.guard_);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~TaskHandle() { abort(); }

    // Asks the task to stop at its current wait; its slot then gets Aborted (or whatever the
    // task returns when it handles the cancellation). Loop thread only.
    void abort() {
        if (!state_) return;
        state_->abort_requested.store(true);
        if (!slot_.finished()) guard_.abort();
    }

    // Lets the task run on after the handle is dropped.
    void detach() {
        guard_.release();
        state_.reset();
    }

    const TaskSlot<T>& slot() const { return slot_; }
    bool ready() const { return slot_.ready(); }
    bool finished() const { return slot_.finished(); }
    std::optional<TaskResult<T>> try_take() const { return slot_.try_take(); }
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = Token{}) const {
        return slot_.async_wait(std::forward<Token>(token));
    }
    explicit operator bool() const { return static_cast<bool>(slot_); }

private:
    TaskSlot<T> slot_;
    AbortOnDrop guard_;
    std::shared_ptr<runtime_detail::TaskSlotState<T>> state_;
};

// Starts task on ex. The handle's slot gets the task's value, Panicked for an exception, or
// Aborted when the task was aborted or its runtime went away; the slot raises wake on arrival.
template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task,
                    std::optional<Notify> wake = std::nullopt) {
    auto state = std::make_shared<runtime_detail::TaskSlotState<T>>();
    if (wake) state->wake = std::move(*wake);
    AbortOnDrop guard;
    asio::co_spawn(ex, runtime_detail::run_task<T>(std::move(task), state),
                   guard.bind([](std::exception_ptr) {}));
    return TaskHandle<T>(std::move(state), std::move(guard));
}

// Runs fn on pool. The slot gets fn's value, Panicked for an exception, or Aborted when the
// pool no longer takes jobs; it raises wake on arrival.
template <class F>
auto spawn_blocking(BlockingPool& pool, F fn, std::optional<Notify> wake = std::nullopt)
    -> JobHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<runtime_detail::TaskSlotState<R>>();
    if (wake) state->wake = std::move(*wake);
    const bool queued = pool.post(
        [state, fn = std::move(fn)]() mutable { state->set(runtime_detail::run_catching<R>(fn)); });
    if (!queued) {
        state->set(std::unexpected(TaskError{TaskErrorKind::Aborted, "blocking pool is closed"}));
    }
    return JobHandle<R>(state);
}

// As above, on the blocking pool of the runtime that ex belongs to.
template <class F>
auto spawn_blocking(const asio::any_io_executor& ex, F fn,
                    std::optional<Notify> wake = std::nullopt)
    -> JobHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (BlockingPool* pool = blocking_pool_of(ex))
        return spawn_blocking(*pool, std::move(fn), std::move(wake));
    auto state = std::make_shared<runtime_detail::TaskSlotState<R>>();
    if (wake) state->wake = std::move(*wake);
    state->set(std::unexpected(TaskError{TaskErrorKind::Aborted, "no blocking pool"}));
    return JobHandle<R>(state);
}

}  // namespace qm
