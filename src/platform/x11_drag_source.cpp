#include "platform/x11_drag_source.h"

#include <poll.h>

#include <algorithm>
#include <string>

#include "platform/x11_clipboard.h"  // drop_point_pixel, file_uri_from_path
#include "platform/x11_input.h"      // x11::watch_errors

// Last: Xlib's macros (None, Status, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qm {
namespace {

constexpr int kNewestVersion = 5;
constexpr int kOldestVersion = 3;
constexpr int kSearchDepth = 8;

struct Atoms {
    Atom aware, proxy, enter, position, status, drop, finished, leave, selection, copy, uri_list, targets;
    explicit Atoms(Display* d)
        : aware(XInternAtom(d, "XdndAware", False)),
          proxy(XInternAtom(d, "XdndProxy", False)),
          enter(XInternAtom(d, "XdndEnter", False)),
          position(XInternAtom(d, "XdndPosition", False)),
          status(XInternAtom(d, "XdndStatus", False)),
          drop(XInternAtom(d, "XdndDrop", False)),
          finished(XInternAtom(d, "XdndFinished", False)),
          leave(XInternAtom(d, "XdndLeave", False)),
          selection(XInternAtom(d, "XdndSelection", False)),
          copy(XInternAtom(d, "XdndActionCopy", False)),
          uri_list(XInternAtom(d, "text/uri-list", False)),
          targets(XInternAtom(d, "TARGETS", False)) {}
};

// One X connection, closed with the object; protocol errors (a window that vanished) are kept
// on it instead of ending the process.
class Connection {
public:
    Connection() : display_(XOpenDisplay(nullptr)) {
        if (display_ != nullptr) x11::watch_errors(display_);
    }
    ~Connection() {
        if (display_ == nullptr) return;
        XSync(display_, False);
        x11::unwatch_errors(display_);
        XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_;
};

std::optional<unsigned long> window_property(Display* d, Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actual, &format, &items, &after, &data) == Success &&
        data != nullptr) {
        if (actual == type && format == 32 && items == 1) value = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return value;
}

// The XDND-aware window at the pixel: the window under it, followed down through the frames
// and children that contain the point until one carries XdndAware.
std::optional<XdndTarget> find_target(Display* d, const Atoms& atoms, int px, int py) {
    const Window root = DefaultRootWindow(d);
    Window parent = root;
    for (int depth = 0; depth < kSearchDepth; ++depth) {
        int x = 0, y = 0;
        Window child = None;
        if (!XTranslateCoordinates(d, root, parent, px, py, &x, &y, &child) || child == None) return std::nullopt;
        // A proxy names the window that takes the messages for this one; it must name itself.
        Window messages_to = child;
        if (auto proxy = window_property(d, child, atoms.proxy, XA_WINDOW)) {
            if (window_property(d, *proxy, atoms.proxy, XA_WINDOW) == proxy) messages_to = *proxy;
        }
        if (auto version = window_property(d, messages_to, atoms.aware, XA_ATOM)) {
            if (static_cast<int>(*version) < kOldestVersion) return std::nullopt;
            return XdndTarget{child, messages_to, std::min(static_cast<int>(*version), kNewestVersion)};
        }
        parent = child;
    }
    return std::nullopt;
}

void send_message(Display* d, const XdndTarget& target, Atom type, const long (&data)[5]) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target.window;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(d, target.proxy, False, NoEventMask, &e);
    XFlush(d);
}

// A server timestamp: the time of a property change on our own window.
Time server_time(Display* d, Window w) {
    const Atom stamp = XInternAtom(d, "QUILLMARCH_DRAG_TIME", False);
    const unsigned char nothing = 0;
    XChangeProperty(d, w, stamp, XA_STRING, 8, PropModeReplace, &nothing, 0);
    XEvent e{};
    XWindowEvent(d, w, PropertyChangeMask, &e);
    return e.xproperty.time;
}

