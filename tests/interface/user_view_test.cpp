// As a user would: two program instances on two X servers of the test's own ("host" and "viewer"
// screens), with our relay server on 127.0.0.1, all in a network namespace of the test's own. The
// host's screen shows a known picture (four solid quarters, drawn by a small X client of the test
// that also records the presses and key text reaching it). The viewer connects by number and
// password and its window shows the host's picture; a change drawn on the host shows up; with
// control not allowed a click and typed text in the viewer's window reach nothing, and once the
// host allows it they reach the host's picture window, each character (spaces too) once.
// Positions of the program's widgets come from the connection fixture's idle view, which the
// program draws the same way.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temp_home.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>


#include "interface/process_kit.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 800;

// A pixel as read back from the X server.
struct Rgba8 {
    int r = 0, g = 0, b = 0;
    static constexpr Rgba8 rgb(int r, int g, int b) { return {r, g, b}; }
};

using test::eventually;
using test::read_text;
using test::Rect;
using test::run;
using test::spawn;

bool near(Rgba8 a, Rgba8 b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// The board's quarters, in its order: top-left, top-right, bottom-left, bottom-right.
const Rgba8 kQuarter[4] = {Rgba8::rgb(220, 30, 30), Rgba8::rgb(30, 200, 60),
                           Rgba8::rgb(30, 60, 220), Rgba8::rgb(230, 210, 30)};
const Rgba8 kWhite = Rgba8::rgb(255, 255, 255);
// The picture goes through a lossy video codec and is scaled down.
constexpr int kCodecTolerance = 40;

// One X server of the test's own, its display name chosen by the server itself.
struct Screen {
    pid_t pid = -1;
    std::string name;
    Display* display = nullptr;

    bool start(const fs::path& number_file) {
        pid = spawn({"sh", "-c",
                     "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>\"$0\" "
                     "2>/dev/null",
                     number_file.string()});
        if (pid < 0) return false;
        if (!eventually(
                [&] {
                    const std::string text = read_text(number_file);
                    if (text.empty() || text.back() != '\n') return false;
                    name = ":" + text.substr(0, text.size() - 1);
                    return true;
                },
                20s))
            return false;
        display = XOpenDisplay(name.c_str());
        return display != nullptr;
    }
    void stop() {
        if (display != nullptr) XCloseDisplay(display);
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// A window's pixels, read once.
struct Shot {
    int w = 0, h = 0;
    std::vector<Rgba8> px;
    Rgba8 at(int x, int y) const { return px[static_cast<std::size_t>(y * w + x)]; }
};

class UserView : public ::testing::Test {
protected:
    void SetUp() override {
        if (run({"unshare", "-rn", "true"}) != 0) GTEST_SKIP() << "no user network namespaces here";
        if (run({"sh", "-c",
                 "{ command -v xdotool && command -v certtool && command -v Xvfb; } >/dev/null"}) !=
            0)
            GTEST_SKIP() << "needs xdotool, certtool and Xvfb";
        env.set("LIBGL_ALWAYS_SOFTWARE", "1");
        env.set("QUILLMARCH_ANIMATIONS", "0");
        ASSERT_TRUE(host_screen.start(home.path() / "host-display"));
        ASSERT_TRUE(viewer_screen.start(home.path() / "viewer-display"));
        env.set("DISPLAY", viewer_screen.name);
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
        if (board > 0) {
            kill(board, SIGTERM);
            int status = 0;
            waitpid(board, &status, 0);
        }
        viewer_screen.stop();
        host_screen.stop();
    }

    void read_positions() {
        const fs::path png = home.path() / "idle.png";
        const fs::path rects_file = home.path() / "idle.txt";
        ASSERT_EQ(run({QM_CONNECTION_FIXTURE, "idle-light", "--frames", "6", "--png", png.string(),
                       "--rects", rects_file.string()}),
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
        work = home.path() / "road";
        fs::create_directories(work);
        pids_file = work / "pids";
        road = spawn({"unshare", "-rn", "bash", QM_TWO_PCS_SCRIPT, QM_PROGRAM_PATH,
                      QM_SERVER_PATH, work.string(), host_screen.name, viewer_screen.name});
        ASSERT_GT(road, 0);
        ASSERT_TRUE(eventually(
            [&] {
                read_pids();
                return pids.contains("started");
            },
            30s))
            << read_text(work / "server.log");
        ASSERT_TRUE(eventually(
            [&] { return (host = find_window(host_screen, pids["host"])).has_value(); }, 30s))
            << read_text(work / "host.err");
        ASSERT_TRUE(eventually(
            [&] { return (viewer = find_window(viewer_screen, pids["viewer"])).has_value(); }, 30s))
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

    // The mapped top-level window of the process, by its _NET_WM_PID.
    static std::optional<Window> find_window(const Screen& s, pid_t pid) {
        Display* d = s.display;
        Window root_return = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::optional<Window> found;
        if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count))
            return found;
        const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
        for (unsigned i = 0; i < count && !found; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                   &format, &items, &after, &data) == Success &&
                data != nullptr) {
                XWindowAttributes a{};
                if (items == 1 &&
                    static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
                    XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
                    a.width == 980)
                    found = children[i];
                XFree(data);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    static std::optional<Shot> shot(const Screen& s, Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(s.display, w, &a)) return std::nullopt;
        XImage* image = XGetImage(s.display, w, 0, 0, static_cast<unsigned>(a.width),
                                  static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (image == nullptr) return std::nullopt;
        const auto shift_of = [](unsigned long mask) {
            int shift = 0;
            while (mask != 0 && (mask & 1) == 0) {
                mask >>= 1;
                ++shift;
            }
            return shift;
        };
        const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask),
                  bs = shift_of(image->blue_mask);
        Shot out;
        out.w = a.width;
        out.h = a.height;
        out.px.reserve(static_cast<std::size_t>(out.w * out.h));
        for (int y = 0; y < out.h; ++y) {
            for (int x = 0; x < out.w; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                out.px.push_back(Rgba8::rgb(static_cast<int>((p >> rs) & 0xff),
                                            static_cast<int>((p >> gs) & 0xff),
                                            static_cast<int>((p >> bs) & 0xff)));
            }
        }
        XDestroyImage(image);
        return out;
    }
    bool shows(const Screen& s, Window w, int x, int y, Rgba8 expected, int tolerance = 3) {
        XImage* image = XGetImage(s.display, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        const Rgba8 c = Rgba8::rgb(static_cast<int>((p >> 16) & 0xff),
                                   static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff));
        return near(c, expected, tolerance);
    }

    // Where the host's picture lies in the viewer's window: from the top-left quarter's first
    // pixel to the bottom-right quarter's last, found by colour.
    std::optional<Rect> find_picture() {
        const auto s = shot(viewer_screen, *viewer);
        if (!s) return std::nullopt;
        const auto bounds = [&](Rgba8 c) -> std::optional<Rect> {
            int x0 = s->w, y0 = s->h, x1 = -1, y1 = -1, count = 0;
            for (int y = 0; y < s->h; ++y) {
                for (int x = 0; x < s->w; ++x) {
                    if (!near(s->at(x, y), c, kCodecTolerance)) continue;
                    x0 = std::min(x0, x);
                    y0 = std::min(y0, y);
                    x1 = std::max(x1, x);
                    y1 = std::max(y1, y);
                    ++count;
                }
            }
            // A quarter of a picture scaled into this window is thousands of pixels.
            if (count < 2000) return std::nullopt;
            return Rect{static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 + 1),
                        static_cast<float>(y1 + 1)};
        };
        const auto first = bounds(kQuarter[0]);
        const auto last = bounds(kQuarter[3]);
        if (!first || !last) return std::nullopt;
        return Rect{first->x0, first->y0, last->x1, last->y1};
    }
    // The viewer's window point showing the host's screen point.
    std::pair<int, int> to_viewer(int hx, int hy) const {
        return {static_cast<int>(picture.x0 + (static_cast<float>(hx) + 0.5f) *
                                                  (picture.x1 - picture.x0) / kScreenW),
                static_cast<int>(picture.y0 + (static_cast<float>(hy) + 0.5f) *
                                                  (picture.y1 - picture.y0) / kScreenH)};
    }
    bool viewer_shows_host_point(int hx, int hy, Rgba8 c) {
        const auto [x, y] = to_viewer(hx, hy);
        return shows(viewer_screen, *viewer, x, y, c, kCodecTolerance);
    }

    int xdo(const Screen& s, std::vector<std::string> args) {
        args.insert(args.begin(), {"env", "DISPLAY=" + s.name, "xdotool"});
        return run(args);
    }
    // The window in front with the keyboard focus: the toolkit follows the pointer only in the
    // focused window.
    void front(const Screen& s, Window w) {
        const std::string id = std::to_string(w);
        ASSERT_EQ(xdo(s, {"windowraise", id, "windowfocus", "--sync", id}), 0);
    }
    void click(const Screen& s, Window w, int x, int y) {
        ASSERT_EQ(xdo(s, {"mousemove", "--window", std::to_string(w), std::to_string(x),
                          std::to_string(y), "sleep", "0.2", "click", "1", "sleep", "0.3"}),
                  0);
    }
    void click(const Screen& s, Window w, const Rect& r) { click(s, w, r.cx(), r.cy()); }
    void type(const Screen& s, const std::string& text) {
        // Nothing may follow the text: xdotool types all the rest of its words.
        ASSERT_EQ(xdo(s, {"type", "--delay", "60", text}), 0);
    }

    // The board's record: presses as host screen points, and the text typed into it.
    struct Record {
        std::vector<std::pair<int, int>> presses;
        std::string text;
    };
    Record record() const {
        Record r;
        std::istringstream in(read_text(board_log));
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string kind;
            f >> kind;
            if (kind == "press") {
                int button = 0, x = 0, y = 0;
                f >> button >> x >> y;
                if (button == 1) r.presses.emplace_back(x, y);
            } else if (kind == "key") {
                r.text += line.substr(4);
            }
        }
        return r;
    }
    static bool pressed_near(const Record& r, int hx, int hy) {
        // One pixel of the scaled-down picture is a few pixels of the host's screen.
        for (const auto& [x, y] : r.presses) {
            if (std::abs(x - hx) <= 12 && std::abs(y - hy) <= 12) return true;
        }
        return false;
    }

    // The host's access panel switch, with the host window in front; the board is put back in
    // front with the keyboard after it. Awaited through the saved settings, which the program
    // writes in the same frame it hands the permission to the session.
    void set_control(bool allow) {
        front(host_screen, *host);
        // With a viewer connected the host's card is 170 points high instead of the idle 136, and
        // the panel below it moves down by the difference.
        const Rect r = at(allow ? "Разрешить мышь и клавиатуру" : "Только просмотр");
        click(host_screen, *host, r.cx(), r.cy() + 34);
        const std::string expected = fmt_allow(allow);
        ASSERT_TRUE(eventually(
            [&] { return read_text(host_settings).find(expected) != std::string::npos; }, 10s))
            << read_text(host_settings);
        front(host_screen, board_window);
    }
    static std::string fmt_allow(bool allow) {
        return std::string("\"allow_control\": ") + (allow ? "true" : "false");
    }

    test::TempFolder home;
    test::ScopedEnv env;
    Screen host_screen;
    Screen viewer_screen;
    std::multimap<std::string, Rect> rects;
    pid_t road = -1;
    pid_t board = -1;
    Window board_window = 0;
    fs::path work;
    fs::path pids_file;
    fs::path host_settings;
    fs::path board_log;
    std::map<std::string, pid_t> pids;
    std::optional<Window> host;
    std::optional<Window> viewer;
    Rect picture;
};

TEST_F(UserView, ViewerSeesTheHostsPictureAndControlsItOnlyWhenAllowed) {
    start_road();
    if (HasFatalFailure()) return;
    host_settings = work / "host/Quillmarch/settings.json";
    const std::string password = "parol-hosta-1";

    // The host opens its access with a typed password and registers under its number.
    std::string number;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = read_text(host_settings);
            const auto found = text.find("\"access_id\": \"");
            if (found == std::string::npos) return false;
            number = text.substr(found + 14, 4);
            // The file starts with an empty number; the program writes its own at start.
            return number.size() == 4 && number.find_first_not_of("0123456789") == std::string::npos;
        },
        30s));
    front(host_screen, *host);
    click(host_screen, *host, at("access-password"));
    type(host_screen, password);
    click(host_screen, *host, at("Открыть доступ"));
    const Rect self = at("device-kind0");
    const int node_x = self.cx();
    const int node_y = static_cast<int>(self.y1 - 31);
    ASSERT_TRUE(eventually(
        [&] {
            return shows(host_screen, *host, node_x + 22, node_y - 20, Rgba8::rgb(135, 231, 183));
        },
        40s))
        << "the host did not register";
    // A first start allows control; the host's owner switches to watching only before anyone
    // connects (the idle card, so no offset).
    {
        const Rect r = at("Только просмотр");
        click(host_screen, *host, r.cx(), r.cy());
        ASSERT_TRUE(eventually(
            [&] { return read_text(host_settings).find(fmt_allow(false)) != std::string::npos; }, 10s))
            << read_text(host_settings);
    }

    // The known picture over the host's whole screen, in front of the program's window.
    board_log = home.path() / "board.log";
    board = spawn({"env", "DISPLAY=" + host_screen.name, QM_USER_VIEW_BOARD, board_log.string()});
    ASSERT_GT(board, 0);
    ASSERT_TRUE(eventually([&] { return read_text(board_log).starts_with("ready\n"); }, 10s));
    ASSERT_TRUE(eventually(
        [&] {
            const auto id = [&] {
                std::string out;
                const fs::path ids = home.path() / "board-id";
                if (run({"sh", "-c",
                         "DISPLAY=\"$0\" xdotool search --name '^user-view-board$' >\"$1\"",
                         host_screen.name, ids.string()}) != 0)
                    return out;
                return read_text(ids);
            }();
            if (id.empty()) return false;
            board_window = static_cast<Window>(std::stoul(id));
            return true;
        },
        10s));

    // The viewer connects with the typed number and password.
    front(viewer_screen, *viewer);
    click(viewer_screen, *viewer, at("remote-number"));
    type(viewer_screen, number);
    click(viewer_screen, *viewer, at("remote-password"));
    type(viewer_screen, password);
    click(viewer_screen, *viewer, at("Подключиться к другому устройству"));

    // The viewer's window shows the host's picture: each quarter in its colour.
    std::optional<Rect> found;
    ASSERT_TRUE(eventually([&] { return (found = find_picture()).has_value(); }, 40s))
        << "the viewer shows no picture of the host\n"
        << read_text(work / "viewer.err");
    picture = *found;
    const float aspect = (picture.x1 - picture.x0) / (picture.y1 - picture.y0);
    EXPECT_NEAR(aspect, static_cast<float>(kScreenW) / kScreenH, 0.05f)
        << "the picture keeps its proportions";
    const std::pair<int, int> centre[4] = {{320, 200}, {960, 200}, {320, 600}, {960, 600}};
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(viewer_shows_host_point(centre[i].first, centre[i].second, kQuarter[i]))
            << "quarter " << i;

    // A change drawn on the host shows up.
    kill(board, SIGUSR1);
    EXPECT_TRUE(eventually([&] { return viewer_shows_host_point(320, 200, kWhite); }, 20s))
        << "no change shown";
    EXPECT_TRUE(viewer_shows_host_point(960, 600, kQuarter[3])) << "the rest stays";

    // Control not allowed: nothing of a click and typed text arrives. Once allowed in the host's
    // access panel, a click and text arrive; anything the host had let through before would be in
    // the record ahead of them.
    {
        const auto [x, y] = to_viewer(960, 200);
        click(viewer_screen, *viewer, x, y);
        type(viewer_screen, "xz");
    }
    set_control(true);
    if (HasFatalFailure()) return;
    {
        const auto [x, y] = to_viewer(320, 600);
        // The viewer learns of the permission from the host's answer, and sends nothing before
        // it knows: the click is repeated until one reaches the board.
        ASSERT_TRUE(eventually(
            [&] {
                click(viewer_screen, *viewer, x, y);
                return eventually([&] { return pressed_near(record(), 320, 600); }, 3s);
            },
            30s))
            << read_text(board_log);
        // The space bar gives the viewer's toolkit both a key and the typed text " ".
        type(viewer_screen, "qm7 a b");
    }
    EXPECT_TRUE(eventually(
        [&] {
            const Record r = record();
            return pressed_near(r, 320, 600) && r.text.ends_with("b");
        },
        20s))
        << read_text(board_log);
    const Record r = record();
    EXPECT_FALSE(pressed_near(r, 960, 200)) << read_text(board_log);
    EXPECT_EQ(r.text, "qm7 a b") << "each character once, none of those typed before";
}

}  // namespace
}  // namespace qm
