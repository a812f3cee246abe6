// Injection and cursor kinds against a real X server. Each test starts an Xvfb of its own, so
// that the pointer it moves and the keyboard focus it takes cannot disturb other tests that run
// at the same time on the shared test display (whose DISPLAY tells that X tests may run here).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_capture.h"
#include "platform/x11_cursor.h"
#include "platform/x11_input.h"
#include "screen/input_injection.h"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_DISPLAY()                                                                 \
    do {                                                                                  \
        const char* d = std::getenv("DISPLAY");                                           \
        if (!d || !*d)                                                                    \
            GTEST_SKIP() << "DISPLAY is not set: the X11 input tests need an X server "   \
                            "(scripts/test starts a private Xvfb)";                       \
    } while (0)

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// An Xvfb of the test's own on a free display.
class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Away from the low numbers, so that the child's descriptor 3 is a plain copy.
        const int rd = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
        const int wr = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[0]);
        close(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, wr, 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                         "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(wr);
        if (rc != 0) {
            pid_ = -1;
            close(rd);
            return;
        }
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{rd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (read(rd, &c, 1) != 1) break;
            if (c == '\n') {
                name_ = ":" + number;
                break;
            }
            number += c;
        }
        close(rd);
    }
    ~PrivateXServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool ok() const { return !name_.empty(); }
    const char* name() const { return name_.c_str(); }

private:
    pid_t pid_ = -1;
    std::string name_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Another program on the host's desktop: a window over the whole screen with the keyboard
// focus, reading its events on its own thread and decoding keys as applications do (an input
// context, the keyboard map refreshed on every mapping change).
class Receiver {
public:
    explicit Receiver(const char* display_name) {
        x11_init_threads();
        std::setlocale(LC_CTYPE, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        display_ = XOpenDisplay(display_name);
        if (!display_) return;
        Display* d = display_;
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                           PointerMotionMask | StructureNotifyMask;
        window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(d, window_);
        for (XEvent e;;) {
            XNextEvent(d, &e);
            if (e.type == MapNotify) break;
        }
        XSetInputFocus(d, window_, RevertToParent, CurrentTime);
        im_ = XOpenIM(d, nullptr, nullptr, nullptr);
        if (im_)
            ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                            window_, XNFocusWindow, window_, nullptr);
        // A running application has looked keys up before; Xlib starts following keyboard
        // map changes (XKB) only then, and a change made meanwhile would be missed.
        if (ic_) {
            XKeyEvent probe{};
            probe.type = KeyPress;
            probe.display = d;
            probe.window = window_;
            probe.keycode = XKeysymToKeycode(d, 'a');
            char buf[8];
            KeySym sym = 0;
            int status = 0;
            Xutf8LookupString(ic_, &probe, buf, sizeof buf, &sym, &status);
        }
        XSync(d, False);
        thread_ = std::thread([this] { run(); });
    }
    ~Receiver() {
        if (!display_) return;
        stop_ = true;
        thread_.join();
        if (ic_) XDestroyIC(ic_);
        if (im_) XCloseIM(im_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ && ic_; }
    Display* display() const { return display_; }

    std::vector<std::string> mouse() {
        std::lock_guard lock(mutex_);
        return mouse_;
    }
    std::vector<std::string> keys() {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    void run() {
        Display* d = display_;
        while (!stop_) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 10);
            while (XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (XFilterEvent(&e, 0)) continue;
                handle(e);
            }
        }
    }

    void handle(XEvent& e) {
        std::lock_guard lock(mutex_);
        switch (e.type) {
            case MotionNotify:
                mouse_.push_back("motion " + std::to_string(e.xmotion.x) + " " +
                                 std::to_string(e.xmotion.y));
                break;
            case ButtonPress:
                mouse_.push_back("press " + std::to_string(e.xbutton.button) + " " +
                                 std::to_string(e.xbutton.x) + " " + std::to_string(e.xbutton.y));
                break;
            case ButtonRelease:
                mouse_.push_back("release " + std::to_string(e.xbutton.button));
                break;
            case KeyPress: {
                char buf[64];
                KeySym sym = 0;
                int status = 0;
                const int n = Xutf8LookupString(ic_, &e.xkey, buf, sizeof buf, &sym, &status);
                // Unicode symbols by hand: Xlib allocates their names and never frees them.
                std::string line;
                if ((sym & 0xFF000000UL) == 0x01000000UL) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "U%04lX", sym & 0xFFFFFFUL);
                    line = hex;
                } else {
                    const char* name = XKeysymToString(sym);
                    line = name ? name : "?";
                }
                if (e.xkey.state & ControlMask) line += "+ctrl";
                keys_.push_back(line);
                if ((status == XLookupChars || status == XLookupBoth) && n > 0 &&
                    !(e.xkey.state & ControlMask) && static_cast<unsigned char>(buf[0]) >= 0x20)
                    text_.append(buf, static_cast<std::size_t>(n));
                break;
            }
            case MappingNotify:
                XRefreshKeyboardMapping(&e.xmapping);
                break;
            default:
                break;
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> mouse_;
    std::vector<std::string> keys_;
    std::string text_;
};

