// The connection thread with a stand-in for the connect loop: the stop protocol and the
// delivery of events to a window that does not drain.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connection/connection_thread.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the stand-in reports to the test thread.
enum class Report { Started, Released, Offered, WaitDone, SecondWaitDone };

struct Probe {
    Probe() {
        auto [tx, rx] = make_unbounded_channel<Report>();
        reports = std::move(tx);
        seen = std::move(rx);
    }
    Sender<Report> reports;
    Receiver<Report> seen;
    std::atomic<int> calls{0};
    std::atomic<bool> released{false};
    // Written by the connection thread before the report that the test waits for.
    std::vector<bool> offers;
    std::optional<bool> first_wait;
    bool later_sends_refused = false;

    std::optional<Report> next(std::chrono::milliseconds limit = 10s) {
        auto r = seen.receive_blocking_until(Clock::now() + limit);
        if (!r) return std::nullopt;
        return *r;
    }
};

// Stands for what a session holds (sockets, tasks): reports when it is released.
struct Held {
    explicit Held(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
    ~Held() {
        probe->released = true;
        (void)probe->reports.try_send(Report::Released);
    }
    std::shared_ptr<Probe> probe;
};

// Runs until cancelled or until `duration` has passed, holding its resource.
asio::awaitable<void> hold_for(std::shared_ptr<Probe> probe, Clock::duration duration) {
    ++probe->calls;
    Held held(probe);
    (void)probe->reports.try_send(Report::Started);
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

ConnectServer holding(std::shared_ptr<Probe> probe, Clock::duration duration = 1h) {
    return [probe, duration](EventSender<SessionEvent>&, const ConnectionConfig&,
                             Receiver<SessionCommand>&,
                             std::shared_ptr<SessionShared>) { return hold_for(probe, duration); };
}

bool wait_disconnected(const Receiver<SessionEvent>& events) {
    for (;;) {
        auto e = events.receive_blocking_until(Clock::now() + 10s);
        if (!e) return e.error() == ReceiveError::Closed;
    }
}

// The window's three steps without a handle of start_connection_thread: the thread body runs
// with the shared record prepared as the case needs, so that the stop comes before the start.
void run_thread_body(const std::shared_ptr<SessionShared>& shared, ConnectServer connect,
                     Receiver<SessionEvent>& events_out) {
    auto queue = make_event_queue<SessionEvent>(kSessionEventCapacity);
    auto [command_tx, command_rx] = make_unbounded_channel<SessionCommand>();
    events_out = std::move(queue.receiver);
    std::thread t(network_thread, ConnectionConfig{}, queue.sender, std::move(command_rx), shared,
                  std::move(connect));
    queue.sender = EventSender<SessionEvent>();
    t.join();
}

TEST(StopProtocol, Table) {
    enum class When { FlagBeforeStart, PermitBeforeWait, WhileRunning, HandleDroppedOnly };
    struct Case {
        const char* name;
        When when;
    };
    for (const Case& c : {Case{"stop flag set before the start", When::FlagBeforeStart},
                          Case{"permit raised before the wait", When::PermitBeforeWait},
                          Case{"stop while running", When::WhileRunning},
                          Case{"handle dropped without the protocol", When::HandleDroppedOnly}}) {
        SCOPED_TRACE(c.name);
        auto probe = std::make_shared<Probe>();
        if (c.when == When::FlagBeforeStart || c.when == When::PermitBeforeWait) {
            auto shared = std::make_shared<SessionShared>(false);
            if (c.when == When::FlagBeforeStart) shared->stop = true;
            shared->stop_signal.notify_one();
            Receiver<SessionEvent> events;
            run_thread_body(shared, holding(probe), events);
            EXPECT_EQ(probe->calls.load(), 0) << "a server was contacted";
            EXPECT_EQ(events.try_receive(), std::unexpected(ReceiveError::Closed));
            continue;
        }

        ConnectionConfig config;
        config.allow_control = true;
        const bool stopping = c.when == When::WhileRunning;
        auto handle = start_connection_thread(config, holding(probe, stopping ? 1h : 400ms));
        ASSERT_TRUE(handle.has_value());
        EXPECT_TRUE(handle->shared->allow_control.load());
        ASSERT_EQ(probe->next(), Report::Started);
        auto events = std::move(handle->events);

        if (stopping) {
            std::move(*handle).close();
            EXPECT_FALSE(handle->shared);
            // The stop wins although Close is queued too; the stand-in is cancelled where it
            // waits and releases what it holds before the thread ends.
            EXPECT_EQ(probe->next(), Report::Released);
            EXPECT_TRUE(wait_disconnected(events));
            EXPECT_TRUE(probe->released.load());
        } else {
            handle.reset();
            // Nothing stops it: it runs on until it ends by itself.
            EXPECT_EQ(probe->next(150ms), std::nullopt);
            EXPECT_FALSE(probe->released.load());
            EXPECT_EQ(probe->next(), Report::Released);
            EXPECT_TRUE(wait_disconnected(events));
        }
        EXPECT_EQ(probe->calls.load(), 1);
    }
}

asio::awaitable<void> report_events(std::shared_ptr<Probe> probe,
                                    EventSender<SessionEvent>& events) {
    ++probe->calls;
    for (int i = 0; i < 9; ++i) {
        probe->offers.push_back(
            events.offer(SessionEvent{SessionEvent::Status{std::to_string(i)}}));
    }
    (void)probe->reports.try_send(Report::Offered);
    probe->first_wait = co_await events.send_wait(SessionEvent{SessionEvent::Connected{true}});
    (void)probe->reports.try_send(Report::WaitDone);
    if (!*probe->first_wait) {
        // The window is gone: every further send returns at once.
        const bool again = co_await events.send_wait(SessionEvent{SessionEvent::Connected{false}});
        const bool offered = events.offer(SessionEvent{SessionEvent::Status{"gone"}});
        probe->later_sends_refused = !again && !offered;
        (void)probe->reports.try_send(Report::SecondWaitDone);
    }
}

ConnectServer reporting(std::shared_ptr<Probe> probe) {
    return [probe](EventSender<SessionEvent>& events, const ConnectionConfig&,
                   Receiver<SessionCommand>&,
                   std::shared_ptr<SessionShared>) { return report_events(probe, events); };
}

std::string event_text(const ReceiveResult<SessionEvent>& e) {
    if (!e) return "<none>";
    if (auto* s = e->get_if<SessionEvent::Status>()) return s->text;
    if (auto* c = e->get_if<SessionEvent::Connected>())
        return c->connected ? "connected" : "disconnected";
    return "<other>";
}

// Nine offers while the window does not drain: eight arrive in order, the ninth is lost; a send
// with wait after them waits until the window takes one, then arrives last.
TEST(EventDelivery, EightOfNineOffersArriveAndTheWaitingEventAfterOneDrain) {
    auto probe = std::make_shared<Probe>();
    auto handle = start_connection_thread(ConnectionConfig{}, reporting(probe));
    ASSERT_TRUE(handle.has_value());
    ASSERT_EQ(probe->next(), Report::Offered);
    EXPECT_EQ(probe->offers,
              (std::vector<bool>{true, true, true, true, true, true, true, true, false}));

    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handle->events.size(), 8u);
    EXPECT_EQ(probe->next(0ms), std::nullopt) << "the waiting send finished without room";

    EXPECT_EQ(event_text(handle->events.try_receive()), "0");
    ASSERT_EQ(probe->next(), Report::WaitDone);
    EXPECT_EQ(probe->first_wait, true);
    std::vector<std::string> rest;
    while (auto e = handle->events.receive_blocking_until(Clock::now() + 10s))
        rest.push_back(event_text(e));
    EXPECT_EQ(rest, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "connected"}));
    // The connect stand-in returned: the thread ended after the last queued event.
    EXPECT_EQ(handle->events.try_receive(), std::unexpected(ReceiveError::Closed));
}

TEST(EventDelivery, DroppedWindowMakesEverySendReturn) {
    auto probe = std::make_shared<Probe>();
    auto handle = start_connection_thread(ConnectionConfig{}, reporting(probe));
    ASSERT_TRUE(handle.has_value());
    ASSERT_EQ(probe->next(), Report::Offered);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe->next(0ms), std::nullopt);
    handle->events = Receiver<SessionEvent>();
    ASSERT_EQ(probe->next(), Report::WaitDone);
    EXPECT_EQ(probe->first_wait, false);
    ASSERT_EQ(probe->next(), Report::SecondWaitDone);
    EXPECT_TRUE(probe->later_sends_refused);
}

}  // namespace
}  // namespace qm
