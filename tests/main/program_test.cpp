// The program itself, started as users start it: its window on the test scripts' Xvfb, and its
// early exits without a display.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/temp_home.h"

// After gtest: Xlib's macros (None, Bool, Status) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Quillmarch — Квилм ПК";

// The program in a home of its own: every folder it or Mesa may write to is under `root`.
class Program {
public:
    explicit Program(const std::filesystem::path& root) : root_(root) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto name = entry.substr(0, entry.find('='));
            if (name == "HOME" || name == "LOCALAPPDATA" || name.starts_with("XDG_")) continue;
            env_.push_back(entry);
        }
        set("HOME", root / "home");
        set("XDG_CACHE_HOME", root / "cache");
        set("XDG_DATA_HOME", root / "home/.local/share");
        set("XDG_CONFIG_HOME", root / "home/.config");
        set("LOCALAPPDATA", root / "local");
        std::filesystem::create_directories(root / "home");
        std::filesystem::create_directories(root / "local");
    }

    void set(const std::string& name, const std::filesystem::path& value) {
        env_.push_back(name + "=" + value.string());
    }
    void without(const std::string& name) {
        std::erase_if(env_, [&](const std::string& e) { return e.starts_with(name + "="); });
    }

    bool start(std::vector<std::string> arguments = {}) {
        // In a network namespace of its own with loopback only: the program reaches for its
        // built-in servers (the update check on its first frame), which a test must never do.
        std::vector<std::string> argv_text{"/usr/bin/unshare", "-rn", QM_PROGRAM_PATH};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string out = (root_ / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
        const int rc = posix_spawn(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }

    // The exit code once the program has ended by itself within `limit`; none when it had to be
    // killed or did not exit normally.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }

    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string error_output() const { return test::read_text(root_ / "stderr.txt"); }

private:
    std::filesystem::path root_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

// One property of a window, as raw items of its format.
template <class T>
std::vector<T> property(Display* display, Window window, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<T> items;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 20, False, type, &actual,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
        const auto* typed = reinterpret_cast<const T*>(data);
        items.assign(typed, typed + count);
    }
    if (data != nullptr) XFree(data);
    return items;
}

// The top-level window of process `pid` whose UTF-8 title is `title`.
std::optional<Window> find_window(Display* display, pid_t pid, const std::string& title) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return found;
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (unsigned int i = 0; i < count && !found; ++i) {
        const auto pids = property<long>(display, children[i], "_NET_WM_PID", XA_CARDINAL);
        if (pids.size() != 1 || pids[0] != pid) continue;
        const auto name = property<char>(display, children[i], "_NET_WM_NAME", utf8);
        if (std::string(name.begin(), name.end()) == title) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
}

TEST(Program, OpensItsWindowOnTheDisplayAndClosesCleanly) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    test::TempFolder root;
    Program program(root.path());
    ASSERT_TRUE(program.start());

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::unique_ptr<Display, int (*)(Display*)> display_owner(display, XCloseDisplay);
    std::optional<Window> window;
    XWindowAttributes attributes{};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        window = find_window(display, program.pid(), kTitle);
        // The icon and the drop flag are set on the window after it is made, so wait for them
        // too: on a busy machine the window can be mapped before they arrive.
        if (window && XGetWindowAttributes(display, *window, &attributes) &&
            attributes.map_state == IsViewable &&
            property<long>(display, *window, "_NET_WM_ICON", XA_CARDINAL).size() >= 2 &&
            !property<Atom>(display, *window, "XdndAware", AnyPropertyType).empty())
            break;
        window.reset();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(window.has_value()) << "no window titled " << kTitle << "\n" << program.error_output();

    EXPECT_EQ(attributes.width, 980);
    EXPECT_EQ(attributes.height, 720);
    // What the desktop is told: never smaller than the start size.
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display, *window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 980);
    EXPECT_EQ(hints.min_height, 720);
    const auto icon = property<long>(display, *window, "_NET_WM_ICON", XA_CARDINAL);
    ASSERT_GE(icon.size(), 2u);
    EXPECT_EQ(icon[0], 256);
    EXPECT_EQ(icon[1], 256);
    EXPECT_EQ(icon.size(), 2u + 256u * 256u);
    EXPECT_FALSE(property<Atom>(display, *window, "XdndAware", AnyPropertyType).empty()) << "drops are off";

    // The desktop's close request, as the title bar's close button sends it.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = *window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *window, False, NoEventMask, &close);
    XFlush(display);

    EXPECT_EQ(program.wait(30s), 0) << program.error_output();
}

TEST(Program, WithoutADisplayTheToolkitsErrorEndsItWithCode1) {
    test::TempFolder root;
    Program program(root.path());
    program.without("DISPLAY");
    program.without("WAYLAND_DISPLAY");
    ASSERT_TRUE(program.start());
    EXPECT_EQ(program.wait(30s), 1);
    EXPECT_FALSE(program.error_output().empty());
}

TEST(Program, AFailedApplyUpdateIsReportedAndLoggedWithoutAWindow) {
    test::TempFolder root;
    Program program(root.path());
    // Without a display the message goes to standard error; with one it would wait for a person.
    program.without("DISPLAY");
    program.without("WAYLAND_DISPLAY");
    std::filesystem::create_directories(root.path() / "local/Quillmarch");
    ASSERT_TRUE(program.start({"--apply-update", "/opt/quillmarch/quillmarch", "4242"}));
    EXPECT_EQ(program.wait(30s), 0) << program.error_output();
    EXPECT_EQ(program.error_output(), "Quillmarch: Неверные аргументы обновления\n");
    EXPECT_EQ(test::read_text(root.path() / "local/Quillmarch/update-error.log"), "Неверные аргументы обновления");
}

}  // namespace
}  // namespace qm
