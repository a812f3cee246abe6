#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "run_async.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

// Lets every handler that is ready run a few times over.
asio::awaitable<void> settle(asio::any_io_executor ex, int rounds = 8) {
    for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

TEST(Channel, TryReceiveTellsEmptyFromClosedAndDrainsFirst) {
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Empty));
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    tx.close();
    auto refused = tx.try_send(3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, SendError::Closed);
    EXPECT_EQ(refused.error().value, 3);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Closed));

    // The last sender going away closes it as well; a copy keeps it open.
    auto [tx2, rx2] = make_unbounded_channel<std::string>();
    std::optional<Sender<std::string>> copy(tx2);
    tx2 = Sender<std::string>();
    EXPECT_EQ(rx2.try_receive(), std::unexpected(ReceiveError::Empty));
    ASSERT_TRUE(copy->try_send("last"));
    copy.reset();
    EXPECT_EQ(rx2.try_receive(), "last");
    EXPECT_EQ(rx2.try_receive(), std::unexpected(ReceiveError::Closed));
}

TEST(Channel, BoundedSendsWaitForRoomAndKeepTheirOrder) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_EQ(tx.try_send(2).error().error, SendError::Full);

        std::vector<int> sent;
        auto sender = [&](int v) -> asio::awaitable<void> {
            auto r = co_await tx.async_send(v);
            EXPECT_TRUE(r.has_value());
            sent.push_back(v);
        };
        auto a = spawn(ex, sender(2));
        co_await settle(ex);
        auto b = spawn(ex, sender(3));
        co_await settle(ex);
        EXPECT_TRUE(sent.empty());
        // A try_send never overtakes sends that wait.
        EXPECT_EQ(tx.try_send(4).error().error, SendError::Full);

        EXPECT_EQ(rx.try_receive(), 1);
        co_await settle(ex);
        EXPECT_EQ(sent, (std::vector<int>{2}));
        EXPECT_EQ(co_await rx.async_receive(), 2);
        co_await settle(ex);
        EXPECT_EQ(sent, (std::vector<int>{2, 3}));
        EXPECT_EQ(rx.try_receive(), 3);
        EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Empty));
    });
}

// Every way of closing wakes every waiter on the side that waits; waiting sends get their
// values back.
TEST(Channel, ClosingWakesEveryWaiter) {
    enum class How { SenderClose, ReceiverClose, DropOtherEnd };
    for (How how : {How::SenderClose, How::ReceiverClose, How::DropOtherEnd}) {
        SCOPED_TRACE(static_cast<int>(how));
        run_async([how](asio::any_io_executor ex) -> asio::awaitable<void> {
            // Receivers waiting on an empty channel.
            {
                auto [tx, rx] = make_channel<int>(2);
                std::optional<Sender<int>> sender(std::move(tx));
                std::vector<ReceiveResult<int>> got;
                auto record =
                    asio::bind_executor(ex, [&](ReceiveResult<int> r) { got.push_back(r); });
                rx.async_receive(record);
                rx.async_receive(record);
                co_await settle(ex);
                EXPECT_TRUE(got.empty());
                if (how == How::SenderClose) sender->close();
                if (how == How::ReceiverClose) rx.close();
                if (how == How::DropOtherEnd) sender.reset();
                co_await settle(ex);
                EXPECT_EQ(got.size(), 2u);
                for (auto& r : got) EXPECT_EQ(r, std::unexpected(ReceiveError::Closed));
            }
            // Senders waiting on a full channel.
            {
                auto [tx, rx] = make_channel<int>(1);
                std::optional<Receiver<int>> receiver(std::move(rx));
                EXPECT_TRUE(tx.try_send(0));
                std::vector<SendResult<int>> got;
                auto record = asio::bind_executor(
                    ex, [&](SendResult<int> r) { got.push_back(std::move(r)); });
                tx.async_send(1, record);
                tx.async_send(2, record);
                co_await settle(ex);
                EXPECT_TRUE(got.empty());
                if (how == How::SenderClose) tx.close();
                if (how == How::ReceiverClose) receiver->close();
                if (how == How::DropOtherEnd) receiver.reset();
                co_await settle(ex);
                EXPECT_EQ(got.size(), 2u);
                for (std::size_t i = 0; i < got.size(); ++i) {
                    if (got[i].has_value()) {
                        ADD_FAILURE() << "send " << i << " succeeded";
                        continue;
                    }
                    EXPECT_EQ(got[i].error().error, SendError::Closed);
                    EXPECT_EQ(got[i].error().value, static_cast<int>(i) + 1);
                }
                if (receiver) {
                    // Closed, but what was queued before can still be taken.
                    EXPECT_EQ(receiver->try_receive(), 0);
                    EXPECT_EQ(receiver->try_receive(), std::unexpected(ReceiveError::Closed));
                }
            }
        });
    }
}