// The next event within the deadline; none when it passed.
std::optional<XEvent> next_event(Display* d, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (XPending(d) > 0) {
            XEvent e{};
            XNextEvent(d, &e);
            return e;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

void answer_selection_request(Display* d, const Atoms& atoms, const XSelectionRequestEvent& request,
                              const std::string& uri_list) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == atoms.selection && request.target == atoms.uri_list) {
        XChangeProperty(d, request.requestor, property, atoms.uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
        reply.property = property;
    } else if (request.selection == atoms.selection && request.target == atoms.targets) {
        const Atom offered[] = {atoms.targets, atoms.uri_list};
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.property = property;
    }
    XEvent e{};
    e.xselection = reply;
    XSendEvent(d, request.requestor, False, NoEventMask, &e);
    XFlush(d);
}

}  // namespace

Result<std::optional<XdndTarget>> xdnd_target_at(std::uint16_t x, std::uint16_t y) {
    Connection c;
    Display* d = c.get();
    if (d == nullptr) return fail(ErrorKind::Other, "cannot open the X display");
    const DropPixel p = drop_point_pixel(x, y, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
    return find_target(d, Atoms(d), p.x, p.y);
}

Result<HandOver> hand_files_to_window_at(std::uint16_t x, std::uint16_t y,
                                         const std::vector<std::filesystem::path>& files,
                                         std::chrono::milliseconds limit) {
    Connection c;
    Display* d = c.get();
    if (d == nullptr) return fail(ErrorKind::Other, "cannot open the X display");
    const Atoms atoms(d);
    const DropPixel p = drop_point_pixel(x, y, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
    const auto target = find_target(d, atoms, p.x, p.y);
    if (!target) return HandOver::NoTarget;

    std::string uri_list;
    for (const auto& f : files) uri_list += file_uri_from_path(f) + "\r\n";

    // The drag source: a window of ours that is never shown.
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    const Window source = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                        CopyFromParent, CWEventMask, &attributes);
    const Time time = server_time(d, source);
    XSetSelectionOwner(d, atoms.selection, source, time);
    if (XGetSelectionOwner(d, atoms.selection) != source) {
        XDestroyWindow(d, source);
        return fail(ErrorKind::Other, "the drag selection could not be taken");
    }
    const long src = static_cast<long>(source);
    const long version = target->version;
    send_message(d, *target, atoms.enter, {src, version << 24, static_cast<long>(atoms.uri_list), 0, 0});
    send_message(d, *target, atoms.position,
                 {src, 0, (static_cast<long>(p.x) << 16) | static_cast<long>(p.y), static_cast<long>(time),
                  static_cast<long>(atoms.copy)});

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool dropped = false;
    HandOver outcome = HandOver::NoTarget;
    for (bool done = false; !done;) {
        const auto e = next_event(d, deadline);
        if (!e) break;  // no answer within the limit
        if (e->type == SelectionRequest) {
            answer_selection_request(d, atoms, e->xselectionrequest, uri_list);
            continue;
        }
        if (e->type != ClientMessage || static_cast<Window>(e->xclient.data.l[0]) != target->window) continue;
        if (e->xclient.message_type == atoms.status && !dropped) {
            if ((e->xclient.data.l[1] & 1) == 0) {
                send_message(d, *target, atoms.leave, {src, 0, 0, 0, 0});
                outcome = HandOver::Refused;
                done = true;
                continue;
            }
            dropped = true;
            send_message(d, *target, atoms.drop, {src, 0, static_cast<long>(time), 0, 0});
        } else if (e->xclient.message_type == atoms.finished && dropped) {
            const bool accepted = target->version < 5 || (e->xclient.data.l[1] & 1) != 0;
            outcome = accepted ? HandOver::Accepted : HandOver::Refused;
            done = true;
        }
    }
    if (outcome == HandOver::NoTarget && !dropped) send_message(d, *target, atoms.leave, {src, 0, 0, 0, 0});
    XSetSelectionOwner(d, atoms.selection, None, time);
    XDestroyWindow(d, source);
    return outcome;
}

}  // namespace qm
