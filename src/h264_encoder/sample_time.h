#pragma once
// The timestamps of H.264 pictures: 100 ns units since one base instant of the process.

#include <chrono>
#include <cstdint>

namespace qm {

// The time from the process-wide base instant (fixed at the first call, never later than the
// first instant asked about) to instant, in 100 ns units, rounded towards zero.
std::int64_t sample_time_100ns(std::chrono::steady_clock::time_point instant);

}  // namespace qm
