#pragma once
// A first-in first-out channel between tasks and threads: bounded or unbounded, any number of
// senders, one receiver.
//
// Every end may be used from any thread. Asynchronous operations complete on their handler's
// executor (posted, never inline); the blocking forms are for threads that are not running an
// io_context (the blocking pool, the window). Values are never lost: a send either puts its
// value into the channel or gives it back, and a cancelled receive leaves the channel as it was.
//
// Closing: close() on either end, dropping the receiver, or dropping the last sender. A closed
// channel refuses sends at once and wakes every waiter on both sides (waiting sends get their
// values back); values already queued can still be received, after which receives report
// Closed. Dropping the receiver also discards the queued values.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/notify.h"
#include "runtime/pending_op.h"

namespace qm {

enum class ReceiveError {
    Empty,      // nothing queued yet (try_receive only)
    Closed,     // closed and drained
    Cancelled,  // the asynchronous receive was cancelled
    TimedOut,   // the blocking receive reached its deadline
};

enum class SendError {
    Full,       // no room (try_send only)
    Closed,     // the channel is closed
    Cancelled,  // the asynchronous send was cancelled
};

template <class T>
struct SendFailure {
    SendError error;
    T value;  // the value that was not sent
};

template <class T>
using ReceiveResult = std::expected<T, ReceiveError>;

template <class T>
using SendResult = std::expected<void, SendFailure<T>>;

inline constexpr std::size_t unbounded_capacity = std::numeric_limits<std::size_t>::max();

namespace runtime_detail {

template <class T>
class RecvWaiter {
public:
    virtual ~RecvWaiter() = default;
    virtual bool try_claim() = 0;
    virtual bool is_claimed() const = 0;
    // After a successful claim, with the channel's lock held.
    virtual void deliver(ReceiveResult<T> r) = 0;
};

template <class T>
class SendWaiter {
public:
    virtual ~SendWaiter() = default;
    virtual bool try_claim() = 0;
    virtual bool is_claimed() const = 0;
    virtual T& value() = 0;
    // After a successful claim, with the channel's lock held.
    virtual void deliver(SendResult<T> r) = 0;
};

template <class T>
class AsyncRecvBase : public TypedOp<ReceiveResult<T>>, public RecvWaiter<T> {
public:
    ReceiveResult<T> cancelled_result() override {
        return std::unexpected(ReceiveError::Cancelled);
    }
    bool try_claim() override { return this->claim(); }
    bool is_claimed() const override { return this->claimed(); }
    void deliver(ReceiveResult<T> r) override { this->complete(std::move(r)); }
};

template <class T>
class AsyncSendBase : public TypedOp<SendResult<T>>, public SendWaiter<T> {
public:
    explicit AsyncSendBase(T v) : value_(std::move(v)) {}
    SendResult<T> cancelled_result() override {
        return std::unexpected(SendFailure<T>{SendError::Cancelled, std::move(*value_)});
    }
    void release_on_abandon() noexcept override { value_.reset(); }
    bool try_claim() override { return this->claim(); }
    bool is_claimed() const override { return this->claimed(); }
    T& value() override { return *value_; }
    void deliver(SendResult<T> r) override { this->complete(std::move(r)); }

private:
    std::optional<T> value_;
};

// A thread blocked in receive_blocking(); everything it touches is guarded by the channel lock.
template <class T>
class BlockingRecv final : public RecvWaiter<T> {
public:
    bool try_claim() override { return !std::exchange(claimed_, true); }
    bool is_claimed() const override { return claimed_; }
    void deliver(ReceiveResult<T> r) override {
        result.emplace(std::move(r));
        ready.notify_one();
    }
    std::optional<ReceiveResult<T>> result;
    std::condition_variable ready;

private:
    bool claimed_ = false;
};

template <class T>
class BlockingSend final : public SendWaiter<T> {
public:
    explicit BlockingSend(T v) : value_(std::move(v)) {}
    bool try_claim() override { return !std::exchange(claimed_, true); }
    bool is_claimed() const override { return claimed_; }
    T& value() override { return *value_; }
    void deliver(SendResult<T> r) override {
        result.emplace(std::move(r));
        ready.notify_one();
    }
    std::optional<SendResult<T>> result;
    std::condition_variable ready;

private:
    std::optional<T> value_;
    bool claimed_ = false;
};

template <class T>
class ChannelState final : public WaitQueueOwner {
public:
    template <class W>
    struct Entry {
        std::shared_ptr<W> waiter;
        const void* id;
    };

    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    void forget(PendingOp* op) override {
        std::lock_guard lock(mutex);
        const void* id = op;
        std::erase_if(receivers, [id](const auto& e) { return e.id == id; });
        std::erase_if(senders_waiting, [id](const auto& e) { return e.id == id; });
    }

    // The helpers below run with the lock held.

    void wake_locked() {
        if (wake) wake->notify_one();
    }

