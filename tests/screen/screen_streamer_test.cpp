#include "screen/screen_streamer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "screen/capture_job.h"

#include "screen/test_pictures.h"

namespace qm {
namespace {

ScreenImage blank(std::uint64_t w, std::uint64_t h) { return ScreenImage{w, h, Bytes(w * h * 3, 0)}; }

TEST(MergePending, RectanglesOfEqualSizedCapturesUniteAndAnythingElseIsWhole) {
    struct Case {
        const char* name;
        ChangeExtent first;
        std::uint64_t second_width;
        ChangeExtent second;
        ChangeExtent expected;
    };
    const Case cases[] = {
        {"two duplication frames", ChangeExtent::only({10, 10, 20, 20}), 64,
         ChangeExtent::only({100, 5, 10, 10}), ChangeExtent::only({10, 5, 100, 25})},
        {"whole capture then rectangle", ChangeExtent::whole_frame(), 64,
         ChangeExtent::only({100, 5, 10, 10}), ChangeExtent::whole_frame()},
        {"rectangle then whole capture", ChangeExtent::only({10, 10, 20, 20}), 64,
         ChangeExtent::whole_frame(), ChangeExtent::whole_frame()},
        {"size changed", ChangeExtent::only({10, 10, 20, 20}), 80,
         ChangeExtent::only({100, 5, 10, 10}), ChangeExtent::whole_frame()},
    };
    for (const Case& c : cases) {
        std::optional<PendingFrame> pending;
        merge_pending(pending, blank(64, 48), c.first);
        EXPECT_EQ(pending->extent, c.first) << c.name;
        merge_pending(pending, blank(c.second_width, 48), c.second);
        EXPECT_EQ(pending->extent, c.expected) << c.name;
        EXPECT_EQ(pending->image.width, c.second_width) << c.name;
    }
}

TEST(ScreenStreamer, ConfigureKeepsTheEncoderSettingsOnlyWhileH264IsOn) {
    ScreenStreamer s;
    int woken = 0;
    ScreenStreamerConfig on{.h264_enabled = true,
                            .fps = 60,
                            .bitrate = 8000000,
                            .acknowledged_format = AvcFormat{1920, 1080, 60},
                            .encoder_wake = [&] { ++woken; },
                            .gpu_requested = true,
                            .tolerate_late_frames = true,
                            .pipelined = true};
    s.configure(on);
    EXPECT_TRUE(s.h264_enabled);
    EXPECT_EQ(s.fps, 60u);
    EXPECT_EQ(s.bitrate, 8000000u);
    ASSERT_TRUE(s.encoder_wake);
    s.encoder_wake();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(s.gpu_requested && s.tolerate_late_frames && s.pipelined);

    ScreenStreamerConfig off = on;
    off.h264_enabled = false;
    s.configure(off);
    EXPECT_FALSE(s.h264_enabled);
    EXPECT_FALSE(s.bitrate);  // present exactly while H.264 is asked for
    EXPECT_FALSE(s.encoder_wake);
}

TEST(ScreenStreamer, ResetEncoderForgetsTheRegionBaseAndResetAllowsH264Again) {
    ScreenStreamer s;
    s.previous = blank(8, 8);
    s.lossy_area = ScreenRect{0, 0, 8, 8};
    s.resend_at = ScreenClock::now();
    s.pending = PendingFrame{blank(8, 8), ChangeExtent::whole_frame()};
    s.h264_failed = true;
    s.h264_error = "broken";
    s.late_frames = 3;
    s.force_full_capture = true;
    s.reset_encoder();
    EXPECT_FALSE(s.previous || s.lossy_area || s.resend_at || s.force_full_capture);
    EXPECT_TRUE(s.pending);  // kept: not on the GPU path
    EXPECT_TRUE(s.h264_failed);
    s.encoder_on_gpu = true;
    s.reset();
    EXPECT_FALSE(s.pending || s.h264_failed || s.h264_error);
    EXPECT_EQ(s.late_frames, 0);
}

TEST(ScreenStreamer, EncodeOnlyTakesThePendingFrameByTheViewersRoute) {
    const ScreenImage picture = test::desktop_picture(320, 200);
    ScreenStreamer s;
    auto nothing = capture_screen_step(std::move(s), {.encode_only = true, .region_frames = true});
    ASSERT_TRUE(nothing.result.has_value());
    EXPECT_TRUE(nothing.result->empty());

    ScreenStreamer jpeg_side = std::move(nothing.streamer);
    jpeg_side.pending = PendingFrame{picture, ChangeExtent::whole_frame()};
    auto whole = capture_screen_step(std::move(jpeg_side), {.encode_only = true});
    ASSERT_TRUE(whole.result.has_value());
    ASSERT_EQ(whole.result->size(), 1u);
    EXPECT_EQ(as_text(ByteView((*whole.result)[0]).first(9)), "QMSCREEN1");
    EXPECT_FALSE(whole.streamer.pending);
    EXPECT_FALSE(whole.streamer.previous);  // only the region route keeps a base

    whole.streamer.pending = PendingFrame{picture, ChangeExtent::whole_frame()};
    auto region = capture_screen_step(std::move(whole.streamer), {.encode_only = true, .region_frames = true});
    ASSERT_TRUE(region.result.has_value());
    ASSERT_EQ(region.result->size(), 1u);
    EXPECT_EQ(as_text(ByteView((*region.result)[0]).first(9)), "QMSCREEN3");
    ASSERT_TRUE(region.streamer.previous);
    EXPECT_EQ(region.streamer.previous->pixels, picture.pixels);
}

TEST(ScreenStreamer, H264SwitchedOnStillSendsRegionFramesUntilAnEncoderExists) {
    ScreenStreamer s;
    s.configure({.h264_enabled = true, .fps = 60, .bitrate = 8000000});
    s.pending = PendingFrame{test::desktop_picture(320, 200), ChangeExtent::whole_frame()};
    auto messages = encode_screen_frame(s, true);
    ASSERT_TRUE(messages.has_value());
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(as_text(ByteView((*messages)[0]).first(9)), "QMSCREEN3");
    EXPECT_FALSE(s.h264_failed);
}

TEST(CaptureJob, TheStreamerComesBackFromTheBlockingPoolWithTheResult) {
    BlockingPool pool(2);
    ScreenStreamer s;
    s.pending = PendingFrame{test::desktop_picture(320, 200), ChangeExtent::whole_frame()};
    auto job = start_capture_screen_step(pool, std::move(s), {.encode_only = true, .region_frames = true});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!job.ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto outcome = job.try_take();
    ASSERT_TRUE(outcome && outcome->has_value());
    CaptureStepOutcome& step = **outcome;
    ASSERT_TRUE(step.result.has_value());
    EXPECT_EQ(step.result->size(), 1u);
    EXPECT_TRUE(step.streamer.previous);
    EXPECT_FALSE(step.streamer.pending);
    pool.join();
}

}  // namespace
}  // namespace qm
