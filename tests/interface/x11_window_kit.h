#pragma once
// Finding a program instance's window on the test display. Include after the other headers:
// Xlib's macros (None, Status, Bool) clash with names elsewhere.

#include <sys/types.h>

#include <optional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qm::test {

// The mapped top-level window of the process, by its _NET_WM_PID; with width > 0 only one of
// that width.
inline std::optional<Window> mapped_window_of(Display* display, pid_t pid, int width = 0) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return found;
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr) {
            XWindowAttributes a{};
            if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
                XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable &&
                (width <= 0 || a.width == width))
                found = children[i];
            XFree(data);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace qm::test
