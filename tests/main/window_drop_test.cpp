// Files dropped on the program's real window under the test's X server while the remote screen
// is shown above the file dock: the pointer stands where the desktop's drag left it (moved on
// the X server through XTest), the drop arrives as the window toolkit's drop event, and the
// frame loop decides by the pointer. Over the dock the file is sent as a file; over the picture
// it goes to the remote desktop at that point.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/client_app.h"
#include "platform/temp_home.h"
#include "interface/window_modes.h"
#include "interface/window_shell.h"

// After the program's own headers: Xlib's macros (None, Bool, Status) clash with their names.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/extensions/XTest.h>

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Seen {
    std::optional<PtRect> dock;
    std::optional<PtRect> picture;
    std::vector<SessionCommand> commands;
    std::string status_text;
    std::string failure;
};

// Frames of the real application object with a viewer session whose commands the test reads
// and whose picture it publishes. Steps: wait until the dock and the picture are laid out; move
// the pointer over the dock, and once the window sees it there drop a file; wait for its
// command; the same over the picture's centre; close.
class DropApp final : public WindowApp {
public:
    DropApp(GuiContext& gui, Seen& seen, fs::path dir) : seen_(seen), dir_(std::move(dir)), app_(gui) {
        app_.settings_path = dir_ / "settings.json";
        app_.auto_connect_pending = false;
        app_.frame_ports.clipboard = std::make_unique<NoClipboard>();
        // Nothing leaves the process: no update check, relay probe or status job.
        app_.frame_ports.start_update_check = [] {
            auto [tx, rx] = make_unbounded_channel<UpdateEvent>();
            (void)tx.try_send(UpdateEvent{UpdateEvent::UpToDate{}});
            return std::move(rx);
        };
        app_.frame_ports.start_relay_probe = [](std::string) {
            auto [tx, rx] = make_unbounded_channel<RelayProbeReport>();
            (void)tx.try_send(RelayProbeReport{std::nullopt, std::nullopt, std::chrono::steady_clock::now()});
            return std::move(rx);
        };
        app_.frame_ports.start_presence = [](PresenceCheckInput) {
            auto [tx, rx] = make_unbounded_channel<PresenceReport>();
            return std::move(rx);
        };
        auto [tx, rx] = make_unbounded_channel<SessionCommand>();
        auto queue = make_event_queue<SessionEvent>(8);
        events_ = std::move(queue.sender);
        commands_ = std::move(rx);
        app_.viewer_connection =
            ConnectionHandle{std::move(queue.receiver), std::move(tx), std::make_shared<SessionShared>(false)};
        app_.viewer_session_active = true;
        app_.control_permission = ControlPermission::Allowed;
        app_.connection_page = 2;
        app_.file_dock_open = true;
        constexpr std::uint64_t w = 320, h = 180;
        app_.viewer_connection->shared->frame_slot->publish(
            RemoteFrame{ScreenImage{w, h, Bytes(w * h * 3, 0x60)}, std::nullopt});
    }

