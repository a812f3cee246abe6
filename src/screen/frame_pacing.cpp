#include "screen/frame_pacing.h"

#include <algorithm>
#include <limits>

namespace qm {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

// Whole milliseconds from earlier to later; 0 when later is not after earlier.
std::uint64_t elapsed_ms(PacingInstant earlier, PacingInstant later) {
    if (later <= earlier) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(later - earlier).count());
}

}  // namespace

constexpr std::uint64_t kMeasuredFrameBytes = 49152;
constexpr std::uint64_t kLateDelayMs = 56;

void FramePacer::on_frame_sent(std::uint64_t size, std::uint64_t bytes, PacingInstant now) {
    in_flight.push_back(InFlight{now, size, bytes});
    last_size = size;
}

void FramePacer::on_frame_acked(std::optional<std::uint64_t> rtt_ms, PacingInstant now) {
    if (in_flight.empty()) return;
    const InFlight oldest = in_flight.front();
    in_flight.pop_front();
    if (!rtt_ms || oldest.bytes == 0) return;
    min_rtt_ms = has_min_rtt ? std::min(min_rtt_ms, *rtt_ms) : *rtt_ms;
    has_min_rtt = true;
    const std::uint64_t elapsed = elapsed_ms(oldest.sent_at, now);
    // Measured against the best round trip, or against the best turnaround seen before when that
    // is longer: a viewer that needs 80 ms to decode a picture is no congested link.
    const std::uint64_t base = std::max(min_rtt_ms, min_turnaround_ms.value_or(0));
    std::uint64_t delay = elapsed > base ? elapsed - base : 0;
    if (!min_turnaround_ms || elapsed <= *min_turnaround_ms ||
        now - *min_turnaround_at > std::chrono::seconds(10)) {
        min_turnaround_ms = elapsed;
        min_turnaround_at = now;
    }
    // A big frame's own transfer time is no sign of a slower link: its delay counts as that of
    // a measured-size frame crossing the same link.
    if (oldest.bytes > kMeasuredFrameBytes)
        delay = saturating_mul(delay, kMeasuredFrameBytes) / oldest.bytes;
    const std::uint64_t previous = has_smoothed ? smoothed_delay_ms : delay;
    // Rises at once with a late acknowledgement, decays by a quarter per acknowledgement.
    smoothed_delay_ms = std::max(delay, saturating_add(saturating_mul(previous, 3) / 4, delay / 4));
    has_smoothed = true;
    if (delay >= kLateDelayMs) backoff_until = now + milliseconds(600);
}

void FramePacer::on_link_sample(std::chrono::nanoseconds smoothed_rtt,
                                std::chrono::nanoseconds min_rtt, PacingInstant now) {
    if (min_rtt <= std::chrono::nanoseconds::zero() || smoothed_rtt <= min_rtt) return;
    if (smoothed_rtt - min_rtt >= milliseconds(kLateDelayMs)) backoff_until = now + milliseconds(600);
}

void DeliveryEstimate::on_acked(std::uint64_t bytes, std::optional<std::uint64_t> turnaround_ms,
                                PacingInstant now) {
    acked.push_back(Sample{now, bytes});
    while (!acked.empty() && now - acked.front().at > milliseconds(1000)) acked.pop_front();
    if (turnaround_ms) {
        // The best of the last few seconds: an old best would hold the budget low after the
        // route changed.
        const bool stale = best_turnaround_at && now - *best_turnaround_at > milliseconds(4000);
        if (!best_turnaround_ms || stale || *turnaround_ms <= *best_turnaround_ms) {
            best_turnaround_ms = *turnaround_ms;
            best_turnaround_at = now;
        }
    }
}

std::optional<std::uint64_t> DeliveryEstimate::rate(PacingInstant now) const {
    if (acked.size() < 2) return std::nullopt;
    std::uint64_t bytes = 0;
    for (std::size_t i = 1; i < acked.size(); ++i) bytes = saturating_add(bytes, acked[i].bytes);
    const std::uint64_t span = std::max<std::uint64_t>(elapsed_ms(acked.front().at, now), 1);
    return saturating_mul(bytes, 1000) / span;
}

