#pragma once
// Keeps outgoing file data from filling the link: spaces the chunks a send job hands to the
// session loop so that their bytes leave at a target rate, and adapts that rate to the queueing
// delay seen in the keep-alive round trips (a delay-based control: a queue building up in
// front of the link shows as round trips above the smallest one seen).

#include <chrono>
#include <cstdint>
#include <limits>

namespace qm {

// For measurement only: while set, every pacer of the process lets chunks go at once, so that a
// benchmark sees what the transfer path itself can carry. The program never sets it.
void set_file_pacing_lifted(bool lifted);

class FileSendPacer {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint64_t kStartRate = 524288;       // bytes per second
    static constexpr std::uint64_t kFloorRate = 98304;        // lowest rate after a decrease
    static constexpr std::uint64_t kStep = 131072;            // increase per calm sample
    static constexpr std::uint64_t kCapRate = 3145728;        // highest rate
    static constexpr std::uint64_t kSharedLinkRate = 786432;  // ceiling while the limit is set
    static constexpr std::uint64_t kThresholdFloorMs = 25;

    explicit FileSendPacer(Clock::time_point now = Clock::now()) : next_send_(now) {}

    // One keep-alive round trip, in whole milliseconds.
    void on_rtt_sample(std::uint64_t rtt_ms);

    // After one chunk went out: bytes is its data length; limit holds while a session is up
    // (the link is shared with the picture and the input).
    void schedule_chunk(std::uint64_t bytes, bool limit, Clock::time_point now = Clock::now());

    // Back to the start values, as at creation.
    void reset(Clock::time_point now = Clock::now()) { *this = FileSendPacer(now); }

    std::uint64_t min_rtt_ms() const { return min_rtt_ms_; }
    std::uint64_t rate() const { return rate_; }
    // The earliest time the loop may take the next message from the send job.
    Clock::time_point next_send() const { return next_send_; }

private:
    std::uint64_t min_rtt_ms_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t rate_ = kStartRate;
    Clock::time_point next_send_;
};

}  // namespace qm
