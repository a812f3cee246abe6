// A known picture for the host's screen and a recorder of what reaches it. A borderless window
// over the whole screen in four solid quarters; on SIGUSR1 the top-left quarter turns white.
// Button presses and typed text are written to the log, one line each:
//   ready            (drawn for the first time)
//   press B X Y      (button B at screen point X, Y)
//   key TEXT         (the text of a key press, when it has one)
//
//   user_view_board LOG
#include <signal.h>
#include <sys/select.h>

#include <cstdio>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

volatile sig_atomic_t changed = 0;

void on_change(int) {
    changed = 1;
}

unsigned long pixel_of(Display* d, unsigned r, unsigned g, unsigned b) {
    XColor c{};
    c.red = static_cast<unsigned short>(r * 257);
    c.green = static_cast<unsigned short>(g * 257);
    c.blue = static_cast<unsigned short>(b * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
    return c.pixel;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::FILE* log = std::fopen(argv[1], "w");
    Display* d = XOpenDisplay(nullptr);
    if (log == nullptr || d == nullptr) return 1;
    signal(SIGUSR1, on_change);
    const int screen = DefaultScreen(d);
    const int w = DisplayWidth(d, screen);
    const int h = DisplayHeight(d, screen);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ExposureMask | ButtonPressMask | KeyPressMask;
    const Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XStoreName(d, win, "user-view-board");
    XMapRaised(d, win);
    const GC gc = XCreateGC(d, win, 0, nullptr);
    // Saturated colours far from the program's own theme, so the viewer's copy is easy to find.
    const unsigned long quarter[4] = {pixel_of(d, 220, 30, 30), pixel_of(d, 30, 200, 60),
                                      pixel_of(d, 30, 60, 220), pixel_of(d, 230, 210, 30)};
    const unsigned long white = pixel_of(d, 255, 255, 255);
    bool drawn = false;
    bool was_changed = false;
    const auto draw = [&] {
        for (int i = 0; i < 4; ++i) {
            XSetForeground(d, gc, i == 0 && was_changed ? white : quarter[i]);
            XFillRectangle(d, win, gc, (i % 2) * (w / 2), (i / 2) * (h / 2),
                           static_cast<unsigned>(w - w / 2), static_cast<unsigned>(h - h / 2));
        }
        XFlush(d);
    };
    const int fd = ConnectionNumber(d);
    for (;;) {
        if (changed && !was_changed) {
            was_changed = true;
            draw();
        }
        while (XPending(d) > 0) {
            XEvent e{};
            XNextEvent(d, &e);
            if (e.type == Expose && e.xexpose.count == 0) {
                draw();
                if (!drawn) {
                    drawn = true;
                    // The keyboard follows this window from now on: injected keys arrive here.
                    XSetInputFocus(d, win, RevertToParent, CurrentTime);
                    XFlush(d);
                    std::fprintf(log, "ready\n");
                }
            } else if (e.type == ButtonPress) {
                std::fprintf(log, "press %u %d %d\n", e.xbutton.button, e.xbutton.x_root,
                             e.xbutton.y_root);
            } else if (e.type == KeyPress) {
                char text[32] = {};
                KeySym sym = 0;
                const int n = XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
                if (n > 0 && static_cast<unsigned char>(text[0]) >= 0x20)
                    std::fprintf(log, "key %.*s\n", n, text);
            }
            std::fflush(log);
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval wait{0, 50000};
        select(fd + 1, &set, nullptr, nullptr, &wait);
    }
}