std::optional<std::uint64_t> DeliveryEstimate::budget(std::optional<std::uint64_t> rtt_ms,
                                                      PacingInstant now) const {
    const auto r = rate(now);
    if (!r) return std::nullopt;
    const std::uint64_t round_trip =
        std::max(rtt_ms.value_or(0), best_turnaround_ms.value_or(0)) + 16;  // a frame interval
    const std::uint64_t bytes = saturating_mul(*r, round_trip) / 1000;
    return std::max<std::uint64_t>(saturating_mul(bytes, 2), 65536);
}

std::uint64_t FramePacingState::pending_bytes() const {
    std::uint64_t sum = 0;
    for (const auto& e : ring.entries) sum = saturating_add(sum, e.size);
    return sum;
}

bool FramePacer::backing_off_by_deadline(PacingInstant now) const {
    return backoff_until && *backoff_until > now;
}

bool FramePacer::is_backing_off(PacingInstant now) const {
    return backing_off_by_deadline(now) || (has_smoothed && smoothed_delay_ms > 40);
}

std::uint8_t FramePacer::pacing_level(std::optional<std::uint64_t> rtt_ms, bool tunnelled,
                                      PacingInstant now) const {
    if (tunnelled) return 1;
    if (backing_off_by_deadline(now)) return 1;
    for (const InFlight& f : in_flight)
        if (f.size == 0 || f.size > 32768) return 1;
    if (rtt_ms && *rtt_ms < 81 && has_smoothed && smoothed_delay_ms < 13 && last_size >= 1 &&
        last_size <= 16384)
        return 4;
    if (!rtt_ms || last_size == 0) return 1;
    const std::uint64_t rtt = *rtt_ms;
    if (last_size <= 32768 && has_smoothed && rtt >= 80) {
        if (rtt < 181 && smoothed_delay_ms < 33) return 6;
        if (smoothed_delay_ms < 33 && rtt < 251) return 4;
    }
    if (last_size <= 49152 && has_smoothed)
        return (rtt < 251 && smoothed_delay_ms < 56) ? 2 : 1;
    return 1;
}

std::uint8_t sixty_fps_pacing_level(const FramePacer& pacer, std::optional<std::uint64_t> rtt_ms,
                                    bool tunnelled, PacingInstant now) {
    if (pacer.backing_off_by_deadline(now)) return 1;
    if (!rtt_ms || pacer.last_size == 0) return 1;
    const std::uint64_t rtt = *rtt_ms;
    const std::uint64_t smoothed = pacer.smoothed_delay_ms;
    if (pacer.last_size <= 32768 && pacer.has_smoothed && rtt >= 80) {
        if (!tunnelled && rtt <= 180 && smoothed < 33) return 6;
        if (smoothed < 33 && rtt <= 250) {
            if (!tunnelled) return 4;
            return rtt < 121 ? 2 : 1;
        }
    }
    if (pacer.last_size <= 49152 && pacer.has_smoothed) {
        if (rtt <= 250 && !tunnelled) return smoothed <= 55 ? 2 : 1;
        return (rtt < 121 && smoothed < 56) ? 2 : 1;
    }
    return 1;
}

void SentFrameRing::push(std::uint64_t size, bool h264_inter) {
    entries.push_back(Entry{size, h264_inter});
    last_flag = h264_inter;
}

void SentFrameRing::clear() {
    entries.clear();
    last_flag = false;
}

void SentFrameRing::pop_oldest() {
    if (!entries.empty()) entries.pop_front();
}