    // Hands v to the first live receive waiter; false (v untouched) when none waits.
    bool deliver_to_receiver(T& v) {
        while (!receivers.empty()) {
            auto e = std::move(receivers.front());
            receivers.pop_front();
            if (e.waiter->try_claim()) {
                e.waiter->deliver(ReceiveResult<T>(std::move(v)));
                return true;
            }
        }
        return false;
    }

    void prune_senders() {
        while (!senders_waiting.empty() && senders_waiting.front().waiter->is_claimed()) {
            senders_waiting.pop_front();
        }
    }

    // True when a send may put its value in now without overtaking a waiting send.
    bool has_room() {
        prune_senders();
        return senders_waiting.empty() && buffer.size() < capacity;
    }

    // Moves the values of waiting sends into the room that a receive made.
    void refill() {
        bool added = false;
        while (buffer.size() < capacity && !senders_waiting.empty()) {
            auto e = std::move(senders_waiting.front());
            senders_waiting.pop_front();
            if (!e.waiter->try_claim()) continue;
            buffer.push_back(std::move(e.waiter->value()));
            e.waiter->deliver(SendResult<T>());
            added = true;
        }
        if (added) wake_locked();
    }

    // Takes the oldest queued value, or nothing when the buffer is empty.
    std::optional<T> pop_locked() {
        if (buffer.empty()) return std::nullopt;
        std::optional<T> v(std::move(buffer.front()));
        buffer.pop_front();
        refill();
        return v;
    }

    void close_locked() {
        if (closed) return;
        closed = true;
        while (!receivers.empty()) {
            auto e = std::move(receivers.front());
            receivers.pop_front();
            if (e.waiter->try_claim()) e.waiter->deliver(std::unexpected(ReceiveError::Closed));
        }
        while (!senders_waiting.empty()) {
            auto e = std::move(senders_waiting.front());
            senders_waiting.pop_front();
            if (e.waiter->try_claim()) {
                e.waiter->deliver(std::unexpected(
                    SendFailure<T>{SendError::Closed, std::move(e.waiter->value())}));
            }
        }
        wake_locked();
    }

    std::mutex mutex;
    std::deque<T> buffer;
    const std::size_t capacity;
    bool closed = false;
    std::size_t sender_count = 0;
    std::deque<Entry<RecvWaiter<T>>> receivers;
    std::deque<Entry<SendWaiter<T>>> senders_waiting;
    std::optional<Notify> wake;
};

}  // namespace runtime_detail

template <class T>
class Receiver;

// A sending end. Copies are further senders; the channel closes when the last one is dropped.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { add_ref(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Puts v into the channel at once, or gives it back: Full when there is no room (or earlier
    // sends still wait for room), Closed when the channel is closed.
    SendResult<T> try_send(T v) const {
        if (!state_) return std::unexpected(SendFailure<T>{SendError::Closed, std::move(v)});
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return std::unexpected(SendFailure<T>{SendError::Closed, std::move(v)});
        }
        if (state_->deliver_to_receiver(v)) return {};
        if (!state_->has_room()) {
            return std::unexpected(SendFailure<T>{SendError::Full, std::move(v)});
        }
        state_->buffer.push_back(std::move(v));
        state_->wake_locked();
        return {};
    }

    // Completes once v is in the channel (waiting for room, after the sends that already wait),
    // or gives v back when the channel closes or the operation is cancelled first.
    // Signature void(SendResult<T>).
    template <class Token = asio::use_awaitable_t<>>
    auto async_send(T v, Token&& token = Token{}) const {
        return asio::async_initiate<Token, void(SendResult<T>)>(
            [state = state_](auto handler, T value) {
                start_send(state, std::move(handler), std::move(value));
            },
            token, std::move(v));
    }

    // Blocks the calling thread until v is in the channel or the channel closes. Never call it
    // on a thread that runs an io_context whose tasks must drain this channel.
    SendResult<T> send_blocking(T v) const {
        if (!state_) return std::unexpected(SendFailure<T>{SendError::Closed, std::move(v)});
        std::unique_lock lock(state_->mutex);
        if (state_->closed) {
            return std::unexpected(SendFailure<T>{SendError::Closed, std::move(v)});
        }
        if (state_->deliver_to_receiver(v)) return {};
        if (state_->has_room()) {
            state_->buffer.push_back(std::move(v));
            state_->wake_locked();
            return {};
        }
        auto w = std::make_shared<runtime_detail::BlockingSend<T>>(std::move(v));
        state_->senders_waiting.push_back({w, w.get()});
        w->ready.wait(lock, [&] { return w->result.has_value(); });
        return std::move(*w->result);
    }

    // Closes the channel for everyone (see the top of this file).
    void close() const {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->close_locked();
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    using State = runtime_detail::ChannelState<T>;
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add_ref(); }

    void add_ref() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->sender_count;
    }
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->sender_count == 0) state_->close_locked();
        }
        state_.reset();
    }

    template <class Handler>
    static void start_send(const std::shared_ptr<State>& state, Handler handler, T v) {
        using Base = runtime_detail::AsyncSendBase<T>;
        auto op = runtime_detail::make_op<Base>(std::move(handler), std::move(v));
        if (!state) {
            op->claim();
            op->complete(
                std::unexpected(SendFailure<T>{SendError::Closed, std::move(op->value())}));
            return;
        }
        op->set_owner(state);
        if (!op->arm()) return;
        std::lock_guard lock(state->mutex);
        if (op->claimed()) return;
        if (state->closed) {
            op->claim();
            op->complete(
                std::unexpected(SendFailure<T>{SendError::Closed, std::move(op->value())}));
            return;
        }
        if (state->deliver_to_receiver(op->value())) {
            op->claim();
            op->complete(SendResult<T>());
            return;
        }
        if (state->has_room()) {
            state->buffer.push_back(std::move(op->value()));
            state->wake_locked();
            op->claim();
            op->complete(SendResult<T>());
            return;
        }
        state->senders_waiting.push_back({op, static_cast<runtime_detail::PendingOp*>(op.get())});
    }

    std::shared_ptr<State> state_;
};

