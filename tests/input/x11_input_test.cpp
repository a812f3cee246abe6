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

#include "input/x11_receiver.h"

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

using x11_test::keymap_has;
using x11_test::PrivateXServer;
using x11_test::Receiver;
using x11_test::wait_until;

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
