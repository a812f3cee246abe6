// The SDL viewport on the test's X server: a command reaches the window only when it changes it.
#include "interface/viewport.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <SDL.h>

#include "interface/window_shell.h"
#include "platform/temp_home.h"

namespace qm {
namespace {

class ViewportApp final : public WindowApp {
public:
    struct Seen {
        int after_repeats = -1, after_title = -1, after_size = -1, after_maximize = -1;
        int width = 0, height = 0, min_width = 0, min_height = 0;
        bool maximized = false;
        std::string title;
        ViewportInfo info;
    };
    explicit ViewportApp(Seen& seen) : seen_(seen) {}

    void update(GuiContext& gui, const FrameInput&) override {
        SdlViewport viewport(gui);
        // The frame loop's size guard asks for the same minimum every frame.
        for (int i = 0; i < 5; ++i) viewport.set_min_inner_size({800, 600});
        viewport.set_inner_size({980, 720});  // already so
        viewport.set_title("Quillmarch");     // already so
        seen_.after_repeats = viewport.commands_sent();
        viewport.set_title("Quillmarch · 4821");
        viewport.set_title("Quillmarch · 4821");
        seen_.after_title = viewport.commands_sent();
        viewport.set_inner_size({900, 700});
        viewport.set_inner_size({900, 700});
        seen_.after_size = viewport.commands_sent();
        viewport.set_maximized(true);
        viewport.set_maximized(true);
        seen_.after_maximize = viewport.commands_sent();
        SDL_Window* window = gui.window();
        SDL_GetWindowSize(window, &seen_.width, &seen_.height);
        SDL_GetWindowMinimumSize(window, &seen_.min_width, &seen_.min_height);
        seen_.title = SDL_GetWindowTitle(window);
        seen_.maximized = (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) != 0;
        seen_.info = viewport.info();
        viewport.close();
    }

private:
    Seen& seen_;
};

TEST(SdlViewport, SendsACommandOnlyWhenItChangesTheWindow) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    test::TempFolder home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
    WindowOptions options;
    options.title = "Quillmarch";
    options.inner_width = 980;
    options.inner_height = 720;
    ViewportApp::Seen seen;
    auto ran = run_native(options, [&](GuiContext&) { return std::make_unique<ViewportApp>(seen); });
    ASSERT_TRUE(ran.has_value()) << ran.error().text;
    EXPECT_EQ(seen.after_repeats, 1);  // the minimum once; size and title were already so
    EXPECT_EQ(seen.after_title, 2);
    EXPECT_EQ(seen.after_size, 3);
    EXPECT_EQ(seen.after_maximize, 4);
    EXPECT_EQ(seen.min_width, 800);
    EXPECT_EQ(seen.min_height, 600);
    EXPECT_EQ(seen.title, "Quillmarch · 4821");
    EXPECT_TRUE(seen.maximized);
    EXPECT_FALSE(seen.info.fullscreen);
    EXPECT_GT(seen.info.monitor_size.x, 0.0f);
    EXPECT_GT(seen.info.inner.width(), 0.0f);
}

TEST(RecordingViewport, KeepsCommandsInOrderAndAppliesThem) {
    RecordingViewport viewport;
    viewport.set_title("Quillmarch");
    viewport.set_inner_size({980, 720});
    viewport.set_fullscreen(true);
    viewport.close();
    const std::vector<RecordingViewport::Command> expected{
        {"title", "Quillmarch"}, {"inner_size", "980x720"}, {"fullscreen", "true"}, {"close", ""}};
    EXPECT_EQ(viewport.commands, expected);
    EXPECT_TRUE(viewport.info().fullscreen);
    EXPECT_FLOAT_EQ(viewport.info().inner.width(), 980.0f);
}

}  // namespace
}  // namespace qm