    void update(GuiContext& gui, const FrameInput& input) override {
        app_.update(gui, input);
        while (auto c = commands_.try_receive()) seen_.commands.push_back(std::move(*c));
        ++frames_;
        if (frames_ > 1200) {
            seen_.failure = "gave up waiting at step " + std::to_string(step_);
            quit();
            return;
        }
        switch (step_) {
            case 0:
                if (!app_.file_dock_rect || !app_.canvas_rect_valid) break;
                seen_.dock = app_.file_dock_rect;
                seen_.picture = app_.canvas_rect;
                move_to(gui, seen_.dock->center());
                step_ = 1;
                break;
            case 1:
                if (!pointer_at(gui, seen_.dock->center())) break;
                drop(gui, dir_ / "в док.txt");
                step_ = 2;
                break;
            case 2:
                if (seen_.commands.empty()) break;
                seen_.status_text = app_.status_text;
                move_to(gui, seen_.picture->center());
                step_ = 3;
                break;
            case 3:
                if (!pointer_at(gui, seen_.picture->center())) break;
                drop(gui, dir_ / "на экран.txt");
                step_ = 4;
                break;
            case 4:
                if (seen_.commands.size() < 2) break;
                quit();
                step_ = 5;
                break;
            default: break;
        }
    }

private:
    // The pointer moved as a device moves it, so every client that follows the pointer sees it.
    void move_to(GuiContext& gui, ImVec2 point) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(gui.window(), &info) || info.subsystem != SDL_SYSWM_X11) {
            seen_.failure = "not an X11 window";
            quit();
            return;
        }
        Display* d = info.info.x11.display;
        int root_x = 0, root_y = 0;
        Window child = 0;
        XTranslateCoordinates(d, info.info.x11.window, DefaultRootWindow(d), static_cast<int>(point.x),
                              static_cast<int>(point.y), &root_x, &root_y, &child);
        XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
        XSync(d, False);
    }
    static bool pointer_at(GuiContext& gui, ImVec2 point) {
        const auto p = cursor_in_viewport(gui);
        return p && std::abs(p->x - static_cast<int>(point.x)) < 1.5f &&
               std::abs(p->y - static_cast<int>(point.y)) < 1.5f;
    }
    // Dropped where the pointer stands, as the toolkit reports a drop from the desktop.
    void drop(GuiContext& gui, const fs::path& file) {
        std::ofstream(file) << "abc";
        SDL_Event drop{};
        drop.type = SDL_DROPFILE;
        drop.drop.file = SDL_strdup(file.c_str());
        drop.drop.windowID = SDL_GetWindowID(gui.window());
        SDL_PushEvent(&drop);
    }
    static void quit() {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }

    Seen& seen_;
    fs::path dir_;
    ClientApp app_;
    EventSender<SessionEvent> events_;
    Receiver<SessionCommand> commands_;
    int frames_ = 0;
    int step_ = 0;
};

TEST(WindowDrop, OverTheDockAFileIsSentOverThePictureItGoesToTheRemoteDesktop) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    test::TempFolder home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
    env.set("LIBGL_ALWAYS_SOFTWARE", "1");
    env.set("QUILLMARCH_ANIMATIONS", "0");

    WindowOptions options;
    options.title = "Quillmarch";
    options.inner_width = 980;
    options.inner_height = 720;
    options.min_inner_width = 980;
    options.min_inner_height = 720;
    options.accept_dropped_files = true;
    Seen seen;
    auto result = run_native(options, [&](GuiContext& gui) -> std::unique_ptr<WindowApp> {
        return std::make_unique<DropApp>(gui, seen, home.path());
    });
    ASSERT_TRUE(result.has_value()) << result.error().text;
    ASSERT_EQ(seen.failure, "");
    ASSERT_TRUE(seen.dock && seen.picture);
    EXPECT_LE(seen.picture->max.y, seen.dock->min.y) << "the picture lies above the dock";

    ASSERT_EQ(seen.commands.size(), 2u);
    const auto* sent = seen.commands[0].get_if<SessionCommand::SendFile>();
    ASSERT_TRUE(sent) << "the drop over the dock was not sent as a file but as command "
                      << seen.commands[0].value.index();
    EXPECT_EQ(sent->path, home.path() / "в док.txt");
    EXPECT_EQ(seen.status_text, "Отправка: " + (home.path() / "в док.txt").string());

    const auto* dropped = seen.commands[1].get_if<SessionCommand::DropFiles>();
    ASSERT_TRUE(dropped) << "the drop over the picture did not go to the remote desktop";
    EXPECT_EQ(dropped->paths, (std::vector<fs::path>{home.path() / "на экран.txt"}));
    // The picture's centre, within a pixel of the window.
    EXPECT_NEAR(dropped->x, 32768, 65535.0 / seen.picture->width() + 1);
    EXPECT_NEAR(dropped->y, 32768, 65535.0 / seen.picture->height() + 1);
}

}  // namespace
}  // namespace qm
