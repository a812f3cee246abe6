#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "run_async.h"
#include "runtime/event_queue.h"
#include "runtime/task.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

asio::awaitable<void> settle(asio::any_io_executor ex, int rounds = 8) {
    for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

std::vector<int> drain(const Receiver<int>& rx) {
    std::vector<int> out;
    while (auto v = rx.try_receive()) out.push_back(*v);
    return out;
}

asio::awaitable<void> tick_forever(int& ticks) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
        ++ticks;
    }
}

template <class Out>
asio::awaitable<void> send_and_record(EventSender<int> sender, int v, Out& out) {
    out = co_await sender.send_wait(v);
}

TEST(EventQueue, NineOffersEightArriveInOrder) {
    auto q = make_event_queue<int>(8);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(q.sender.offer(i));
    EXPECT_FALSE(q.sender.offer(8));
    EXPECT_EQ(drain(q.receiver), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(q.receiver.try_receive(), std::unexpected(ReceiveError::Empty));
}

// A send with wait from a task pauses only that task: a timer task of the same io_context
// keeps ticking while the window is behind, and the event arrives once the window takes one.
TEST(EventQueue, SendWithWaitArrivesAfterOneDrainWithoutStallingOtherTasks) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto q = make_event_queue<int>(8);
        for (int i = 0; i < 8; ++i) q.sender.offer(i);

        int ticks = 0;
        auto ticker = spawn(ex, tick_forever(ticks));
        bool delivered = false;
        auto loop = spawn(ex, send_and_record(q.sender, 100, delivered));

        asio::steady_timer pause(ex, 30ms);
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_FALSE(delivered);
        EXPECT_GE(ticks, 5);

        // The window takes one event: the waiting one moves in at once, so an offer made now
        // finds the queue full again and cannot overtake it.
        EXPECT_EQ(q.receiver.try_receive(), 0);
        EXPECT_FALSE(q.sender.offer(200));
        co_await settle(ex);
        EXPECT_TRUE(delivered);
        EXPECT_EQ(drain(q.receiver), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 100}));
    });
}

TEST(EventQueue, DroppedReceiverMakesEverySendReturn) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto q = make_event_queue<int>(8);
        for (int i = 0; i < 8; ++i) q.sender.offer(i);
        std::optional<bool> waiting;
        auto loop = spawn(ex, send_and_record(q.sender, 8, waiting));
        std::optional<bool> blocked;
        std::thread job([&, sender = q.sender] { blocked = sender.send_blocking(9); });
        co_await settle(ex);
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(waiting.has_value());

        q.receiver = Receiver<int>();
        job.join();
        co_await settle(ex);
        EXPECT_EQ(waiting, false);
        EXPECT_EQ(blocked, false);
        EXPECT_TRUE(q.sender.is_closed());
        EXPECT_FALSE(q.sender.offer(10));
        EXPECT_FALSE(co_await q.sender.send_wait(11));
        EXPECT_FALSE(q.sender.send_blocking(12));
    });
}

}  // namespace
}  // namespace qm
