// A second X client that fills rectangles on the host's desktop, so a capturing host has
// pictures of known colours to send. Include it after the other headers: Xlib's macros (None,
// Bool, Status) clash with names in them.
#pragma once

#include <cstdint>

#include "platform/x11_capture.h"
#include "screen/screen_rect.h"

#include <X11/Xlib.h>

namespace qm::session_test {

struct Rgb {
    std::uint8_t r, g, b;
};

class Painter {
public:
    Painter() {
        x11_init_threads();
        display_ = XOpenDisplay(nullptr);
        if (display_) gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
    }
    ~Painter() {
        if (!display_) return;
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;
    bool ok() const { return display_ != nullptr; }

    void fill(ScreenRect r, Rgb c) {
        XSetForeground(display_, gc_, (unsigned long)c.r << 16 | (unsigned long)c.g << 8 | c.b);
        XFillRectangle(display_, DefaultRootWindow(display_), gc_, static_cast<int>(r.x),
                       static_cast<int>(r.y), static_cast<unsigned>(r.width),
                       static_cast<unsigned>(r.height));
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    GC gc_{};
};

}  // namespace qm::session_test
