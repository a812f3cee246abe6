#pragma once
// The process's data-parallel pool, on which a frame's large lossy block is coded in strips.

#include <cstddef>
#include <functional>

namespace qm {

// Number of threads the pool runs (at least 1).
std::size_t data_parallel_threads();

// Runs body(0) ... body(count - 1) on the pool, the calling thread taking part, and returns
// when every call has returned. body must not throw.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

}  // namespace qm