bool keymap_has(Display* d, KeySym wanted) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    bool found = false;
    for (int i = 0; syms && i < (max - min + 1) * per; ++i) found = found || syms[i] == wanted;
    if (syms) XFree(syms);
    return found;
}

TEST(X11Input, AnotherProgramReceivesTheInjectedRecords) {
    REQUIRE_DISPLAY();
    PrivateXServer server;
    ASSERT_TRUE(server.ok()) << "could not start Xvfb";
    Receiver receiver(server.name());
    ASSERT_TRUE(receiver.ok());
    auto injector = X11InputInjector::open(server.name());
    ASSERT_TRUE(injector) << injector.error().text;
    EXPECT_EQ(injector->primary_screen_size(), (ScreenSize{kWidth, kHeight}));

    const RemoteInput sequence[] = {
        PointerInput{0.25f, 0.5f},
        ButtonInput{0.5f, 0.5f, 0, true},
        ButtonInput{0.5f, 0.5f, 0, false},
        ButtonInput{0.5f, 0.5f, 1, true},
        ButtonInput{0.5f, 0.5f, 1, false},
        ButtonInput{1.5f, 2.0f, 2, true},  // clamped to the last pixel
        ButtonInput{1.5f, 2.0f, 2, false},
        WheelInput{-120},
        WheelInput{60},  // half a notch: carried ...
        WheelInput{60},  // ... and completed
        WheelInput{-100},
        WheelInput{-20},
        KeyInput{"Enter", false, false, false},
        KeyInput{"a", true, false, false},
        KeyInput{".", false, false, false},  // no key: "." would be Delete
        TextInput{"Жук ok!"},
        TextInput{"😀"},
        KeyInput{"Escape", false, false, false},
    };
    for (const auto& input : sequence) {
        auto r = inject_remote_input(input, *injector);
        ASSERT_TRUE(r) << r.error().text;
    }
    ASSERT_TRUE(wait_until([&] {
        auto k = receiver.keys();
        return !k.empty() && k.back() == "Escape";
    })) << "keys seen: " << testing::PrintToString(receiver.keys());

    // The server reports a move to where the pointer already is as well: those are dropped.
    std::vector<std::string> mouse;
    std::string last_motion;
    for (const auto& m : receiver.mouse()) {
        if (m.rfind("motion", 0) == 0) {
            if (m == last_motion) continue;
            last_motion = m;
        }
        mouse.push_back(m);
    }
    EXPECT_EQ(mouse,
              (std::vector<std::string>{"motion 320 360", "motion 640 360", "press 1 640 360",
                                        "release 1", "press 3 640 360", "release 3",
                                        "motion 1279 719", "press 2 1279 719", "release 2",
                                        "press 5 1279 719", "release 5", "press 4 1279 719",
                                        "release 4", "press 5 1279 719", "release 5"}));
    const auto keys = receiver.keys();
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              (std::vector<std::string>{"Return", "Control_L", "a+ctrl"}));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Delete"), 0);
    EXPECT_EQ(receiver.text(), "Жук ok!😀") << testing::PrintToString(keys);

    // Characters no key carried went through borrowed key codes, given back afterwards.
    EXPECT_TRUE(keymap_has(receiver.display(), 0x1000416));  // Ж
    injector->release_spare_keys();
    EXPECT_FALSE(keymap_has(receiver.display(), 0x1000416));
    EXPECT_FALSE(keymap_has(receiver.display(), 0x101F600));  // 😀
}

TEST(X11Input, TypesALongTextAndCapsAHugeWheelTurn) {
    REQUIRE_DISPLAY();
    PrivateXServer server;
    ASSERT_TRUE(server.ok()) << "could not start Xvfb";
    Receiver receiver(server.name());
    ASSERT_TRUE(receiver.ok());
    auto injector = X11InputInjector::open(server.name());
    ASSERT_TRUE(injector) << injector.error().text;

    // Many distinct characters in one record: more than one round of borrowed codes may be
    // needed, and each must still arrive as itself.
    std::string text;
    for (char32_t c = 0x410; c < 0x450; ++c) {  // А..я
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    text += "Zz09 ,.;éü";  // and letters of Latin-1 that the US map lacks
    ASSERT_TRUE(inject_remote_input(TextInput{text}, *injector));
    // Line breaks and tabs are keys; CR LF is one Return, other control characters nothing.
    ASSERT_TRUE(inject_remote_input(TextInput{"x\r\ny\nz\t\x01"}, *injector));
    ASSERT_TRUE(inject_remote_input(WheelInput{120 * 1000}, *injector));
    ASSERT_TRUE(inject_remote_input(KeyInput{"Escape", false, false, false}, *injector));
    ASSERT_TRUE(wait_until([&] {
        auto k = receiver.keys();
        return !k.empty() && k.back() == "Escape";
    }));
    EXPECT_EQ(receiver.text(), text + "xyz");
    const auto keys = receiver.keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Return"), 2);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Tab"), 1);
    const auto mouse = receiver.mouse();
    EXPECT_EQ(std::count_if(mouse.begin(), mouse.end(),
                            [](const std::string& m) { return m.rfind("press 4", 0) == 0; }),
              kMaxWheelNotchesPerEvent);
    // Every lent code is given back, also those where the server added a capital by itself.
    injector->release_spare_keys();
    for (KeySym gone : {KeySym(0xE9), KeySym(0xC9), KeySym(0xFC), KeySym(0x1000416)})
        EXPECT_FALSE(keymap_has(receiver.display(), gone)) << std::hex << gone;
}

