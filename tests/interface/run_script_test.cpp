// The local run script as a user runs it: `scripts/run --second` in a terminal of its own (a new
// session, as a shell gives it), inside a network namespace of the test's own so its relay server
// on 127.0.0.1 reaches nothing else, on the test's X server. Both windows open, apart; Ctrl+C
// (SIGINT to the terminal's foreground group) leaves no process of the run behind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temp_home.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "interface/process_kit.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;
using test::read_text;
using test::run;

// The processes of a session, from their stat lines (the session is field 6).
std::set<pid_t> session_members(pid_t session) {
    std::set<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read.
        std::string stat;
        try {
            stat = read_text(entry.path() / "stat");
        } catch (const std::exception&) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long parent = 0, group = 0, sid = 0;
        rest >> state >> parent >> group >> sid;
        if (sid == session && state != 'Z') found.insert(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

struct ShownWindow {
    Window id = 0;
    int x = 0;
    int y = 0;
};

// The mapped program windows (980 wide) of the given processes, by _NET_WM_PID.
std::vector<ShownWindow> program_windows(Display* display, const std::set<pid_t>& pids) {
    std::vector<ShownWindow> shown;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return shown;
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) != Success ||
            data == nullptr)
            continue;
        const pid_t pid = items == 1 ? static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) : 0;
        XFree(data);
        XWindowAttributes a{};
        if (pids.contains(pid) && XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable &&
            a.width == 980)
            shown.push_back({children[i], a.x, a.y});
    }
    if (children != nullptr) XFree(children);
    return shown;
}

// Runs the script as a user would and presses Ctrl+C; `sigint_ignored` starts it the way a
// command started in the background is, with Ctrl+C's signal ignored.
void run_and_interrupt(bool sigint_ignored) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    if (run({"unshare", "-rn", "true"}) != 0) GTEST_SKIP() << "no user network namespaces here";
    if (run({"sh", "-c", "command -v xdotool && command -v certtool"}) != 0) GTEST_SKIP() << "needs xdotool";
    test::TempFolder home;
    test::ScopedEnv env;
    env.set("HOME", (home.path() / "home").string());
    env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
    env.set("LIBGL_ALWAYS_SOFTWARE", "1");
    env.set("QUILLMARCH_ANIMATIONS", "0");
    env.set("QUILLMARCH_RUN_BUILD", QM_PROGRAM_DIR);
    env.set("QUILLMARCH_RUN_DATA", (home.path() / "run").string());
    fs::create_directories(home.path() / "home");

    // A session of its own, as a terminal gives the command it runs.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> args = {"unshare", "-rn", "sh", "-c", "ip link set lo up && exec bash \"$0\" --second",
                                     QM_RUN_SCRIPT};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t script = -1;
    // The child takes over what this process ignores; nothing else runs here meanwhile.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    if (sigint_ignored) sigaction(SIGINT, &ignore, &previous);
    const int spawned = posix_spawnp(&script, "unshare", nullptr, &attributes, argv.data(), environ);
    if (sigint_ignored) sigaction(SIGINT, &previous, nullptr);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    bool reaped = false;
    struct Cleanup {
        pid_t session;
        bool& reaped;
        ~Cleanup() {
            if (reaped) return;
            // Only this run's processes, each by its id.
            for (pid_t pid : session_members(session)) kill(pid, SIGKILL);
            int status = 0;
            waitpid(session, &status, 0);
        }
    } cleanup{script, reaped};

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const int screen_width = DisplayWidth(display, DefaultScreen(display));
    // Apart: one at the left edge of the screen, the other at its right edge.
    const int right_edge = std::max(screen_width - 980, 0);
    std::vector<ShownWindow> windows;
    const bool apart = eventually(
        [&] {
            windows = program_windows(display, session_members(script));
            if (windows.size() != 2) return false;
            const int left = std::min(windows[0].x, windows[1].x);
            const int right = std::max(windows[0].x, windows[1].x);
            return left == 0 && right == right_edge;
        },
        60s);
    XCloseDisplay(display);
    ASSERT_TRUE(apart) << "windows shown: " << windows.size() << " at "
                       << (windows.empty() ? -1 : windows[0].x) << ", " << (windows.size() < 2 ? -1 : windows[1].x)
                       << "\n" << read_text(home.path() / "run/server.log");
    // The script is left waiting on its windows: only it, the server and the two windows remain
    // (its helpers, such as the window mover, have ended).
    EXPECT_TRUE(eventually([&] { return session_members(script).size() == 4; }, 30s))
        << session_members(script).size() << " processes";

    // Ctrl+C: the terminal sends SIGINT to the whole foreground group.
    ASSERT_EQ(kill(-script, SIGINT), 0);
    EXPECT_TRUE(eventually([&] { return session_members(script).empty(); }, 40s))
        << session_members(script).size() << " processes of the run still there";
    int status = 0;
    ASSERT_EQ(waitpid(script, &status, 0), script);
    reaped = true;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    // The server was stopped by the script, not cut off with the rest.
    EXPECT_NE(read_text(home.path() / "run/server.log").find("stopping"), std::string::npos);
}

TEST(RunScript, SecondWindowOpensApartAndCtrlCStopsEverything) {
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "started with Ctrl+C ignored" : "started from a terminal");
        run_and_interrupt(ignored);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace qm
