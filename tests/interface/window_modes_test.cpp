// The window modes: the compact window's fit, the exact viewport commands of entering and
// leaving it, and the normal window's size guard.
#include <gtest/gtest.h>

#include "interface/window_modes.h"

namespace qm {
namespace {

using Cmd = RecordingViewport::Command;

}  // namespace

void PrintTo(const RecordingViewport::Command& c, std::ostream* os) { *os << c.name << "=" << c.value; }

namespace {

ViewportInfo screen(float monitor_w, float monitor_h, PtRect inner, std::optional<PtRect> outer = std::nullopt,
                    bool maximized = false) {
    ViewportInfo info;
    info.monitor_size = {monitor_w, monitor_h};
    info.inner = inner;
    info.outer = outer;
    info.maximized = maximized;
    return info;
}

TEST(WindowModes, CompactFitTable) {
    struct Case {
        ImVec2 monitor;
        ImVec2 picture;
        ImVec2 expected;
    };
    const Case cases[] = {
        {{1920, 1080}, {1080, 2400}, {368, 838}},  // 355.5 rounds away from zero
        {{1920, 1080}, {2560, 1440}, {932, 566}},  // 517.5 likewise
        {{1366, 768}, {1080, 2400}, {282, 648}},
        {{1920, 1080}, {100, 100}, {802, 838}},    // a small picture grows to the area
        {{200, 200}, {1000, 10}, {192, 300}},      // never below 192 × 300
        {{1920, 1080}, {0, 0}, {192, 300}},        // a picture without size
    };
    for (const Case& c : cases) {
        const ImVec2 got = compact_fit_size(c.monitor, c.picture.x, c.picture.y);
        EXPECT_EQ(got.x, c.expected.x) << c.picture.x << "x" << c.picture.y << " on " << c.monitor.x;
        EXPECT_EQ(got.y, c.expected.y) << c.picture.x << "x" << c.picture.y << " on " << c.monitor.x;
    }
}

TEST(WindowModes, EnterSendsItsCommandsOnceAndKeepsTheNormalWindow) {
    RecordingViewport viewport;
    viewport.state = screen(1920, 1080, {{100, 60}, {1100, 780}}, PtRect{{100, 30}, {1100, 780}});
    WindowModeState mode;

    set_remote_window_mode(mode, viewport, true, std::nullopt, true);  // no picture yet
    EXPECT_TRUE(viewport.commands.empty());
    EXPECT_FALSE(mode.saved);

    set_remote_window_mode(mode, viewport, true, ImVec2{1080, 2400}, true);
    const std::vector<Cmd> expected{{"maximized", "false"},
                                    {"min_inner_size", "192x300"},
                                    {"inner_size", "368x838"},
                                    {"title", std::string(kCompactPhoneTitle)}};
    EXPECT_EQ(viewport.commands, expected);
    ASSERT_TRUE(mode.saved);
    EXPECT_EQ(*mode.saved, (WindowGeometry{true, {100, 30}, {1000, 720}, false, false}));
    EXPECT_TRUE(mode.compact_used);

    viewport.commands.clear();
    set_remote_window_mode(mode, viewport, true, ImVec2{2560, 1440}, false);  // already compact
    EXPECT_TRUE(viewport.commands.empty());
}

TEST(WindowModes, EnterWithNothingReportedUsesTheDefaults) {
    RecordingViewport viewport;  // no monitor, no inner rectangle, no frame
    WindowModeState mode;
    set_remote_window_mode(mode, viewport, true, ImVec2{2560, 1440}, false);
    ASSERT_TRUE(mode.saved);
    EXPECT_EQ(*mode.saved, (WindowGeometry{false, {0, 0}, {980, 720}, false, true}));
    // 1280 × 800 monitor: area (920, 632), k = 920 / 2560.
    ASSERT_EQ(viewport.commands.size(), 4u);
    EXPECT_EQ(viewport.commands[2], (Cmd{"inner_size", "932x566"}));
    EXPECT_EQ(viewport.commands[3], (Cmd{"title", std::string(kCompactRemoteTitle)}));
}

TEST(WindowModes, LeaveRestoresTheSavedWindowInOrder) {
    struct Case {
        const char* name;
        WindowGeometry saved;
        std::vector<Cmd> expected;
    };
    const std::string normal(kNormalWindowTitle);
    const Case cases[] = {
        {"moved back",
         {true, {40, 20}, {1200, 800}, false, false},
         {{"fullscreen", "false"}, {"min_inner_size", "980x720"}, {"inner_size", "1200x800"},
          {"outer_position", "40,20"}, {"maximized", "false"}, {"title", normal}}},
        {"maximized stays where it is",
         {true, {40, 20}, {1920, 1040}, true, false},
         {{"fullscreen", "false"}, {"min_inner_size", "980x720"}, {"inner_size", "1920x1040"},
          {"maximized", "true"}, {"title", normal}}},
        {"position never reported, small size grows",
         {false, {0, 0}, {800, 600}, false, true},
         {{"fullscreen", "false"}, {"min_inner_size", "980x720"}, {"inner_size", "980x720"},
          {"maximized", "false"}, {"title", normal}}},
    };
    for (const Case& c : cases) {
        RecordingViewport viewport;
        WindowModeState mode{c.saved, true, true};
        set_remote_window_mode(mode, viewport, false, std::nullopt, false);
        EXPECT_EQ(viewport.commands, c.expected) << c.name;
        EXPECT_FALSE(mode.saved) << c.name;
        EXPECT_FALSE(mode.full_screen) << c.name;
        EXPECT_TRUE(mode.compact_used) << c.name;  // stays until the next connect

        viewport.commands.clear();
        set_remote_window_mode(mode, viewport, false, std::nullopt, false);  // the normal window
        EXPECT_TRUE(viewport.commands.empty()) << c.name;
    }
}

TEST(WindowModes, ViewportGeometryAndTheSizeGuard) {
    // Maximized or unreported: none, and the guard leaves the window alone.
    EXPECT_FALSE(viewport_geometry(screen(1920, 1080, {{0, 0}, {1920, 1040}}, std::nullopt, true)));
    EXPECT_FALSE(viewport_geometry(screen(0, 0, {{0, 0}, {980, 720}})));
    EXPECT_FALSE(viewport_geometry(screen(1920, 1080, {})));

    // Title bar 32 when the frame is unknown, else outer minus inner, at least 0.
    EXPECT_EQ(viewport_geometry(screen(1920, 1080, {{0, 0}, {980, 720}}))->usable_height, 1000.0f);
    EXPECT_EQ(viewport_geometry(screen(1920, 1080, {{0, 28}, {980, 748}}, PtRect{{0, 0}, {980, 748}}))->usable_height,
              1004.0f);
    EXPECT_EQ(viewport_geometry(screen(1920, 1080, {{0, 0}, {980, 720}}, PtRect{{0, 0}, {980, 700}}))->usable_height,
              1032.0f);
    EXPECT_EQ(viewport_geometry(screen(640, 320, {{0, 0}, {600, 300}}))->usable_height, 300.0f);

    struct Case {
        ViewportInfo info;
        WindowModeState mode;
        std::vector<Cmd> expected;
    };
    const Case cases[] = {
        {screen(1920, 1080, {{0, 0}, {980, 720}}), {}, {{"min_inner_size", "980x720"}}},
        {screen(1366, 768, {{0, 0}, {1000, 720}}), {}, {{"min_inner_size", "980x688"}, {"inner_size", "1000x688"}}},
        {screen(800, 600, {{0, 0}, {800, 522}}), {}, {{"min_inner_size", "800x520"}, {"inner_size", "800x520"}}},
        {screen(800, 600, {{0, 0}, {800, 521}}), {}, {{"min_inner_size", "800x520"}}},  // within 1 point
        {screen(1366, 768, {{0, 0}, {1000, 720}}), {std::nullopt, true, false}, {}},          // full screen
        {screen(1366, 768, {{0, 0}, {1000, 720}}), {WindowGeometry{}, false, true}, {}},     // compact
    };
    for (const Case& c : cases) {
        RecordingViewport viewport;
        viewport.state = c.info;
        guard_normal_window_size(c.mode, viewport);
        EXPECT_EQ(viewport.commands, c.expected) << c.info.monitor_size.x << "x" << c.info.inner.height();
    }
}

}  // namespace
}  // namespace qm