std::uint8_t SentFrameRing::frame_window(bool h264_active, bool confirmed,
                                         std::optional<std::uint64_t> rtt_ms, bool backing_off,
                                         std::uint8_t level) const {
    if (!h264_active || !last_flag || !rtt_ms) return level;
    for (const Entry& e : entries)
        if (!e.h264_inter) return level;
    const std::uint64_t cap = !confirmed ? 6 : (backing_off ? 12 : 24);
    if (!entries.empty()) {
        std::uint64_t sum = 0;
        for (const Entry& e : entries) sum = saturating_add(sum, e.size);
        const std::uint64_t threshold =
            !confirmed ? (backing_off ? 98304 : 196608) : (backing_off ? 262144 : 524288);
        if (sum >= threshold)
            return static_cast<std::uint8_t>(std::min<std::uint64_t>(entries.size(), cap));
    }
    const std::uint64_t rate = (backing_off || !confirmed) ? 30 : 60;
    const std::uint64_t product = saturating_mul(*rtt_ms, rate);
    const std::uint64_t m = saturating_add(product / 1000 + (product % 1000 != 0 ? 1 : 0), 2);
    const std::uint64_t low = confirmed ? 3 : 2;
    return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(m, low, cap));
}

PacingInstant ack_deadline(std::optional<std::uint64_t> rtt_ms, PacingInstant now) {
    if (rtt_ms && *rtt_ms >= (std::uint64_t{1} << 62)) return now + milliseconds(4000);
    std::uint64_t t = rtt_ms ? 4 * *rtt_ms : 0;
    t = std::clamp<std::uint64_t>(t, 1000, 4000);
    return now + milliseconds(t);
}

void FramePacingState::recompute(const PacingInputs& inputs, PacingInstant now) {
    sixty_fps_mode = play_fps == 60;
    level = sixty_fps_mode ? sixty_fps_pacing_level(pacer, rtt_ms, inputs.tunnelled, now)
                           : pacer.pacing_level(rtt_ms, inputs.tunnelled, now);
    confirmed_h264 = inputs.h264_in_use && inputs.format_confirmed;
    frame_window = ring.frame_window(inputs.h264_in_use, confirmed_h264, rtt_ms,
                                     pacer.is_backing_off(now), level);
    budget_full = false;
    if (inputs.lan_direct_active) {
        capture_allowed = !inputs.direct_send_running;
    } else if (inputs.waiting_for_base) {
        capture_allowed = false;
    } else if (ack_paced) {
        capture_allowed = frames_in_flight < frame_window;
        // What waits for acknowledgement stays within about a round trip of the link plus a
        // frame: beyond that a new picture would only queue behind older ones. Held back, the
        // changes gather in the pending capture, and the newest picture goes when there is room.
        byte_budget = delivery.budget(rtt_ms, now);
        if (inputs.link_window_bytes > 0) {
            const std::uint64_t link = saturating_add(inputs.link_window_bytes, ring.entries.empty() ? 0 : ring.entries.back().size);
            byte_budget = byte_budget ? std::min(*byte_budget, std::max<std::uint64_t>(link, 65536))
                                      : std::max<std::uint64_t>(link, 65536);
        }
        budget_full = frames_in_flight > 0 && byte_budget && pending_bytes() >= *byte_budget;
        if (budget_full) capture_allowed = false;
    } else {
        capture_allowed = true;
    }
}

PacingInstant FramePacingState::capture_fire_at(bool encoder_or_gpu_running,
                                                PacingInstant now) const {
    if (capture_now && capture_allowed && encoder_or_gpu_running) return now;
    return next_capture_at;
}

std::optional<PacingInstant> FramePacingState::ack_timer_at(bool host_session,
                                                            bool step_running) const {
    // A full byte budget holds captures back as a full window does: an acknowledgement that
    // never comes must not stop the screen either way.
    if (!host_session || !frame_ack_deadline || !ack_paced ||
        (frames_in_flight < frame_window && !budget_full) || step_running)
        return std::nullopt;
    return frame_ack_deadline;
}

void FramePacingState::on_screen_message_sent(SentScreenMessage kind, std::uint64_t length,
                                              PacingInstant now) {
    if (frames_in_flight < 255) ++frames_in_flight;
    ring.push(length, kind == SentScreenMessage::H264Frame);
    if (!frame_ack_deadline) frame_ack_deadline = ack_deadline(rtt_ms, now);
    // H.264 frames hold the normal level at 1 and never feed the delay estimate: they are
    // acknowledged once decoded, and a busy viewer's decoding would read as a slow link (the
    // connection's own round trip and the byte budget watch their road).
    const bool measured = sixty_fps_mode || kind == SentScreenMessage::RegionFrame;
    pacer.on_frame_sent(measured ? length : 0, now);
}

