#pragma once
// The process's one pool of worker threads for data-parallel picture work (colour conversions,
// JPEG strips). The threads are made once and live until the process ends, so a frame's work
// never pays for thread creation and the allocator sees the same few threads.

#include <cstddef>
#include <functional>

namespace qm {

// Number of threads that take part in a parallel_items call (the pool's workers and the
// caller; at least 1).
std::size_t worker_pool_threads();

// Runs body(0) ... body(count - 1) on the pool, the calling thread taking part, and returns
// when every call has returned. Calls from a pool worker are allowed (the caller works through
// its own items, so nothing waits on a busy pool). body must not throw.
void parallel_items(std::size_t count, const std::function<void(std::size_t)>& body);

}  // namespace qm
