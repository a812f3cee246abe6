#pragma once
// The viewer's half of the video datagrams: puts the fragments of one key-frame base's frames back
// together, rebuilds one lost data datagram per parity group, holds datagrams of up to three
// frames ahead and hands out whole frames strictly in frame-id order. When it cannot go on it
// drops everything and turns itself off, and the caller asks the host for a new base.
//
// No clock and no lock of its own: callers pass the current instant (any steady clock, a fake one
// in tests) and hold one mutex around each call.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "video_datagram/fec/parity.h"
#include "video_datagram/fec/recovery.h"

namespace qm {

using VideoInstant = std::chrono::steady_clock::time_point;

// No progress for this long while data is missing gives up the base.
inline constexpr std::chrono::milliseconds kVideoStallLimit{100};

// Collects the fragments of one frame at a time.
class PartialVideoFrame {
public:
    enum class Outcome { Complete, Incomplete, Refused };
    struct AddResult {
        Outcome outcome = Outcome::Refused;
        Bytes frame;  // the whole frame when complete
    };

    // Adds one data datagram (without prefix). Refuses an invalid one, one of a frame not newer
    // than the last completed or older than the frame being collected, and one whose count or
    // flags differ from the frame's (that also drops the frame). A newer frame replaces the one
    // being collected. Complete gives the fragments concatenated in index order.
    AddResult add_fragment(ByteView datagram);

    bool collecting() const { return slots_.has_value(); }
    std::optional<std::uint32_t> last_completed() const { return last_completed_; }
    // Forgets the frame being collected and the last completed id.
    void clear();

private:
    void start(std::uint32_t frame_id, std::uint16_t count, std::uint8_t flags);

    std::optional<std::vector<FragmentSlot>> slots_;
    std::uint32_t frame_id_ = 0;
    std::uint16_t received_ = 0;
    std::uint8_t flags_ = 0;
    std::optional<std::uint32_t> last_completed_;
};

struct ReassemblyNothing {
    bool operator==(const ReassemblyNothing&) const = default;
};
struct ReassemblyFrame {
    Bytes frame;
    bool operator==(const ReassemblyFrame&) const = default;
};
struct ReassemblyResync {
    std::uint32_t base_number = 0;
    bool operator==(const ReassemblyResync&) const = default;
};
// What one datagram gave: nothing, the oldest whole frame, or "ask the host for a new base".
using ReassemblyResult = std::variant<ReassemblyNothing, ReassemblyFrame, ReassemblyResync>;

struct PendingDrop {
    bool was_active = false;
    std::uint32_t base_number = 0;
};
struct StallCheck {
    bool dropped = false;
    std::uint32_t base_number = 0;  // meaningful only when dropped
};

struct VideoReassemblerOptions {
    // Test mode: withhold the first data datagram of every parity-protected group, so that the
    // group must be rebuilt from its parity, and compare the rebuilt bytes with the withheld ones.
    bool parity_validation = false;
};

struct VideoReassemblerStats {
    std::uint64_t recovered = 0;  // data datagrams rebuilt from parity
    std::uint64_t validation_withheld = 0;
    std::uint64_t validation_matched = 0;
    std::uint64_t validation_mismatched = 0;
};

class VideoFrameReassembler {
public:
    explicit VideoFrameReassembler(VideoReassemblerOptions options = {}) : options_(options) {}

    // Accepts the datagrams of base_number, expecting frame 1 next; empties everything else.
    void begin(std::uint32_t base_number);
    // Empties everything and turns off (expected frame 0, base 0). Statistics stay.
    void reset();
    // Empties everything pending and turns off; says whether it was on, and for which base.
    PendingDrop drop_pending();
    // Takes one opened video datagram (with its 4-byte base-number prefix) at instant now.
    // Datagrams of another base, or any while off, give nothing and change nothing.
    ReassemblyResult push_datagram(ByteView datagram, VideoInstant now);
    // The oldest whole frame not yet handed out, removed from the queue.
    std::optional<Bytes> next_frame();
    // When data has been missing without progress for at least limit, drops everything pending
    // (as drop_pending) and reports dropped with the base number.
    StallCheck expire_stalled(VideoInstant now, std::chrono::steady_clock::duration limit);
    // The data-datagram half of push_datagram, without parity recovery.
    ReassemblyResult accept_data_datagram(ByteView datagram, VideoInstant now);

    bool active() const { return active_; }
    std::uint32_t base_number() const { return base_number_; }
    std::uint32_t expected_frame() const { return expected_frame_; }
    std::optional<VideoInstant> stall_start() const { return stall_start_; }
    const VideoReassemblerStats& stats() const { return stats_; }

private:
    bool prefix_matches(ByteView datagram) const;
    void mark_stall(VideoInstant now);
    void clear_pending();
    ReassemblyResult take_ready();
    bool withhold_for_validation(ByteView datagram);
    void check_validation(const Bytes& rebuilt);

    VideoReassemblerOptions options_;
    VideoReassemblerStats stats_;
    std::deque<Bytes> ready_;
    PartialVideoFrame partial_;
    bool active_ = false;
    std::uint32_t base_number_ = 0;
    std::optional<VideoInstant> stall_start_;
    FecStore parity_store_;
    std::map<std::uint32_t, std::vector<Bytes>> ahead_;
    std::uint32_t expected_frame_ = 0;
    // Validation mode: per frame, per group start, the withheld datagram (none once compared).
    std::map<std::uint32_t, std::map<std::uint16_t, std::optional<Bytes>>> withheld_;
};

}  // namespace qm