// Runs ErrorRoutingChild in a fresh process, where no handler of ours is installed yet.
TEST(X11Input, ErrorsOfOwnConnectionsAreKeptFromOtherHandlers) {
    REQUIRE_DISPLAY();
    PrivateXServer server;
    ASSERT_TRUE(server.ok()) << "could not start Xvfb";
    std::vector<std::string> args = {"input_test", "--gtest_filter=X11Input.ErrorRoutingChild"};
    std::vector<std::string> env = {std::string("QM_INPUT_ERROR_CHILD=") + server.name()};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::atomic<int> g_errors_seen_by_previous_handler{0};

TEST(X11Input, ErrorRoutingChild) {
    const char* name = std::getenv("QM_INPUT_ERROR_CHILD");
    if (!name) GTEST_SKIP() << "runs only inside ErrorsOfOwnConnectionsAreKeptFromOtherHandlers";
    x11_init_threads();
    // The handler in place before ours: it must still see errors of other connections.
    XSetErrorHandler([](Display*, XErrorEvent*) -> int {
        ++g_errors_seen_by_previous_handler;
        return 0;
    });
    auto injector = X11InputInjector::open(name);
    ASSERT_TRUE(injector) << injector.error().text;
    Display* own = XOpenDisplay(name);
    Display* other = XOpenDisplay(name);
    ASSERT_TRUE(own && other);
    x11::watch_errors(own);
    XDestroyWindow(own, 0x7fffff0);  // no such window
    XSync(own, False);
    EXPECT_EQ(x11::take_error(own), BadWindow);
    EXPECT_EQ(x11::take_error(own), 0);
    EXPECT_EQ(g_errors_seen_by_previous_handler, 0);
    XDestroyWindow(other, 0x7fffff0);
    XSync(other, False);
    EXPECT_EQ(g_errors_seen_by_previous_handler, 1);
    // The injector's own batch is whole again after the error of another connection.
    const InputEvent move[] = {MouseInputEvent{0, 0, 0, kMouseMove | kMouseAbsolute}};
    EXPECT_EQ(injector->send(move), 1u);
    x11::unwatch_errors(own);
    XCloseDisplay(own);
    XCloseDisplay(other);
}

TEST(X11Cursor, ReportsTheKindOfTheCursorShowing) {
    REQUIRE_DISPLAY();
    PrivateXServer server;
    ASSERT_TRUE(server.ok()) << "could not start Xvfb";
    auto watch = X11CursorWatch::open(server.name());
    ASSERT_TRUE(watch) << watch.error().text;
    EXPECT_EQ(watch->current_kind(), cursor_kind::arrow);  // Xvfb's root cursor has no name

    x11_init_threads();
    Display* d = XOpenDisplay(server.name());
    ASSERT_NE(d, nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 100, 100, 200, 200, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(d, w);
    auto show = [&](Cursor c) {
        XDefineCursor(d, w, c);
        XWarpPointer(d, 0, w, 0, 0, 0, 0, 50, 50);
        XSync(d, False);
    };
    auto shows = [&](std::uint8_t kind) {
        return wait_until([&] { return watch->current_kind() == kind; });
    };

    // A cursor-font cursor, named as cursor libraries name them.
    const Cursor hand = XCreateFontCursor(d, XC_hand2);
    XFixesSetCursorName(d, hand, "hand2");
    show(hand);
    EXPECT_TRUE(shows(cursor_kind::hand));

    // A themed name.
    const Cursor diagonal = XCreateFontCursor(d, XC_bottom_right_corner);
    XFixesSetCursorName(d, diagonal, "nwse-resize");
    show(diagonal);
    EXPECT_TRUE(shows(cursor_kind::size_nwse));

    // A blank cursor, as programs hide the pointer: the default arrow.
    const Pixmap blank = XCreatePixmap(d, w, 1, 1, 1);
    XColor black{};
    const Cursor hidden = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
    show(hidden);
    EXPECT_TRUE(shows(cursor_kind::arrow));

    show(hand);
    EXPECT_TRUE(shows(cursor_kind::hand));
    // Off the window: the root's cursor again.
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 10, 10);
    XSync(d, False);
    EXPECT_TRUE(shows(cursor_kind::arrow));

    XFreeCursor(d, hand);
    XFreeCursor(d, diagonal);
    XFreeCursor(d, hidden);
    XFreePixmap(d, blank);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

TEST(X11Cursor, TheProcessWatchReadsTheTestDisplay) {
    REQUIRE_DISPLAY();
    EXPECT_LE(current_cursor_shape(), cursor_kind::last);
}

}  // namespace
}  // namespace qm
