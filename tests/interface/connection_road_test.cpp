// As a user would: two program instances with their own data folders and our relay server on
// 127.0.0.1, all in a network namespace of the test's own, on the test's X server. xdotool opens
// the host's access with a typed password, then types the host's number and password on the
// viewer and clicks connect; the viewer's window reaches the connected state (its remote-screen
// page) and the host's card shows a connected viewer. Positions come from the connection
// fixture's idle view, which the program draws the same way.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface/color.h"
#include "platform/temp_home.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>


#include "interface/process_kit.h"
#include "interface/x11_window_kit.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::eventually;
using test::read_text;
using test::Rect;
using test::run;
using test::spawn;

class TwoPcs : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        if (run({"unshare", "-rn", "true"}) != 0) GTEST_SKIP() << "no user network namespaces here";
        if (run({"sh", "-c", "command -v xdotool && command -v certtool"}) != 0) GTEST_SKIP() << "needs xdotool";
        env.set("LIBGL_ALWAYS_SOFTWARE", "1");
        env.set("QUILLMARCH_ANIMATIONS", "0");
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        read_positions();
    }
    void TearDown() override {
        // Only the processes this test started, each by its id.
        for (const auto& [name, pid] : pids) {
            if (name != "started") kill(pid, SIGTERM);
        }
        if (road > 0) {
            int status = 0;
            waitpid(road, &status, 0);
        }
        if (display != nullptr) XCloseDisplay(display);
    }

    // The idle view's widget rectangles, drawn by the fixture in a window of the same size.
    void read_positions() {
        const fs::path png = home.path() / "idle.png";
        const fs::path rects_file = home.path() / "idle.txt";
        ASSERT_EQ(run({QM_CONNECTION_FIXTURE, "idle-light", "--frames", "6", "--png", png.string(), "--rects",
                       rects_file.string()}),
                  0);
        for (auto& [label, r] : test::read_rects(rects_file)) rects.emplace(std::move(label), r);
    }
    Rect at(const std::string& label_prefix) {
        for (const auto& [label, r] : rects) {
            if (label.starts_with(label_prefix)) return r;
        }
        ADD_FAILURE() << "no widget " << label_prefix;
        return {};
    }

    void start_road() {
        const fs::path work = home.path() / "road";
        fs::create_directories(work);
        pids_file = work / "pids";
        road = spawn({"unshare", "-rn", "bash", QM_TWO_PCS_SCRIPT, QM_PROGRAM_PATH, QM_SERVER_PATH, work.string()});
        ASSERT_GT(road, 0);
        ASSERT_TRUE(eventually(
            [&] {
                read_pids();
                return pids.contains("started");
            },
            30s))
            << read_text(work / "server.log");
        host_settings = work / "host/Quillmarch/settings.json";
        ASSERT_TRUE(eventually([&] { return (host_window = find_window(pids["host"])).has_value(); }, 30s))
            << read_text(work / "host.err");
        ASSERT_TRUE(eventually([&] { return (viewer_window = find_window(pids["viewer"])).has_value(); }, 30s))
            << read_text(work / "viewer.err");
    }
    void read_pids() {
        std::ifstream in(pids_file);
        std::string name;
        pid_t pid = 0;
        while (in >> name) {
            if (name == "started") {
                pids[name] = 0;
                continue;
            }
            if (in >> pid) pids[name] = pid;
        }
    }

    // The mapped top-level window of the process, 980 wide.
    std::optional<Window> find_window(pid_t pid) { return test::mapped_window_of(display, pid, 980); }

    // The window's pixel, or nothing while it cannot be read.
    std::optional<Rgba8> pixel(Window w, int x, int y) {
        XImage* image = XGetImage(display, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return std::nullopt;
        const unsigned long p = XGetPixel(image, 0, 0);
        const auto channel = [p](unsigned long mask) {
            int shift = 0;
            while (mask != 0 && (mask & 1) == 0) {
                mask >>= 1;
                ++shift;
            }
            return static_cast<std::uint8_t>((p >> shift) & 0xff);
        };
        const Rgba8 c = Rgba8::rgb(channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask));
        XDestroyImage(image);
        return c;
    }
    bool shows(Window w, int x, int y, Rgba8 expected) {
        const auto p = pixel(w, x, y);
        return p && std::abs(p->r - expected.r) <= 3 && std::abs(p->g - expected.g) <= 3 &&
               std::abs(p->b - expected.b) <= 3;
    }

    // The window in front with the keyboard focus: the toolkit follows the pointer only in the
    // focused window.
    void front(Window w) {
        const std::string id = std::to_string(w);
        ASSERT_EQ(run({"xdotool", "windowraise", id, "windowfocus", "--sync", id}), 0);
    }
    void click(Window w, const Rect& r) {
        const std::string id = std::to_string(w);
        ASSERT_EQ(run({"xdotool", "mousemove", "--window", id, std::to_string(r.cx()), std::to_string(r.cy()),
                       "sleep", "0.2", "click", "1", "sleep", "0.3"}),
                  0);
    }
    void type(const std::string& text) {
        // "type" takes every word after it as text, so the pause is a command of its own.
        ASSERT_EQ(run({"xdotool", "type", "--delay", "30", text}), 0);
        ASSERT_EQ(run({"xdotool", "sleep", "0.3"}), 0);
    }

    test::TempFolder home;
    test::ScopedEnv env;
    Display* display = nullptr;
    std::multimap<std::string, Rect> rects;
    pid_t road = -1;
    fs::path pids_file;
    fs::path host_settings;
    std::map<std::string, pid_t> pids;
    std::optional<Window> host_window;
    std::optional<Window> viewer_window;
};

