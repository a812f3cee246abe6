// The streamer's H.264 route with the real encoder: region frames until the viewer confirms the
// format, the primed step, the switch to "QMSCREENH", the frame-rate and size rules, and outputs
// that come back too late.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "avc_stream/avc_messages.h"
#include "h264_encoder/h264_encoder_worker.h"
#include "screen/h264_route.h"
#include "screen/screen_streamer.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Kind = H264RouteOutcome::Kind;

// Counts the encoder thread's wake-ups; the count outlives a detached thread's last call.
class Wakes {
public:
    std::function<void()> callback() {
        return [state = state_] {
            std::lock_guard lock(state->mutex);
            ++state->count;
            state->changed.notify_all();
        };
    }
    int count() {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }
    bool wait_for(int n) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 20s, [&] { return state_->count >= n; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

ScreenImage picture(std::uint64_t width, std::uint64_t height, std::uint8_t shade = 0) {
    ScreenImage image{width, height, Bytes(width * height * 3)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<std::uint8_t>(i * 7 + shade);
    return image;
}

struct Route {
    ScreenStreamer st;
    Wakes wakes;
    explicit Route(std::uint32_t fps, std::uint64_t width = 320, std::uint64_t height = 240) {
        st.h264_enabled = true;
        st.fps = fps;
        st.encoder_wake = wakes.callback();
        st.pending = PendingFrame{picture(width, height), ChangeExtent::whole_frame()};
    }
    // Every reply wakes once: the ready reply, then one per submitted picture.
    int submitted = 0;
    H264RouteOutcome step() {
        // A new worker is in flight for its ready reply, which counts already.
        const H264EncoderWorker* worker = st.encoder.get();
        std::optional<WorkerInstant> before;
        if (worker && worker->in_flight()) before = worker->deadline();
        auto out = run_h264_route(st);
        if (worker && st.encoder.get() == worker && worker->in_flight() &&
            worker->deadline() != before)
            ++submitted;
        return out;
    }
    // Waits until every reply asked for so far has arrived.
    void replies_in() { EXPECT_TRUE(wakes.wait_for(1 + submitted)); }
    H264RouteOutcome step_after_reply() {
        replies_in();
        return step();
    }
    // Starts the encoder and waits until it is ready.
    void started_encoder() {
        ASSERT_EQ(step().kind, Kind::RegionRoute);
        ASSERT_TRUE(st.encoder);
        replies_in();
    }
};

TEST(H264Route, FrameRateIsBoundedAndUnconfirmedFormatKeepsRegionFrames) {
    for (auto [asked, used] : {std::pair{10u, 15u}, {90u, 60u}, {30u, 30u}}) {
        Route r(asked);
        r.started_encoder();
        EXPECT_EQ(r.st.encoder_format, (AvcFormat{320, 240, used}));
        // Without a confirmation the encoder runs, yet every step takes the region route.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(r.step().kind, Kind::RegionRoute);
        EXPECT_FALSE(r.st.h264_primed);
    }
}

TEST(H264Route, ConfirmationForAnotherRateDoesNotStartTheStream) {
    Route r(30);
    r.started_encoder();
    r.st.acknowledged_format = AvcFormat{320, 240, 25};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.step().kind, Kind::RegionRoute);
    EXPECT_FALSE(r.st.h264_started);
}

TEST(H264Route, UnsupportedSizesFail) {
    for (auto [w, h] : {std::pair{4100u, 240u}, {320u, 2306u}, {46u, 240u}, {321u, 240u}}) {
        Route r(30, w, h);
        auto out = r.step();
        EXPECT_EQ(out.kind, Kind::Failed);
        EXPECT_EQ(out.error, "Неподдерживаемый размер или частота кадров H.264");
    }
}

TEST(H264Route, ConfirmedFormatPrimesThenSendsFrames) {
    Route r(30);
    r.started_encoder();
    r.st.acknowledged_format = r.st.encoder_format;
    // Primed: a copy of the newest image goes to the encoder and nothing is sent yet.
    auto primed = r.step_after_reply();
    ASSERT_EQ(primed.kind, Kind::Message);
    EXPECT_TRUE(primed.message.empty());
    EXPECT_TRUE(r.st.h264_primed);
    EXPECT_TRUE(r.st.pending.has_value());

    auto first = r.step_after_reply();
    ASSERT_EQ(first.kind, Kind::Message);
    ASSERT_FALSE(first.message.empty());
    auto parsed = parse_h264_frame_message(first.message);
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_TRUE(r.st.h264_started);
    // Not pipelined: the newest capture is handed over one step after the output.
    EXPECT_TRUE(r.st.pending.has_value());
    EXPECT_FALSE(r.st.encoder->in_flight());
    r.st.pending = PendingFrame{picture(320, 240, 9), ChangeExtent::whole_frame()};
    auto handed = r.step();
    ASSERT_EQ(handed.kind, Kind::Message);
    EXPECT_TRUE(handed.message.empty());
    EXPECT_FALSE(r.st.pending.has_value());
    EXPECT_TRUE(r.st.encoder->in_flight());

    auto second = r.step_after_reply();
    ASSERT_EQ(second.kind, Kind::Message);
    EXPECT_FALSE(second.message.empty());

    // The session's key-frame request goes with the next picture handed over.
    const auto is_key = [](const Bytes& m) {
        auto p = parse_h264_frame_message(m);
        return p && check_annex_b_access_unit(p->access_unit).value_or(false);
    };
    EXPECT_TRUE(is_key(first.message));
    EXPECT_FALSE(is_key(second.message));
    r.st.request_key_frame();
    r.st.pending = PendingFrame{picture(320, 240, 21), ChangeExtent::whole_frame()};
    ASSERT_EQ(r.step().kind, Kind::Message);
    EXPECT_FALSE(r.st.idr_requested);
    auto third = r.step_after_reply();
    ASSERT_EQ(third.kind, Kind::Message);
    EXPECT_TRUE(is_key(third.message));
}

// Waits until the frame in flight is answered, then lets more than 90 ms pass before the step
// collects it, so that the output is late.
H264RouteOutcome late_step(Route& r, std::chrono::milliseconds late = 150ms) {
    r.replies_in();
    std::this_thread::sleep_for(late);
    return r.step();
}

TEST(H264Route, LateOutputsCostAKeyFrameThenTheLongLimitThenEndTheRoute) {
    {
        Route r(30);
        r.started_encoder();
        r.st.acknowledged_format = r.st.encoder_format;
        ASSERT_EQ(r.step_after_reply().kind, Kind::Message);  // primed
        // The first late output, before the stream started, is dropped.
        auto dropped = late_step(r);
        EXPECT_NE(dropped.kind, Kind::Failed);
        EXPECT_TRUE(r.st.late_frame_dropped);
        EXPECT_TRUE(r.st.force_full_capture);
        EXPECT_EQ(r.st.late_frames, 1);
        // A second one moves the codec to the long limit (a busy machine) and still costs a
        // key frame.
        EXPECT_FALSE(r.st.encoder->slow());
        auto slowed = late_step(r);
        EXPECT_NE(slowed.kind, Kind::Failed);
        EXPECT_TRUE(r.st.encoder->slow());
        EXPECT_TRUE(r.st.idr_requested || r.st.force_full_capture);
        // From then on such an output is on time and shown.
        auto shown = late_step(r);
        ASSERT_EQ(shown.kind, Kind::Message);
        EXPECT_FALSE(shown.message.empty());
        EXPECT_TRUE(r.st.h264_started);
        // Late even by the long limit: H.264 ends.
        r.st.pending = PendingFrame{picture(320, 240, 5), ChangeExtent::whole_frame()};
        ASSERT_EQ(r.step().kind, Kind::Message);
        auto ended = late_step(r, 2600ms);
        EXPECT_EQ(ended.kind, Kind::Failed);
        EXPECT_EQ(ended.error, "Кадр H.264 устарел");
    }
    {
        Route r(30);
        r.st.tolerate_late_frames = true;
        r.started_encoder();
        r.st.acknowledged_format = r.st.encoder_format;
        ASSERT_EQ(r.step_after_reply().kind, Kind::Message);
        for (int i = 1; i <= 3; ++i) {
            auto out = late_step(r);
            ASSERT_NE(out.kind, Kind::Failed) << "late output " << i;
            EXPECT_EQ(r.st.late_frames, i);
        }
        EXPECT_FALSE(r.st.encoder->slow());
        EXPECT_NE(late_step(r).kind, Kind::Failed);
        EXPECT_TRUE(r.st.encoder->slow());
    }
}

}  // namespace
}  // namespace qm
