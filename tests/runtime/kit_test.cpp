// The smaller parts of the kit that the session loop is built from: notify, watch, intervals,
// blocking jobs, tasks with abort-on-drop, and what dropping the runtime does to waiting tasks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "run_async.h"
#include "runtime/channel.h"
#include "runtime/interval.h"
#include "runtime/notify.h"
#include "runtime/readiness.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run_async;

asio::awaitable<void> settle(asio::any_io_executor ex, int rounds = 8) {
    for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Sets its flag when destroyed: stands for whatever a task holds.
struct Resource {
    explicit Resource(std::shared_ptr<std::atomic<bool>> f) : released(std::move(f)) {}
    ~Resource() { released->store(true); }
    std::shared_ptr<std::atomic<bool>> released;
};

TEST(Notify, KeepsOnePermitAndWakesTheLoopsWait) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        Notify n;
        n.notify_one();
        n.notify_one();
        EXPECT_TRUE(n.try_acquire());
        EXPECT_FALSE(n.try_acquire());

        n.notify_one();
        EXPECT_EQ(co_await n.async_wait(), WakeReason::Notified);
        auto start = Clock::now();
        EXPECT_EQ(co_await n.async_wait_until(start + 20ms), WakeReason::TimedOut);
        EXPECT_GE(Clock::now() - start, 20ms);

        std::thread raiser([n] {
            std::this_thread::sleep_for(10ms);
            n.notify_one();
        });
        EXPECT_EQ(co_await n.async_wait_until(Clock::now() + 10s), WakeReason::Notified);
        raiser.join();
        EXPECT_FALSE(n.try_acquire());
    });
}

TEST(Watch, ReceiversSeeTheNewestValue) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = make_watch<int>(0);
        Notify wake;
        rx.set_wake(wake);
        EXPECT_FALSE(rx.has_changed());
        tx.send(1);
        tx.send(2);
        EXPECT_TRUE(wake.try_acquire());
        EXPECT_TRUE(rx.has_changed());
        EXPECT_EQ(rx.borrow_and_update(), 2);
        EXPECT_FALSE(rx.has_changed());

        std::thread later([&tx = tx] {
            std::this_thread::sleep_for(10ms);
            tx.send(3);
        });
        EXPECT_EQ(co_await rx.async_changed(), 3);
        later.join();
        { auto gone = std::move(tx); }
        EXPECT_EQ(co_await rx.async_changed(), std::unexpected(WatchError::Closed));
    });
}

struct IntervalCase {
    const char* name;
    MissedTicks rule;
    std::vector<std::pair<int, bool>> polls;  // poll at t0 + ms: tick expected?
    int next_ms;                              // deadline afterwards
};

TEST(Interval, MissedTickRules) {
    const std::vector<IntervalCase> cases = {
        {"on time", MissedTicks::Skip, {{0, true}, {0, false}, {9, false}, {10, true}}, 20},
        {"skipped", MissedTicks::Skip, {{0, true}, {35, true}, {35, false}, {39, false}}, 40},
        {"skipped, exactly on a later tick", MissedTicks::Skip, {{0, true}, {30, true}}, 40},
        {"caught up",
         MissedTicks::CatchUp,
         {{0, true}, {35, true}, {35, true}, {35, true}, {35, false}},
         40},
    };
    const auto t0 = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Interval iv(10ms, c.rule, t0);
        for (auto [at, tick] : c.polls)
            EXPECT_EQ(iv.poll(t0 + std::chrono::milliseconds(at)), tick) << at;
        EXPECT_EQ(iv.deadline(), t0 + std::chrono::milliseconds(c.next_ms));
    }
    Interval iv(10ms, MissedTicks::CatchUp, t0 + 1s);
    EXPECT_FALSE(iv.poll(t0));
    iv.reset(t0);
    EXPECT_TRUE(iv.poll(t0));
}

TEST(Readiness, ScanRotatesItsStart) {
    RotatingScan scan(3);
    std::vector<std::size_t> first_tried;
    for (int step = 0; step < 4; ++step) {
        std::optional<std::size_t> first;
        scan.step([&](std::size_t i) {
            if (!first) first = i;
            return false;
        });
        first_tried.push_back(*first);
    }
    EXPECT_EQ(first_tried, (std::vector<std::size_t>{0, 1, 2, 0}));
    EXPECT_EQ(earliest({std::nullopt, Clock::time_point(5s), Clock::time_point(2s)}),
              Clock::time_point(2s));
    EXPECT_EQ(earliest({std::nullopt}), std::nullopt);
}

