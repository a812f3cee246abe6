// The process's worker pool and the row bands of the colour conversions: every item and every
// row exactly once, the same result as the serial loop, nested and concurrent callers, and no
// threads made per call.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "avc_stream/parallel_rows.h"
#include "avc_stream/worker_pool.h"

namespace qm {
namespace {

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

TEST(WorkerPool, EveryItemOnceForAnyCount) {
    for (std::size_t count : {0u, 1u, 2u, 3u, 7u, 64u, 1000u}) {
        std::vector<std::atomic<int>> seen(count);
        parallel_items(count, [&](std::size_t i) { seen[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << count << " item " << i;
    }
}

// Several threads at once, each of whose items starts a nested batch on the same pool.
TEST(WorkerPool, ConcurrentAndNestedCallers) {
    constexpr std::size_t kCallers = 4, kOuter = 8, kInner = 16;
    std::vector<std::atomic<int>> hits(kCallers * kOuter * kInner);
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            parallel_items(kOuter, [&](std::size_t o) {
                parallel_items(kInner, [&](std::size_t i) { hits[(c * kOuter + o) * kInner + i].fetch_add(1); });
            });
        });
    }
    for (auto& t : callers) t.join();
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

// Bands cover the rows without gaps or overlaps and give what one serial pass gives, for
// small pictures (one band on the caller) and large ones (bands on the pool).
TEST(WorkerPool, RowBandsMatchSerialPass) {
    struct Case {
        std::size_t rows, row_cost;
    };
    for (const Case c : {Case{0, 4000}, Case{1, 4000}, Case{5, 10}, Case{540, 3840}, Case{7, 1u << 20},
                         Case{1081, 4000}}) {
        std::vector<std::uint64_t> parallel(c.rows, 0), serial(c.rows, 0);
        const auto work = [](std::vector<std::uint64_t>& out, std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) out[r] += r * r + 1;
        };
        std::atomic<std::size_t> covered{0};
        for_row_bands(c.rows, c.row_cost, [&](std::size_t first, std::size_t last) {
            EXPECT_LT(first, last);
            covered += last - first;
            work(parallel, first, last);
        });
        work(serial, 0, c.rows);
        EXPECT_EQ(covered.load(), c.rows) << c.rows;
        EXPECT_EQ(parallel, serial) << c.rows;
    }
}

// After the first call has started the pool, later calls add no threads.
TEST(WorkerPool, CallsMakeNoThreads) {
    std::atomic<std::uint64_t> sum{0};
    for_row_bands(1080, 4000, [&](std::size_t first, std::size_t last) { sum += last - first; });
    const int before = thread_count();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 200; ++i)
        for_row_bands(1080, 4000, [&](std::size_t first, std::size_t last) { sum += last - first; });
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(sum.load(), 201u * 1080);
    EXPECT_GE(worker_pool_threads(), 1u);
}

}  // namespace
}  // namespace qm