namespace {

// The oldest frame's acknowledgement, for the delivery estimate.
void note_delivery(FramePacingState& s, PacingInstant now) {
    const std::uint64_t bytes = s.ring.entries.empty() ? 0 : s.ring.entries.front().size;
    std::optional<std::uint64_t> turnaround;
    if (!s.pacer.in_flight.empty()) turnaround = elapsed_ms(s.pacer.in_flight.front().sent_at, now);
    s.delivery.on_acked(bytes, turnaround, now);
}

}  // namespace

void FramePacingState::on_screen_ack(PacingInstant now) {
    const std::uint8_t old_count = frames_in_flight;
    if (frames_in_flight > 0) --frames_in_flight;
    note_delivery(*this, now);
    ring.pop_oldest();
    pacer.on_frame_acked(rtt_ms, now);
    if (old_count >= frame_window && frames_in_flight < frame_window) capture_now = true;
    if (frames_in_flight > 0)
        frame_ack_deadline = ack_deadline(rtt_ms, now);
    else
        frame_ack_deadline.reset();
}

void FramePacingState::on_base_ready(PacingInstant now) {
    if (frames_in_flight > 0) --frames_in_flight;
    note_delivery(*this, now);
    ring.pop_oldest();
    pacer.on_frame_acked(rtt_ms, now);
    frame_ack_deadline.reset();
}

void FramePacingState::on_ack_timeout(PacingInstant now) {
    frames_in_flight = 0;
    ring.clear();
    pacer = FramePacer{};
    delivery = DeliveryEstimate{};
    frame_ack_deadline.reset();
    next_capture_at = now;
}

CaptureSchedule FramePacingState::on_capture_start(bool started_early, bool h264_disabled,
                                                   bool lan_direct_active, PacingInstant now) {
    CaptureSchedule schedule;
    const bool backing_off = pacer.is_backing_off(now);
    const std::uint32_t wanted = std::max(record_fps, play_fps);
    if (!h264_disabled)
        schedule.capture_rate = backing_off ? 30 : std::clamp<std::uint32_t>(wanted, 60, 120);
    else
        schedule.capture_rate = wanted;
    schedule.bitrate_ceiling = backing_off ? 2000000 : (lan_direct_active ? 16000000 : 8000000);
    // A rate of 0 would stop the screen; one frame a second is the least.
    const std::uint32_t rate = std::max<std::uint32_t>(schedule.capture_rate, 1);
    schedule.interval = ack_paced ? std::chrono::nanoseconds(1000000000LL / rate)
                                  : std::chrono::nanoseconds(milliseconds(100));
    capture_now = false;
    if (!started_early) {
        last_capture_start = now;
        next_capture_at = now + schedule.interval;
    }
    return schedule;
}

void FramePacingState::on_encoder_ready(bool capture_armed) {
    if (capture_allowed && capture_armed) capture_now = true;
}

void FramePacingState::on_input_applied(PacingInstant now) {
    next_capture_at =
        std::min(next_capture_at, std::max(now + milliseconds(4), last_capture_start + milliseconds(16)));
}

void FramePacingState::on_direct_screen_armed(PacingInstant now) { next_capture_at = now; }

bool FramePacingState::datagrams_allowed(PacingInstant now) const {
    return !pacer.is_backing_off(now);
}

void FramePacingState::on_host_session_start() {
    ack_paced = true;
    frames_in_flight = 0;
    ring.clear();
    pacer = FramePacer{};
    delivery = DeliveryEstimate{};
    frame_ack_deadline.reset();
}

void FramePacingState::on_h264_off(PacingInstant now) {
    frames_in_flight = 0;
    ring.clear();
    frame_ack_deadline.reset();
    next_capture_at = now;
}

void FramePacingState::on_session_reset() {
    ack_paced = false;
    record_fps = 0;
    play_fps = 30;
    frames_in_flight = 0;
    capture_now = false;
    frame_ack_deadline.reset();
    ring.clear();
    pacer = FramePacer{};
    delivery = DeliveryEstimate{};
    rtt_ms.reset();
}

}  // namespace qm
