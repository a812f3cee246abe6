#pragma once
// The one-slot channel between an H.264 worker thread and its owner. The owner never waits on
// it (it tests for a reply and sends only with nothing in flight); the worker thread blocks on
// it. Dropping either end closes the channel: the other side's waits end at once, a value
// already in the slot can still be taken, and sends are refused.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

namespace worker_detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> slot;
    bool closed = false;

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }
};

}  // namespace worker_detail

template <class T>
class WorkerSender {
public:
    WorkerSender() = default;
    explicit WorkerSender(std::shared_ptr<worker_detail::ChannelState<T>> state)
        : state_(std::move(state)) {}
    WorkerSender(WorkerSender&&) noexcept = default;
    WorkerSender& operator=(WorkerSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WorkerSender() { close(); }

    // Moves the value into the empty slot; false (value left as it was) when the slot is taken
    // or the channel is closed.
    bool try_send(T&& value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed || state_->slot) return false;
            state_->slot.emplace(std::move(value));
        }
        state_->changed.notify_all();
        return true;
    }

    // Waits for room, then moves the value in; false (value left as it was) when the channel
    // closes first.
    bool send_blocking(T&& value) {
        if (!state_) return false;
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] { return state_->closed || !state_->slot; });
            if (state_->closed) return false;
            state_->slot.emplace(std::move(value));
        }
        state_->changed.notify_all();
        return true;
    }

    // True once the receiving end is gone.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    void close() {
        if (state_) state_->close();
        state_.reset();
    }

private:
    std::shared_ptr<worker_detail::ChannelState<T>> state_;
};

template <class T>
class WorkerReceiver {
public:
    WorkerReceiver() = default;
    explicit WorkerReceiver(std::shared_ptr<worker_detail::ChannelState<T>> state)
        : state_(std::move(state)) {}
    WorkerReceiver(WorkerReceiver&&) noexcept = default;
    WorkerReceiver& operator=(WorkerReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WorkerReceiver() { close(); }

    // The value in the slot, if any, without waiting.
    std::optional<T> try_receive() {
        if (!state_) return std::nullopt;
        std::optional<T> out;
        {
            std::lock_guard lock(state_->mutex);
            out.swap(state_->slot);
        }
        if (out) state_->changed.notify_all();
        return out;
    }

    // Waits for a value; nothing once the channel is closed and empty.
    std::optional<T> receive_blocking() {
        if (!state_) return std::nullopt;
        std::optional<T> out;
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] { return state_->closed || state_->slot; });
            out.swap(state_->slot);
        }
        if (out) state_->changed.notify_all();
        return out;
    }

    // True when the sending end is gone and nothing is left to take.
    bool finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed && !state_->slot;
    }

    void close() {
        if (state_) state_->close();
        state_.reset();
    }

private:
    std::shared_ptr<worker_detail::ChannelState<T>> state_;
};

// A new one-slot channel: its sending and its receiving end.
template <class T>
std::pair<WorkerSender<T>, WorkerReceiver<T>> make_worker_channel() {
    auto state = std::make_shared<worker_detail::ChannelState<T>>();
    return {WorkerSender<T>(state), WorkerReceiver<T>(state)};
}

}  // namespace qm
