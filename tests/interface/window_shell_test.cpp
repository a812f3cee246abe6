// The window shell on a real X server (the test scripts' Xvfb).
#include "interface/window_shell.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <SDL.h>
#include <SDL_syswm.h>

#include "platform/temp_home.h"

namespace qm {
namespace {

bool has_xdnd_aware(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    Display* display = info.info.x11.display;
    const Atom aware = XInternAtom(display, "XdndAware", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(display, info.info.x11.window, aware, 0, 1, False, AnyPropertyType, &type,
                                      &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    return rc == Success && type != None && count == 1;
}

// Probes the window from inside its own frames, then quits the way the desktop would.
class ProbeApp final : public WindowApp {
public:
    struct Seen {
        std::string title;
        int width = 0, height = 0, min_width = 0, min_height = 0;
        int width_after_shrink = 0, height_after_shrink = 0;
        bool drop_target = false;
        std::vector<std::string> dropped;
        bool fonts_cyrillic = false;
        int frames = 0;
        bool destroyed = false;
    };

    explicit ProbeApp(Seen& seen) : seen_(seen) {}
    ~ProbeApp() override { seen_.destroyed = true; }

    void update(GuiContext& gui, const FrameInput& input) override {
        SDL_Window* window = gui.window();
        ++seen_.frames;
        for (const auto& file : input.dropped_files) seen_.dropped.push_back(file);
        ImGui::Begin("probe");
        ImGui::TextUnformatted("Квилм — проверка");
        ImGui::End();
        switch (step_++) {
            case 0: {
                seen_.title = SDL_GetWindowTitle(window);
                SDL_GetWindowSize(window, &seen_.width, &seen_.height);
                SDL_GetWindowMinimumSize(window, &seen_.min_width, &seen_.min_height);
                seen_.drop_target = has_xdnd_aware(window);
                seen_.fonts_cyrillic = gui.fonts().cyrillic;
                SDL_SetWindowSize(window, 640, 480);
                // A file dropped from the desktop arrives as SDL's drop event, path owned by SDL.
                SDL_Event drop{};
                drop.type = SDL_DROPFILE;
                drop.drop.file = SDL_strdup("/tmp/квитанция 1.pdf");
                drop.drop.windowID = SDL_GetWindowID(window);
                SDL_PushEvent(&drop);
                break;
            }
            case 1:
                SDL_GetWindowSize(window, &seen_.width_after_shrink, &seen_.height_after_shrink);
                gui.request_repaint_after(std::chrono::milliseconds(30));
                break;
            default: {
                if (seen_.dropped.empty() && step_ < 50) {
                    gui.request_repaint_after(std::chrono::milliseconds(10));
                    break;
                }
                SDL_Event quit{};
                quit.type = SDL_QUIT;
                SDL_PushEvent(&quit);
                break;
            }
        }
    }

private:
    Seen& seen_;
    int step_ = 0;
};

TEST(WindowShell, OpensTheRequestedWindowTakesDropsAndClosesOnQuit) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    // HOME and XDG_CACHE_HOME in a temporary folder: Mesa writes its shader cache there.
    test::TempFolder home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_CACHE_HOME", (home.path() / "cache").string());

    WindowOptions options;
    options.title = "Quillmarch — Квилм ПК";
    options.inner_width = 980;
    options.inner_height = 720;
    options.min_inner_width = 980;
    options.min_inner_height = 720;
    options.icon = app_icon_image();
    options.accept_dropped_files = true;

    ProbeApp::Seen seen;
    int constructed = 0;
    auto result = run_native(options, [&](GuiContext& gui) -> std::unique_ptr<WindowApp> {
        ++constructed;
        EXPECT_NE(gui.imgui(), nullptr);
        EXPECT_NE(gui.window(), nullptr);
        return std::make_unique<ProbeApp>(seen);
    });
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(constructed, 1);
    EXPECT_TRUE(seen.destroyed);
    EXPECT_EQ(seen.title, "Quillmarch — Квилм ПК");
    EXPECT_EQ(seen.width, 980);
    EXPECT_EQ(seen.height, 720);
    EXPECT_EQ(seen.min_width, 980);
    EXPECT_EQ(seen.min_height, 720);
    EXPECT_EQ(seen.width_after_shrink, 980);
    EXPECT_EQ(seen.height_after_shrink, 720);
    EXPECT_TRUE(seen.drop_target);
    EXPECT_TRUE(seen.fonts_cyrillic);
    EXPECT_EQ(seen.dropped, std::vector<std::string>{"/tmp/квитанция 1.pdf"});
    EXPECT_GE(seen.frames, 3);
}

}  // namespace
}  // namespace qm
