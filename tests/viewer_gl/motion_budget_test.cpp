// The motion pass's time budget and the software-renderer rule, without a GPU.

#include <gtest/gtest.h>

#include <optional>

#include "viewer_gl/motion/gl_context.h"
#include "viewer_gl/motion/motion_pass.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(MotionBudgetTest, SlowRunSuspendsForTwoSecondsFromTheRunThatReadsIt) {
    struct Step {
        const char* name;
        std::chrono::milliseconds at;    // after t0
        bool pending_before;             // a query is outstanding, as the last run left it
        MotionBudget::QueryRead result;  // what reading it gives
        bool admitted;
        int reads;
        bool pending_after;
        std::optional<std::chrono::milliseconds> suspended_until;
    };
    const Step steps[] = {
        {"first run, nothing pending", 0ms, false, std::nullopt, true, 0, false, std::nullopt},
        {"result not there yet: skip, stay pending", 10ms, true, std::nullopt, false, 1, true,
         std::nullopt},
        {"exactly 4 ms is within budget", 20ms, true, 4'000'000, true, 1, false, std::nullopt},
        {"just over 4 ms suspends", 30ms, true, 4'000'001, false, 1, false, 2030ms},
        {"still suspended: a pending query is left alone", 2029ms, true, 1, false, 0, true, 2030ms},
        {"suspension over", 2030ms, true, 1, true, 1, false, 2030ms},
    };
    const auto t0 = MotionClock::time_point{} + 1000s;
    MotionBudget budget;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        budget.query_pending = s.pending_before;
        int reads = 0;
        const bool admitted = budget.admit(t0 + s.at, [&] {
            ++reads;
            return s.result;
        });
        EXPECT_EQ(admitted, s.admitted);
        EXPECT_EQ(reads, s.reads);
        EXPECT_EQ(budget.query_pending, s.pending_after);
        if (s.suspended_until)
            EXPECT_EQ(budget.suspended_until, t0 + *s.suspended_until);
        else
            EXPECT_FALSE(budget.suspended_until.has_value());
    }
}

TEST(MotionPictureSizeTest, LimitsOfThePass) {
    EXPECT_FALSE(motion_picture_size_ok(23, 1080));
    EXPECT_FALSE(motion_picture_size_ok(1920, 23));
    EXPECT_TRUE(motion_picture_size_ok(24, 24));
    EXPECT_TRUE(motion_picture_size_ok(3840, 2160));
    EXPECT_FALSE(motion_picture_size_ok(3841, 2160));
    EXPECT_FALSE(motion_picture_size_ok(1ull << 40, 1ull << 40));  // no overflow into "small"
}

TEST(SoftwareRendererTest, NamesInAnyLetterCase) {
    struct Case {
        const char* renderer;
        bool software;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"GDI GENERIC", true},
        {"Gallium 0.4 on softpipe", true},
        {"Google SwiftShader", true},
        {"Microsoft Basic Render Driver (WARP)", true},
        {"Software Rasterizer", true},
        {"AMD Radeon RX 6600 (radeonsi, navi23)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

}  // namespace
}  // namespace qm
