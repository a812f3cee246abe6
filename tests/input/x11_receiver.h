#pragma once
// For tests that inject input into a real X server: a private Xvfb, and another program on that
// desktop (a window over the whole screen with the keyboard focus) that records what reaches it
// as applications decode it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_capture.h"

// Xlib last: its macros (None, Bool, Status) clash with names in other headers; include this
// header after the project's own.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace qm::x11_test {

using namespace std::chrono_literals;

// An Xvfb of the test's own on a free display.
class PrivateXServer {
public:
    explicit PrivateXServer(int width = 1280, int height = 720) {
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
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                         screen, "-nolisten",  "tcp", "-noreset"};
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

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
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
        const auto width = static_cast<unsigned>(DisplayWidth(d, DefaultScreen(d)));
        const auto height = static_cast<unsigned>(DisplayHeight(d, DefaultScreen(d)));
        window_ =
            XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent,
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
            case MappingNotify: XRefreshKeyboardMapping(&e.xmapping); break;
            default: break;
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

inline bool keymap_has(Display* d, KeySym wanted) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    bool found = false;
    for (int i = 0; syms && i < (max - min + 1) * per; ++i) found = found || syms[i] == wanted;
    if (syms) XFree(syms);
    return found;
}

}  // namespace qm::x11_test
