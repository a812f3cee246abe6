// The focused-field watcher against a real desktop: a GTK window on the test's own X server and
// session bus (dbus-run-session), seen through the accessibility service, clicked with XTest.
// Skipped, saying why, where the display, the bus or GTK 3 for Python are missing.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_observers/focus_watch.h"
#include "platform/atspi_focus.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

// GLib, libdbus and the accessibility library keep type tables and connection buffers for the
// life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libatspi.so\n";
}

namespace qm {
namespace {

using namespace std::chrono_literals;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The fixture program under its own session bus, in a process group of its own.
class Fixture {
public:
    ~Fixture() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Starts it and reads its report; the text is a reason to skip when it is not empty.
    std::string start() {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return "no pipe";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // The system's Python, where Debian's GTK bindings live.
        const std::string python =
            ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args = {"dbus-run-session", "--", python, QM_FOCUS_FIXTURE};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(pipe_fds[1]);
        out_ = pipe_fds[0];
        if (rc != 0) {
            pid_ = -1;
            return "dbus-run-session could not be started";
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::string buffer;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (line.starts_with("skip ")) return line.substr(5);
                if (line == "ready") return "";
                std::istringstream words(line);
                std::string name;
                words >> name;
                // The bus's own services write to the same output; only the fixture's lines count.
                FocusClick c;
                if (name == "bus")
                    words >> bus;
                else if ((name == "writable" || name == "read_only" || name == "button") &&
                         (words >> c.x >> c.y))
                    centres[name] = c;
            }
        }
        return "the GTK fixture did not report in 20 s (session bus or display unusable)";
    }

    std::string bus;
    std::map<std::string, FocusClick> centres;

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Moves the pointer and clicks the primary button, as the host's input injection does.
void click_at(Display* display, FocusClick at) {
    XTestFakeMotionEvent(display, -1, at.x, at.y, 0);
    XSync(display, False);
    // Without a window manager the keyboard focus follows the pointer: let it arrive first.
    std::this_thread::sleep_for(150ms);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XSync(display, False);
}

TEST(AtspiFocusTest, ClickIntoGtkFields) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY unset)";
    if (!on_path("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is missing (package dbus)";
    Fixture fixture;
    const std::string skip = fixture.start();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_FALSE(fixture.bus.empty());
    ASSERT_EQ(fixture.centres.size(), 3u);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", fixture.bus.c_str(), 1);
    if (!shared_atspi_focus().available(std::chrono::steady_clock::now() + 10s))
        GTEST_SKIP() << "the accessibility bus could not be reached (package at-spi2-core)";

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    struct Step {
        const char* widget;
        bool expected;
    };
    // The button keeps the focus in the writable field, which must not count.
    const Step steps[] = {{"read_only", false}, {"writable", true}, {"button", false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.widget);
        auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
        FocusWatch watch;
        watch.click_current = [] { return true; };
        watch.input_generation = generation;
        watch.control_allowed = std::make_shared<std::atomic<bool>>(true);
        watch.input_blocked = std::make_shared<Guarded<bool>>(false);
        const FocusClick at = fixture.centres.at(step.widget);
        click_at(display, at);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(watch_focused_field(at, watch), step.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
    }
    // A look straight at the desktop: the writable field has the focus now.
    auto seen = shared_atspi_focus().snapshot(fixture.centres.at("writable").x,
                                              fixture.centres.at("writable").y,
                                              std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(seen.has_value());
    ASSERT_TRUE(seen->focused.has_value());
    EXPECT_EQ(seen->focused->kind, AccessibleKind::TextField);
    EXPECT_EQ(seen->focused->read_only, std::optional<bool>(false));
    EXPECT_TRUE(seen->focused_at_point);
    XCloseDisplay(display);
}

TEST(AtspiFocusTest, WithoutASessionBusItIsUnavailableAtOnce) {
    // A second instance in a process where the shared one was never used: with no bus named
    // anywhere it must not try (and start no bus daemon).
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
    AtspiFocus focus;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(focus.available(started + 2s));
    EXPECT_FALSE(focus.snapshot(10, 10, started + 2s).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

}  // namespace
}  // namespace qm
