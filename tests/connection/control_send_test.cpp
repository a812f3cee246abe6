// A blocking job handing a ready control message to the session loop: delivered from the
// runtime's blocking pool while the loop takes it, refused once the loop is gone, and a
// programming error that stops the program when called on the thread that drives the runtime.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/control_frames.h"
#include "runtime/runtime.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace qm {
namespace {

TEST(SendControlBlocking, AJobOnTheBlockingPoolHandsItsMessagesToTheLoop) {
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime);
    std::vector<std::string> taken;
    Result<void> after_loop_gone;
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Capacity 1, as a send job's channel: the second message waits until the loop took
        // the first.
        auto [tx, rx] = make_channel<FileJobMessage>(1);
        EXPECT_TRUE(on_runtime_thread());
        auto job = spawn_blocking(ex, [out = tx]() -> Result<void> {
            for (const char* m : {"QMFILEO2{}", "QMFILEE1"}) {
                const ByteView b = as_bytes(m);
                if (auto r = send_control_blocking(out, Bytes(b.begin(), b.end())); !r) return r;
            }
            return Result<void>{};
        });
        tx = Sender<FileJobMessage>{};
        for (;;) {
            auto m = co_await rx.async_receive();
            if (!m) break;
            auto* message = std::get_if<FileJobMessage::Message>(&m->value);
            EXPECT_TRUE(message);
            if (message) taken.emplace_back(as_text(ByteView(message->bytes)));
        }
        auto done = co_await job.async_wait();
        EXPECT_TRUE(done && *done);
        // The loop's receiver gone: the job is told, the message dropped.
        auto [tx2, rx2] = make_channel<FileJobMessage>(1);
        rx2 = Receiver<FileJobMessage>{};
        auto refused =
            spawn_blocking(ex, [out = tx2] { return send_control_blocking(out, Bytes{1}); });
        auto r = co_await refused.async_wait();
        if (r) after_loop_gone = *r;
    };
    ASSERT_TRUE((*runtime)->block_on(body()));
    EXPECT_EQ(taken, (std::vector<std::string>{"QMFILEO2{}", "QMFILEE1"}));
    ASSERT_FALSE(after_loop_gone);
    EXPECT_EQ(after_loop_gone.error().kind, ErrorKind::Other);
    EXPECT_EQ(after_loop_gone.error().text, "broken pipe");
    EXPECT_FALSE(on_runtime_thread());
}

// Runs a task that calls send_control_blocking on the thread that drives its runtime, even
// with room in the channel: the call is wrong where it stands.
void send_on_the_runtime_thread() {
    auto runtime = Runtime::create();
    auto channel = make_channel<FileJobMessage>(1);
    Sender<FileJobMessage> tx = channel.first;
    auto body = [tx]() -> asio::awaitable<void> {
        (void)send_control_blocking(tx, Bytes{1});
        co_return;
    };
    (void)(*runtime)->block_on(body());
}

TEST(SendControlBlockingDeathTest, OnTheRuntimeThreadItStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(send_on_the_runtime_thread(),
                 "send_control_blocking called on a thread that drives the asynchronous runtime");
}

}  // namespace
}  // namespace qm