TEST(BlockingJob, ResultComesBackAndTheWaitCanBeCancelled) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Notify wake;
        auto job = spawn_blocking(
            ex, [] { return 42; }, wake);
        EXPECT_EQ(co_await wake.async_wait_until(Clock::now() + 10s), WakeReason::Notified);
        auto r = job.try_take();
        EXPECT_TRUE(r && *r == 42);

        auto thrown = co_await spawn_blocking(ex, []() -> int {
                          throw std::runtime_error("boom");
                      }).async_wait();
        EXPECT_TRUE(!thrown && thrown.error().kind == TaskErrorKind::Panicked &&
                    thrown.error().text == "boom");

        // The waiting side gives up; the job runs on to its end.
        auto [release_tx, release_rx] = make_channel<int>(1);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto slow = spawn_blocking(ex, [rx = std::move(release_rx), finished] {
            (void)rx.receive_blocking();
            finished->store(true);
        });
        asio::cancellation_signal sig;
        std::optional<TaskResult<void>> waited;
        slow.async_wait(asio::bind_cancellation_slot(
            sig.slot(), asio::bind_executor(ex, [&](TaskResult<void> r) { waited = r; })));
        co_await settle(ex);
        sig.emit(asio::cancellation_type::terminal);
        co_await settle(ex);
        EXPECT_TRUE(waited && !*waited && waited->error().kind == TaskErrorKind::WaitCancelled);
        EXPECT_FALSE(finished->load());
        release_tx.try_send(1);
        auto done = co_await slow.async_wait();
        EXPECT_TRUE(done.has_value());
        EXPECT_TRUE(finished->load());
    });
}

asio::awaitable<int> hold_until_value(Receiver<int> rx, std::shared_ptr<std::atomic<bool>> flag) {
    Resource held(std::move(flag));
    for (;;) {
        auto v = co_await rx.async_receive();
        if (v) co_return *v;
        if (v.error() == ReceiveError::Closed) co_return -1;
    }
}

TEST(Task, ResultSlotAndAbortOnDrop) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Notify wake;
        auto [tx, rx] = make_channel<int>(1);
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto task = spawn(ex, hold_until_value(std::move(rx), released), wake);
        co_await settle(ex);
        EXPECT_FALSE(task.ready());
        tx.try_send(5);
        EXPECT_EQ(co_await wake.async_wait_until(Clock::now() + 10s), WakeReason::Notified);
        auto r = task.try_take();
        EXPECT_TRUE(r && *r == 5);
        EXPECT_TRUE(released->load());

        // Dropping the handle aborts the task at its wait; what it holds is released.
        auto [tx2, rx2] = make_channel<int>(1);
        auto released2 = std::make_shared<std::atomic<bool>>(false);
        auto dropped = spawn(ex, hold_until_value(std::move(rx2), released2));
        TaskSlot<int> slot = dropped.slot();
        co_await settle(ex);
        { auto gone = std::move(dropped); }
        co_await settle(ex);
        EXPECT_TRUE(released2->load());
        auto aborted = slot.try_take();
        EXPECT_TRUE(aborted && !*aborted && aborted->error().kind == TaskErrorKind::Aborted);
        EXPECT_TRUE(tx2.is_closed());
    });
}

asio::awaitable<void> park_on(const Receiver<int>& rx, Sender<int> job_feed,
                              std::shared_ptr<std::atomic<bool>> flag) {
    Resource held(std::move(flag));
    (void)job_feed;
    co_await rx.async_receive();
}

// Dropping the runtime destroys tasks that still wait (here on a channel that outlives it),
// which releases what they hold, then joins the pool: a job that waited on such a task sees its
// channel closed instead of hanging the join.
TEST(Runtime, DroppingItEndsWaitingTasksThenJoinsThePool) {
    auto [outside_tx, outside_rx] = make_channel<int>(1);
    auto released = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> job_saw_closed{false};
    {
        auto rt = Runtime::create();
        ASSERT_TRUE(rt.has_value());
        auto [feed_tx, feed_rx] = make_channel<int>(1);
        auto job =
            spawn_blocking((*rt)->blocking_pool(), [rx = std::move(feed_rx), &job_saw_closed] {
                job_saw_closed = rx.receive_blocking() == std::unexpected(ReceiveError::Closed);
            });
        auto parked = spawn((*rt)->executor(), park_on(outside_rx, std::move(feed_tx), released));
        parked.detach();
        auto r = (*rt)->block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
            co_await settle(ex);
        }((*rt)->executor()));
        EXPECT_TRUE(r.has_value());
        EXPECT_FALSE(released->load());
    }
    EXPECT_TRUE(released->load());
    EXPECT_TRUE(job_saw_closed.load());
    // The abandoned wait left the channel: the value is queued, not handed to a dead task.
    EXPECT_TRUE(outside_tx.try_send(1));
    EXPECT_EQ(outside_rx.try_receive(), 1);
}

}  // namespace
}  // namespace qm