// The receiving end: one per channel, movable, not copyable.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The oldest queued value at once, or Empty (open, nothing queued) or Closed (closed and
    // drained). Never waits.
    ReceiveResult<T> try_receive() const {
        if (!state_) return std::unexpected(ReceiveError::Closed);
        std::lock_guard lock(state_->mutex);
        if (auto v = state_->pop_locked()) return std::move(*v);
        return std::unexpected(state_->closed ? ReceiveError::Closed : ReceiveError::Empty);
    }

    // Completes with the oldest value once there is one, with Closed once the channel is closed
    // and drained, or with Cancelled (nothing taken) when cancelled first.
    // Signature void(ReceiveResult<T>).
    template <class Token = asio::use_awaitable_t<>>
    auto async_receive(Token&& token = Token{}) const {
        return asio::async_initiate<Token, void(ReceiveResult<T>)>(
            [state = state_](auto handler) { start_receive(state, std::move(handler)); }, token);
    }

    // Blocks the calling thread until a value arrives, the channel is closed and drained
    // (Closed), or the deadline passes (TimedOut).
    ReceiveResult<T> receive_blocking_until(std::chrono::steady_clock::time_point deadline) const {
        return receive_blocking_impl(deadline);
    }
    ReceiveResult<T> receive_blocking() const { return receive_blocking_impl(std::nullopt); }

    // Makes every arrival of a value and the closing of the channel raise wake (at once when a
    // value is already queued or the channel is closed). Replaces an earlier wake.
    void set_wake(Notify wake) const {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->wake = std::move(wake);
        if (!state_->buffer.empty() || state_->closed) state_->wake_locked();
    }

    // Closes the channel; queued values stay receivable.
    void close() const {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->close_locked();
    }

    // Number of queued values.
    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    using State = runtime_detail::ChannelState<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->close_locked();
            dropped.swap(state_->buffer);
        }
        state_.reset();
    }

    ReceiveResult<T> receive_blocking_impl(
        std::optional<std::chrono::steady_clock::time_point> deadline) const {
        if (!state_) return std::unexpected(ReceiveError::Closed);
        std::unique_lock lock(state_->mutex);
        if (auto v = state_->pop_locked()) return std::move(*v);
        if (state_->closed) return std::unexpected(ReceiveError::Closed);
        auto w = std::make_shared<runtime_detail::BlockingRecv<T>>();
        state_->receivers.push_back({w, w.get()});
        while (!w->result) {
            if (!deadline) {
                w->ready.wait(lock);
                continue;
            }
            if (w->ready.wait_until(lock, *deadline) == std::cv_status::timeout && !w->result &&
                w->try_claim()) {
                const void* id = w.get();
                std::erase_if(state_->receivers, [id](const auto& e) { return e.id == id; });
                return std::unexpected(ReceiveError::TimedOut);
            }
        }
        return std::move(*w->result);
    }

    template <class Handler>
    static void start_receive(const std::shared_ptr<State>& state, Handler handler) {
        using Base = runtime_detail::AsyncRecvBase<T>;
        auto op = runtime_detail::make_op<Base>(std::move(handler));
        if (!state) {
            op->claim();
            op->complete(std::unexpected(ReceiveError::Closed));
            return;
        }
        op->set_owner(state);
        if (!op->arm()) return;
        std::lock_guard lock(state->mutex);
        if (op->claimed()) return;
        if (auto v = state->pop_locked()) {
            op->claim();
            op->complete(std::move(*v));
            return;
        }
        if (state->closed) {
            op->claim();
            op->complete(std::unexpected(ReceiveError::Closed));
            return;
        }
        state->receivers.push_back({op, static_cast<runtime_detail::PendingOp*>(op.get())});
    }

    std::shared_ptr<State> state_;
};

// A channel holding at most capacity values (at least 1); unbounded_capacity for no limit.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<runtime_detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    return make_channel<T>(unbounded_capacity);
}

}  // namespace qm
