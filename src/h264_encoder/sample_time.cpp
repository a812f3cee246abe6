#include "h264_encoder/sample_time.h"

#include <algorithm>

namespace qm {

std::int64_t sample_time_100ns(std::chrono::steady_clock::time_point instant) {
    // The base never lies after the first instant asked about, so the first stamps are never
    // negative (a negative time is refused by the encoder).
    static const auto base = std::min(std::chrono::steady_clock::now(), instant);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - base).count();
    return ns / 100;
}

}  // namespace qm