TEST(Channel, ClosingWakesBlockedThreads) {
    auto [full_tx, full_rx] = make_channel<int>(1);
    auto [empty_tx, empty_rx] = make_channel<int>(1);
    ASSERT_TRUE(full_tx.try_send(0));
    std::optional<SendResult<int>> sent;
    std::optional<ReceiveResult<int>> received;
    std::thread sender([&] { sent = full_tx.send_blocking(5); });
    std::thread receiver([&] { received = empty_rx.receive_blocking(); });
    std::this_thread::sleep_for(50ms);
    full_rx.close();
    empty_tx.close();
    sender.join();
    receiver.join();
    ASSERT_TRUE(sent && !sent->has_value());
    EXPECT_EQ(sent->error().error, SendError::Closed);
    EXPECT_EQ(sent->error().value, 5);
    EXPECT_EQ(received, std::unexpected(ReceiveError::Closed));
}

TEST(Channel, ThreadsFeedTheLoopInOrderAndRaiseItsWake) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        constexpr int per_thread = 2000;
        auto [tx, rx] = make_channel<std::pair<int, int>>(4);
        Notify wake;
        rx.set_wake(wake);
        EXPECT_FALSE(wake.try_acquire());
        std::vector<std::thread> producers;
        for (int p = 0; p < 2; ++p) {
            producers.emplace_back([p, tx = tx] {
                for (int i = 0; i < per_thread; ++i) ASSERT_TRUE(tx.send_blocking({p, i}));
            });
        }
        tx = Sender<std::pair<int, int>>();
        int next[2] = {0, 0};
        for (;;) {
            auto v = co_await rx.async_receive();
            if (!v) {
                EXPECT_EQ(v.error(), ReceiveError::Closed);
                break;
            }
            EXPECT_EQ(v->second, next[v->first]);
            next[v->first] = v->second + 1;
        }
        for (auto& t : producers) t.join();
        EXPECT_EQ(next[0], per_thread);
        EXPECT_EQ(next[1], per_thread);
        EXPECT_TRUE(wake.try_acquire());
    });
}

TEST(Channel, CancelledWaitsLoseNothing) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<int>(1);
        asio::cancellation_signal sig;
        std::optional<ReceiveResult<int>> got;
        rx.async_receive(asio::bind_cancellation_slot(
            sig.slot(), asio::bind_executor(ex, [&](ReceiveResult<int> r) { got = r; })));
        co_await settle(ex);
        sig.emit(asio::cancellation_type::terminal);
        co_await settle(ex);
        EXPECT_EQ(got, std::unexpected(ReceiveError::Cancelled));
        EXPECT_TRUE(tx.try_send(7));
        EXPECT_EQ(rx.try_receive(), 7);

        // A cancelled send hands its value back and leaves the queue as it was.
        EXPECT_TRUE(tx.try_send(8));
        std::optional<SendResult<int>> sent;
        tx.async_send(9, asio::bind_cancellation_slot(
                             sig.slot(), asio::bind_executor(
                                             ex, [&](SendResult<int> r) { sent = std::move(r); })));
        co_await settle(ex);
        sig.emit(asio::cancellation_type::terminal);
        co_await settle(ex);
        EXPECT_TRUE(sent && !sent->has_value());
        if (sent && !sent->has_value()) {
            EXPECT_EQ(sent->error().error, SendError::Cancelled);
            EXPECT_EQ(sent->error().value, 9);
        }
        EXPECT_EQ(rx.try_receive(), 8);
        EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Empty));
    });
}

TEST(Channel, BlockingReceiveTimesOutThenReceives) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(rx.receive_blocking_until(std::chrono::steady_clock::now() + 30ms),
              std::unexpected(ReceiveError::TimedOut));
    std::thread later([tx = tx] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(tx.send_blocking(3));
    });
    EXPECT_EQ(rx.receive_blocking_until(std::chrono::steady_clock::now() + 10s), 3);
    later.join();
}

}  // namespace
}  // namespace qm
