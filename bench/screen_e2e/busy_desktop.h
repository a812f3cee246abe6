#pragma once
// The desktop the end-to-end screen benchmarks draw on the private display: a plain background
// and a text window, and the busy scene of a window moving across it while text scrolls in the
// text window. Include after the other headers: Xlib's macros clash with names elsewhere.

#include <cstdint>

#include <X11/Xlib.h>

namespace qm::bench {

class BusyDesktop {
public:
    BusyDesktop() = default;
    BusyDesktop(const BusyDesktop&) = delete;
    BusyDesktop& operator=(const BusyDesktop&) = delete;

    // Opens DISPLAY and draws the still desktop.
    bool open() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        root_ = DefaultRootWindow(display_);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
        fill(0, 0, 1920, 1080, 0x2a5080);
        fill(1000, 100, 700, 600, 0xf4f4ee);  // the text window
        fill(1000, 76, 700, 24, 0x3050a0);
        XSync(display_, False);
        return true;
    }
    ~BusyDesktop() {
        if (!display_) return;
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }

protected:
    // Tick t of the busy scene: the window moves 6 px (bouncing at the edges); every third tick
    // the text moves up one line and a new line appears.
    void busy_step(std::uint64_t t) {
        fill(window_x_, 300, 400, 300, 0x2a5080);
        window_x_ += dx_;
        if (window_x_ < 20 || window_x_ > 540) dx_ = -dx_;
        fill(window_x_, 300, 400, 24, 0x203060);
        fill(window_x_, 324, 400, 276, 0xe8e8e0);
        for (int line = 0; line < 12; ++line)
            fill(window_x_ + 12, 336 + line * 20, 120 + (line * 37) % 250, 8, 0x404040);
        if (t % 3 == 0) {
            XCopyArea(display_, root_, root_, gc_, 1010, 124, 680, 566, 1010, 110);
            fill(1010, 676, 680, 14, 0xf4f4ee);
            int x = 1014;
            for (std::uint64_t w = t * 7; x < 1600; w = w * 1103515245 + 12345) {
                const int width = 4 + static_cast<int>((w >> 16) % 9);
                fill(x, 678, width, 9, 0x202020);
                x += width + 2 + static_cast<int>((w >> 20) % 3) * 3;
            }
        }
    }
    void fill(int x, int y, int w, int h, unsigned long colour) {
        XSetForeground(display_, gc_, colour);
        XFillRectangle(display_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }

    Display* display_ = nullptr;
    Window root_{};
    GC gc_{};

private:
    int window_x_ = 40;
    int dx_ = 6;
};

}  // namespace qm::bench
