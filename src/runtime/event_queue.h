#pragma once
// A bounded queue of events towards a reader that drains it when it can (the window), with the
// two sends a producer chooses from at each place it reports something:
//
// - offer: queued only when fewer than capacity events wait, else discarded;
// - send with wait: waits for room. From a task this wait is asynchronous: only the sending
//   task pauses, the other tasks of its io_context (QUIC timers among them) keep running. From
//   a blocking-pool thread it blocks that thread.
//
// Waiting sends keep their order, and an offer never overtakes a send that still waits (it is
// discarded instead: the reader is behind by more than the capacity). Every send returns
// without error once the reader is gone; the event is then discarded.

#include <cstddef>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/channel.h"

namespace qm {

template <class T>
class EventSender {
public:
    EventSender() = default;
    explicit EventSender(Sender<T> sender) : sender_(std::move(sender)) {}

    // Queues the event when there is room; true when it was queued.
    bool offer(T event) const { return sender_.try_send(std::move(event)).has_value(); }

    // Waits until the event is queued; false when the reader is gone or the wait was
    // cancelled (the event is then discarded).
    asio::awaitable<bool> send_wait(T event) const {
        return send_wait_with(sender_, std::move(event));
    }

    // The blocking form of send_wait, for blocking-pool threads only.
    bool send_blocking(T event) const {
        return sender_.send_blocking(std::move(event)).has_value();
    }

    // True once the reader is gone (or the queue was closed).
    bool is_closed() const { return sender_.is_closed(); }

    explicit operator bool() const { return static_cast<bool>(sender_); }

private:
    // Keeps its own sender, so the wait does not depend on this object staying alive.
    static asio::awaitable<bool> send_wait_with(Sender<T> sender, T event) {
        auto r = co_await sender.async_send(std::move(event), asio::use_awaitable);
        co_return r.has_value();
    }

    Sender<T> sender_;
};

template <class T>
struct EventQueue {
    EventSender<T> sender;
    Receiver<T> receiver;
};

// An event queue that holds at most capacity events.
template <class T>
EventQueue<T> make_event_queue(std::size_t capacity) {
    auto [tx, rx] = make_channel<T>(capacity);
    return EventQueue<T>{EventSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace qm