TEST_F(TwoPcs, ViewerTypesNumberAndPasswordAndTheHostShowsIt) {
    start_road();
    if (HasFatalFailure()) return;
    const Window host = *host_window;
    const Window viewer = *viewer_window;
    const std::string password = "parol-hosta-1";

    // The host opens its access with a typed password and registers under its number.
    std::string number;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = read_text(host_settings);
            const auto at = text.find("\"access_id\": \"");
            if (at == std::string::npos) return false;
            number = text.substr(at + 14, 4);
            // The file starts with an empty number; the program writes its own at start.
            return number.size() == 4 && number.find_first_not_of("0123456789") == std::string::npos;
        },
        30s));
    front(host);
    click(host, at("access-password"));
    type(password);
    click(host, at("Открыть доступ"));
    const Rect self = at("device-kind0");
    const int node_x = self.cx();
    const int node_y = static_cast<int>(self.y1 - 31);
    // Registered: this PC's state dot is lit.
    ASSERT_TRUE(eventually([&] { return shows(host, node_x + 22, node_y - 20, Rgba8::rgb(135, 231, 183)); }, 40s))
        << "the host did not register";

    // The viewer connects with the typed number and password.
    front(viewer);
    click(viewer, at("remote-number"));
    type(number);
    click(viewer, at("remote-password"));
    type(password);
    click(viewer, at("Подключиться к другому устройству"));

    // Connected: the viewer's window turns to its remote-screen page, whose tab is selected.
    const Rect screen_tab = at("Экран");
    EXPECT_TRUE(eventually(
        [&] { return shows(viewer, screen_tab.cx(), static_cast<int>(screen_tab.y0 + 5), Rgba8::rgb(235, 226, 249)); },
        40s))
        << "the viewer did not connect";

    // The host's card is the active one (170 points high instead of 136), with the viewer lit.
    front(host);
    const Rect card = at("topology-card");
    EXPECT_TRUE(eventually(
        [&] { return shows(host, static_cast<int>(card.x0 + 8), static_cast<int>(card.y0 + 150), Rgba8::rgb(12, 34, 40)); },
        40s))
        << "the host shows no viewer";
    const int remote_x = static_cast<int>(card.x1 - 72);
    const int remote_y = static_cast<int>(card.y0 + 85);
    EXPECT_TRUE(eventually([&] { return shows(host, remote_x + 22, remote_y - 20, Rgba8::rgb(190, 170, 245)); }, 10s));
}

}  // namespace
}  // namespace qm
