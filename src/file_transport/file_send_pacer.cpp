#include "file_transport/file_send_pacer.h"

#include <algorithm>
#include <atomic>

namespace qm {
namespace {

std::atomic<bool> pacing_lifted{false};

}  // namespace

void set_file_pacing_lifted(bool lifted) { pacing_lifted.store(lifted); }

void FileSendPacer::on_rtt_sample(std::uint64_t rtt_ms) {
    min_rtt_ms_ = std::min(min_rtt_ms_, rtt_ms);
    std::uint64_t threshold = min_rtt_ms_ / 3;
    if (threshold <= kThresholdFloorMs) threshold = kThresholdFloorMs;
    const std::uint64_t queue_delay = rtt_ms > min_rtt_ms_ ? rtt_ms - min_rtt_ms_ : 0;
    if (queue_delay > threshold) {
        rate_ = std::max(rate_ >> 1, kFloorRate);
    } else if (queue_delay > threshold / 2) {
        // Some queueing: hold the rate.
    } else {
        rate_ = std::min(rate_ + kStep, kCapRate);
    }
}

void FileSendPacer::schedule_chunk(std::uint64_t bytes, bool limit, Clock::time_point now) {
    if (pacing_lifted.load(std::memory_order_relaxed)) {
        next_send_ = now;
        return;
    }
    std::uint64_t effective = rate_;
    if (limit && rate_ >= kSharedLinkRate) effective = kSharedLinkRate;
    const double seconds = static_cast<double>(bytes) / static_cast<double>(effective);
    next_send_ = now + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(seconds));
}

}  // namespace qm
