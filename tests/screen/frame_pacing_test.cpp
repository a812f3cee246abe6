#include "screen/frame_pacing.h"

#include <gtest/gtest.h>

#include <optional>

namespace qm {
namespace {

using std::chrono::milliseconds;

const PacingInstant t0 = PacingInstant{} + std::chrono::hours(1);

TEST(AckDeadline, KeepsFourRoundTripsWithinOneToFourSeconds) {
    struct Case {
        std::optional<std::uint64_t> rtt;
        std::int64_t expected_ms;
    };
    const Case cases[] = {
        {std::nullopt, 1000}, {0, 1000}, {100, 1000}, {300, 1200},
        {999, 3996},          {2000, 4000}, {std::uint64_t{1} << 62, 4000}, {UINT64_MAX / 2, 4000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ack_deadline(c.rtt, t0) - t0, milliseconds(c.expected_ms))
            << (c.rtt ? *c.rtt : 0);
}

TEST(FramePacer, AckWithoutRoundTripOnlyConsumesTheOldestEntry) {
    FramePacer pacer;
    pacer.on_frame_sent(1000, t0);
    pacer.on_frame_sent(2000, t0);
    pacer.on_frame_acked(std::nullopt, t0 + milliseconds(500));
    EXPECT_EQ(pacer.in_flight.size(), 1u);
    EXPECT_EQ(pacer.in_flight.front().size, 2000u);
    EXPECT_FALSE(pacer.has_smoothed);
    EXPECT_FALSE(pacer.has_min_rtt);
    EXPECT_FALSE(pacer.is_backing_off(t0 + milliseconds(500)));
    pacer.on_frame_acked(20, t0);
    pacer.on_frame_acked(20, t0);  // nothing left: no change
    EXPECT_TRUE(pacer.in_flight.empty());
    EXPECT_EQ(pacer.last_size, 2000u);
}

// Every acknowledged frame teaches the estimate; a frame above 48 KiB with its delay scaled to
// that size, so that a big picture alone does not look like a slow link while seconds of
// queueing still do.
TEST(FramePacer, BigFramesTeachTheEstimateWithTheirDelayScaled) {
    {
        FramePacer pacer;
        pacer.on_frame_sent(0, t0);
        pacer.on_frame_acked(10, t0 + milliseconds(500));
        EXPECT_FALSE(pacer.has_smoothed);
        EXPECT_TRUE(pacer.in_flight.empty());
    }
    struct Case {
        std::uint64_t bytes;
        int acked_after_ms;
        std::uint64_t smoothed;
        bool backs_off;
    };
    const Case cases[] = {
        {49152, 30, 20, false},
        {98304, 50, 20, false},      // twice the size: half the delay
        {491520, 210, 20, false},    // a key frame of 480 KiB over 200 ms
        {491520, 3010, 300, true},   // the same frame after three seconds in queues
        {196608, 234, 56, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        FramePacer pacer;
        pacer.on_frame_sent(0, c.bytes, t0);
        EXPECT_EQ(pacer.last_size, 0u);  // the level rules still see an unmeasured frame
        const auto at = t0 + milliseconds(c.acked_after_ms);
        pacer.on_frame_acked(10, at);
        ASSERT_TRUE(pacer.has_smoothed);
        EXPECT_EQ(pacer.smoothed_delay_ms, c.smoothed);
        EXPECT_EQ(pacer.is_backing_off(at), c.backs_off);
    }
}

// The connection's own round trip 56 ms above its best is queueing on the way: back off.
TEST(FramePacer, QueueingOnTheLinkBacksOff) {
    using std::chrono::nanoseconds;
    for (auto [smoothed, backs_off] : {std::pair{76, true}, std::pair{75, false}}) {
        FramePacer pacer;
        pacer.on_link_sample(milliseconds(smoothed), milliseconds(20), t0);
        EXPECT_EQ(pacer.is_backing_off(t0), backs_off) << smoothed;
        EXPECT_FALSE(pacer.is_backing_off(t0 + milliseconds(600)));
    }
    FramePacer unknown;
    unknown.on_link_sample(milliseconds(500), nanoseconds(0), t0);  // no sample yet
    EXPECT_FALSE(unknown.is_backing_off(t0));
}

TEST(FramePacer, BackOffStartsAtFiftySixMillisecondsAboveTheBestRoundTrip) {
    for (auto [late, backs_off] : {std::pair{56, true}, std::pair{55, false}}) {
        FramePacer pacer;
        pacer.on_frame_sent(1000, t0);
        pacer.on_frame_acked(20, t0 + milliseconds(20));  // best round trip 20, delay 0
        const PacingInstant sent = t0 + milliseconds(100);
        pacer.on_frame_sent(1000, sent);
        const PacingInstant acked = sent + milliseconds(20 + late);
        pacer.on_frame_acked(20, acked);
        EXPECT_EQ(pacer.backing_off_by_deadline(acked), backs_off) << late;
        if (backs_off) {
            EXPECT_EQ(*pacer.backoff_until, acked + milliseconds(600));
            EXPECT_FALSE(pacer.backing_off_by_deadline(acked + milliseconds(600)));
        }
        EXPECT_EQ(pacer.smoothed_delay_ms, static_cast<std::uint64_t>(late));
    }
}

TEST(FramePacer, SmoothedDelayRisesAtOnceAndDecaysByAQuarter) {
    FramePacer pacer;
    const auto ack_after = [&](std::int64_t ms) {
        pacer.on_frame_sent(1000, t0);
        pacer.on_frame_acked(0, t0 + milliseconds(ms));
    };
    ack_after(40);
    EXPECT_EQ(pacer.smoothed_delay_ms, 40u);
    ack_after(0);
    EXPECT_EQ(pacer.smoothed_delay_ms, 30u);
    ack_after(0);
    EXPECT_EQ(pacer.smoothed_delay_ms, 22u);  // 30 * 3 / 4 = 22
    ack_after(50);
    EXPECT_EQ(pacer.smoothed_delay_ms, 50u);
}

TEST(FramePacer, BackingOffAboveFortyMillisecondsSmoothed) {
    FramePacer pacer;
    pacer.has_smoothed = true;
    pacer.smoothed_delay_ms = 40;
    EXPECT_FALSE(pacer.is_backing_off(t0));
    pacer.smoothed_delay_ms = 41;
    EXPECT_TRUE(pacer.is_backing_off(t0));
}

struct LevelCase {
    const char* name;
    std::optional<std::uint64_t> rtt;
    bool tunnelled;
    std::optional<std::uint64_t> smoothed;  // none: no estimate yet
    std::uint64_t last_size;
    bool deadline_backoff;
    std::uint8_t normal;
    std::uint8_t sixty;
};

FramePacer pacer_for(const LevelCase& c) {
    FramePacer pacer;
    pacer.has_smoothed = c.smoothed.has_value();
    pacer.smoothed_delay_ms = c.smoothed.value_or(0);
    pacer.last_size = c.last_size;
    if (c.deadline_backoff) pacer.backoff_until = t0 + milliseconds(100);
    return pacer;
}

TEST(FramePacer, PacingLevelTable) {
    const LevelCase cases[] = {
        {"tunnel, good link", 100, true, 10, 10000, false, 1, 2},
        {"tunnel, 60 fps long rtt", 150, true, 10, 10000, false, 1, 1},
        {"deadline back-off", 50, false, 5, 1000, true, 1, 1},
        {"short rtt, small frames", 50, false, 5, 16384, false, 4, 2},
        {"rtt 80 small smoothed", 80, false, 12, 1000, false, 4, 6},
        {"rtt 81 not short", 81, false, 12, 1000, false, 6, 6},
        {"no rtt", std::nullopt, false, 5, 1000, false, 1, 1},
        {"nothing sent yet", 50, false, 5, 0, false, 1, 1},
        {"rtt 180", 180, false, 20, 30000, false, 6, 6},
        {"rtt 181", 181, false, 20, 30000, false, 4, 4},
        {"rtt 250", 250, false, 32, 30000, false, 4, 4},
        {"rtt 251", 251, false, 20, 30000, false, 1, 1},
        {"smoothed 33", 100, false, 33, 30000, false, 2, 2},
        {"smoothed 55", 100, false, 55, 40000, false, 2, 2},
        {"smoothed 56", 100, false, 56, 40000, false, 1, 1},
        {"large frames", 100, false, 5, 49153, false, 1, 1},
        {"no estimate", 100, false, std::nullopt, 1000, false, 1, 1},
        {"short rtt, 20 KiB", 50, false, 5, 20000, false, 2, 2},
        {"tunnel 60 fps rtt 121", 121, true, 10, 30000, false, 1, 1},
        {"tunnel 60 fps rtt 120", 120, true, 10, 30000, false, 1, 2},
    };
    for (const LevelCase& c : cases) {
        const FramePacer pacer = pacer_for(c);
        EXPECT_EQ(pacer.pacing_level(c.rtt, c.tunnelled, t0), c.normal) << c.name;
        EXPECT_EQ(sixty_fps_pacing_level(pacer, c.rtt, c.tunnelled, t0), c.sixty) << c.name;
    }
}

TEST(FramePacer, NormalLevelFallsToOneWithAnUnmeasuredFrameInFlight) {
    FramePacer pacer;
    pacer.has_smoothed = true;
    pacer.smoothed_delay_ms = 5;
    pacer.on_frame_sent(1000, t0);
    EXPECT_EQ(pacer.pacing_level(50, false, t0), 4);
    pacer.on_frame_sent(40000, t0);
    pacer.last_size = 1000;
    EXPECT_EQ(pacer.pacing_level(50, false, t0), 1);
    EXPECT_EQ(sixty_fps_pacing_level(pacer, 50, false, t0), 2);  // ignores what is in flight
}

TEST(FramePacer, OverTheTunnelTheLevelsStayLow) {
    for (std::uint64_t rtt : {0, 50, 80, 120, 121, 180, 250, 400}) {
        for (std::uint64_t smoothed : {0, 12, 32, 55}) {
            for (std::uint64_t size : {1, 16384, 32768, 49152}) {
                const LevelCase c{"", rtt, true, smoothed, size, false, 0, 0};
                const FramePacer pacer = pacer_for(c);
                EXPECT_EQ(pacer.pacing_level(rtt, true, t0), 1);
                EXPECT_LE(sixty_fps_pacing_level(pacer, rtt, true, t0), 2);
            }
        }
    }
}

TEST(SentFrameRing, FrameWindowTable) {
    struct Case {
        const char* name;
        std::vector<SentFrameRing::Entry> entries;
        bool h264_active, confirmed;
        std::optional<std::uint64_t> rtt;
        bool backing_off;
        std::uint8_t expected;
    };
    const std::vector<SentFrameRing::Entry> five_inter(5, {40000, true});
    std::vector<SentFrameRing::Entry> with_region = five_inter;
    with_region[2].h264_inter = false;
    const Case cases[] = {
        {"five inter frames, byte budget, not confirmed", five_inter, true, false, 100, false, 5},
        {"a region frame among them", with_region, true, false, 100, false, 3},
        {"H.264 off", five_inter, false, false, 100, false, 3},
        {"no round trip", five_inter, true, true, std::nullopt, false, 3},
        {"confirmed, rtt 100", {{1000, true}}, true, true, 100, false, 8},
        {"confirmed, backing off: 30 fps", {{1000, true}}, true, true, 100, true, 5},
        {"rtt 10 confirmed", {{1000, true}}, true, true, 10, false, 3},
        {"rtt 10 not confirmed", {{1000, true}}, true, false, 10, false, 3},
        {"rtt 0 not confirmed", {{1000, true}}, true, false, 0, false, 2},
        {"rtt 0 confirmed", {{1000, true}}, true, true, 0, false, 3},
        {"long rtt capped, confirmed", {{1000, true}}, true, true, 2000, false, 24},
        {"long rtt capped, backing off", {{1000, true}}, true, true, 2000, true, 12},
        {"long rtt capped, not confirmed", {{1000, true}}, true, false, 2000, false, 6},
        {"huge rtt saturates", {{1000, true}}, true, true, UINT64_MAX, false, 24},
        {"confirmed budget 512 KiB", std::vector<SentFrameRing::Entry>(4, {131072, true}), true, true, 2000, false, 4},
        {"confirmed below budget", std::vector<SentFrameRing::Entry>(4, {131071, true}), true, true, 100, false, 8},
        {"backing-off budget 96 KiB", std::vector<SentFrameRing::Entry>(2, {49152, true}), true, false, 2000, true, 2},
    };
    for (const Case& c : cases) {
        SentFrameRing ring;
        for (const auto& e : c.entries) ring.push(e.size, e.h264_inter);
        EXPECT_EQ(ring.frame_window(c.h264_active, c.confirmed, c.rtt, c.backing_off, 3), c.expected)
            << c.name;
    }
}

TEST(SentFrameRing, LastPushDecidesAndClearForgets) {
    SentFrameRing ring;
    ring.push(1000, true);
    ring.pop_oldest();
    EXPECT_EQ(ring.frame_window(true, true, 100, false, 1), 8);  // empty, but last push was inter
    ring.push(1000, false);
    ring.pop_oldest();
    EXPECT_EQ(ring.frame_window(true, true, 100, false, 1), 1);
    ring.push(1000, true);
    ring.clear();
    EXPECT_FALSE(ring.last_flag);
    EXPECT_EQ(ring.frame_window(true, true, 100, false, 1), 1);
}

TEST(FramePacingState, AcknowledgementsOpenTheWindowAndMoveTheDeadline) {
    FramePacingState s(t0);
    s.on_host_session_start();
    s.rtt_ms = 300;
    s.recompute(PacingInputs{}, t0);
    EXPECT_EQ(s.frame_window, 1);
    EXPECT_TRUE(s.capture_allowed);

    s.on_screen_message_sent(SentScreenMessage::RegionFrame, 2000, t0);
    EXPECT_EQ(s.frames_in_flight, 1);
    EXPECT_EQ(*s.frame_ack_deadline, t0 + milliseconds(1200));
    EXPECT_EQ(s.pacer.last_size, 2000u);
    s.recompute(PacingInputs{}, t0);
    EXPECT_FALSE(s.capture_allowed);
    EXPECT_EQ(s.ack_timer_at(true, false), t0 + milliseconds(1200));
    EXPECT_EQ(s.ack_timer_at(true, true), std::nullopt);  // never while a step runs

    s.on_screen_ack(t0 + milliseconds(300));
    EXPECT_EQ(s.frames_in_flight, 0);
    EXPECT_TRUE(s.capture_now);
    EXPECT_FALSE(s.frame_ack_deadline);
    s.on_screen_ack(t0 + milliseconds(300));  // stays at 0
    EXPECT_EQ(s.frames_in_flight, 0);
}

TEST(FramePacingState, H264FramesHoldTheNormalLevelAndNeverFeedTheEstimate) {
    FramePacingState s(t0);
    s.on_host_session_start();
    s.on_screen_message_sent(SentScreenMessage::H264Frame, 30000, t0);
    EXPECT_EQ(s.pacer.last_size, 0u);
    EXPECT_TRUE(s.ring.last_flag);
    s.on_screen_message_sent(SentScreenMessage::H264Base, 90000, t0);
    EXPECT_FALSE(s.ring.last_flag);
    s.play_fps = 60;
    s.recompute(PacingInputs{}, t0);
    s.on_screen_message_sent(SentScreenMessage::H264Frame, 30000, t0);
    EXPECT_EQ(s.pacer.last_size, 30000u);  // the 60-frames rule measures every frame
}

// Region frames of any size teach the estimate: seconds in queues back the pacer off.
TEST(FramePacingState, BigRegionFramesBackOffWhenTheyQueue) {
    FramePacingState s(t0);
    s.on_host_session_start();
    s.rtt_ms = 20;
    s.on_screen_message_sent(SentScreenMessage::RegionFrame, 300000, t0);
    s.on_screen_message_sent(SentScreenMessage::RegionFrame, 300000, t0);
    s.on_screen_ack(t0 + milliseconds(120));   // best turnaround 120 ms
    EXPECT_FALSE(s.pacer.is_backing_off(t0 + milliseconds(120)));
    s.on_screen_ack(t0 + milliseconds(2120));  // 2 s later than the best
    EXPECT_TRUE(s.pacer.is_backing_off(t0 + milliseconds(2120)));
    EXPECT_EQ(s.pacer.smoothed_delay_ms, 2000u * 49152 / 300000);
}

// What waits for acknowledgement stays within about a round trip of what the link delivers,
// plus a frame: the congestion window bounds it, and so does the rate the acknowledgements show.
TEST(FramePacingState, ScreenBytesWaitingStayWithinTheLinksRoundTrip) {
    FramePacingState s(t0);
    s.on_host_session_start();
    s.rtt_ms = 100;
    PacingInputs link;
    link.h264_in_use = true;
    link.format_confirmed = true;
    link.link_window_bytes = 100000;
    auto now = t0;
    // H.264 inter frames of 40 kB: the window alone would allow several.
    s.on_screen_message_sent(SentScreenMessage::H264Frame, 40000, now);
    s.on_screen_message_sent(SentScreenMessage::H264Frame, 40000, now);
    s.recompute(link, now);
    EXPECT_EQ(s.frame_window, 8);
    EXPECT_TRUE(s.capture_allowed);  // 80 kB < window + frame
    s.on_screen_message_sent(SentScreenMessage::H264Frame, 40000, now);
    s.on_screen_message_sent(SentScreenMessage::H264Frame, 40000, now);
    s.recompute(link, now);
    EXPECT_FALSE(s.capture_allowed);  // 160 kB >= 100 kB + 40 kB
    EXPECT_EQ(*s.byte_budget, 140000u);
    // Held back by bytes, not frames: an acknowledgement that never comes still ends in the
    // acknowledgement timeout.
    EXPECT_LT(s.frames_in_flight, s.frame_window);
    EXPECT_EQ(s.ack_timer_at(true, false), s.frame_ack_deadline);

    // Acknowledgements show 40 kB every 100 ms (400 kB/s): 2 × 400 kB/s × (100 ms round trip +
    // a 16 ms frame interval) may wait.
    PacingInputs wide = link;
    wide.link_window_bytes = 10000000;
    for (int i = 0; i < 4; ++i) {
        now += milliseconds(100);
        s.on_screen_ack(now);
        s.on_screen_message_sent(SentScreenMessage::H264Frame, 40000, now);
    }
    s.recompute(wide, now);
    ASSERT_TRUE(s.byte_budget);
    EXPECT_EQ(*s.byte_budget, 92800u);
    EXPECT_FALSE(s.capture_allowed);  // 160 kB waiting
    // Nothing in flight: a capture is always allowed.
    for (int i = 0; i < 4; ++i) s.on_screen_ack(now);
    s.recompute(wide, now);
    EXPECT_TRUE(s.capture_allowed);
}

TEST(FramePacingState, CapturePermission) {
    struct Case {
        const char* name;
        PacingInputs inputs;
        bool ack_paced;
        std::uint8_t in_flight;
        bool expected;
    };
    const Case cases[] = {
        {"LAN direct idle", {.lan_direct_active = true, .waiting_for_base = true}, true, 9, true},
        {"LAN direct sending", {.lan_direct_active = true, .direct_send_running = true}, true, 0, false},
        {"waiting for base", {.waiting_for_base = true}, false, 0, false},
        {"window full", {}, true, 1, false},
        {"window open", {}, true, 0, true},
        {"not paced", {}, false, 9, true},
    };
    for (const Case& c : cases) {
        FramePacingState s(t0);
        s.ack_paced = c.ack_paced;
        s.frames_in_flight = c.in_flight;
        s.recompute(c.inputs, t0);
        EXPECT_EQ(s.capture_allowed, c.expected) << c.name;
    }
}

TEST(FramePacingState, CaptureSchedule) {
    FramePacingState s(t0);
    s.on_host_session_start();
    CaptureSchedule a = s.on_capture_start(false, false, false, t0);
    EXPECT_EQ(a.capture_rate, 60u);  // play 30 lifted to at least 60
    EXPECT_EQ(a.bitrate_ceiling, 8000000u);
    EXPECT_EQ(s.next_capture_at, t0 + a.interval);
    EXPECT_EQ(a.interval, std::chrono::nanoseconds(16666666));

    s.record_fps = 120;
    CaptureSchedule b = s.on_capture_start(false, false, true, t0);
    EXPECT_EQ(b.capture_rate, 120u);
    EXPECT_EQ(b.bitrate_ceiling, 16000000u);

    s.pacer.backoff_until = t0 + milliseconds(600);
    CaptureSchedule c = s.on_capture_start(false, false, true, t0);
    EXPECT_EQ(c.capture_rate, 30u);
    EXPECT_EQ(c.bitrate_ceiling, 2000000u);

    s.pacer.backoff_until.reset();
    CaptureSchedule d = s.on_capture_start(false, true, false, t0);
    EXPECT_EQ(d.capture_rate, 120u);  // H.264 disabled: max(record, play) as it is

    // A step started early by capture_now leaves the schedule as it was.
    s.capture_now = true;
    const PacingInstant before = s.next_capture_at;
    s.on_capture_start(true, false, false, t0 + milliseconds(5));
    EXPECT_FALSE(s.capture_now);
    EXPECT_EQ(s.next_capture_at, before);

    FramePacingState unpaced(t0);
    EXPECT_EQ(unpaced.on_capture_start(false, false, false, t0).interval, milliseconds(100));
}

TEST(FramePacingState, PullForwardAndFiring) {
    FramePacingState s(t0);
    s.last_capture_start = t0;
    s.next_capture_at = t0 + milliseconds(100);
    s.on_input_applied(t0 + milliseconds(2));
    EXPECT_EQ(s.next_capture_at, t0 + milliseconds(16));
    s.on_input_applied(t0 + milliseconds(30));
    EXPECT_EQ(s.next_capture_at, t0 + milliseconds(16));  // never later than it was

    s.recompute(PacingInputs{}, t0);
    s.on_encoder_ready(false);
    EXPECT_FALSE(s.capture_now);
    s.on_encoder_ready(true);
    EXPECT_TRUE(s.capture_now);
    EXPECT_EQ(s.capture_fire_at(true, t0 + milliseconds(1)), t0 + milliseconds(1));
    EXPECT_EQ(s.capture_fire_at(false, t0 + milliseconds(1)), s.next_capture_at);
}

TEST(FramePacingState, TimeoutAndResetsForgetWhatIsInFlight) {
    FramePacingState s(t0);
    s.on_host_session_start();
    s.rtt_ms = 40;
    s.on_screen_message_sent(SentScreenMessage::RegionFrame, 1000, t0);
    s.on_screen_message_sent(SentScreenMessage::RegionFrame, 1000, t0);
    s.on_ack_timeout(t0 + milliseconds(1000));
    EXPECT_EQ(s.frames_in_flight, 0);
    EXPECT_TRUE(s.ring.entries.empty());
    EXPECT_TRUE(s.pacer.in_flight.empty());
    EXPECT_FALSE(s.frame_ack_deadline);
    EXPECT_EQ(s.next_capture_at, t0 + milliseconds(1000));

    s.on_screen_message_sent(SentScreenMessage::H264Base, 1000, t0);
    s.on_base_ready(t0 + milliseconds(10));
    EXPECT_EQ(s.frames_in_flight, 0);
    EXPECT_FALSE(s.capture_now);  // a base acknowledgement does not pull the capture in

    s.on_screen_message_sent(SentScreenMessage::RegionFrame, 1000, t0);
    s.pacer.has_smoothed = true;
    s.on_h264_off(t0);
    EXPECT_EQ(s.frames_in_flight, 0);
    EXPECT_TRUE(s.pacer.has_smoothed);  // the estimate stays

    s.play_fps = 60;
    s.record_fps = 90;
    s.on_session_reset();
    EXPECT_FALSE(s.ack_paced);
    EXPECT_EQ(s.play_fps, 30);
    EXPECT_EQ(s.record_fps, 0);
    EXPECT_FALSE(s.rtt_ms);
    EXPECT_FALSE(s.pacer.has_smoothed);
}

TEST(FramePacingState, DatagramsOnlyWhileNotBackingOff) {
    FramePacingState s(t0);
    EXPECT_TRUE(s.datagrams_allowed(t0));
    s.pacer.backoff_until = t0 + milliseconds(1);
    EXPECT_FALSE(s.datagrams_allowed(t0));
    EXPECT_TRUE(s.datagrams_allowed(t0 + milliseconds(1)));
}

}  // namespace
}  // namespace qm
