#include "platform/x11_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/x11_capture.h"
#include "platform/x11_input.h"

namespace qm {
namespace {

constexpr const char* kOpenFailed = "Не удалось открыть экран";

struct NamedCursor {
    std::string_view name;
    std::uint8_t kind;
};

// Cursor font names, the names of the common cursor themes and the hashes under which some
// toolkits ask for their cursors.
constexpr NamedCursor kCursorNames[] = {
    {"left_ptr", cursor_kind::arrow},
    {"default", cursor_kind::arrow},
    {"arrow", cursor_kind::arrow},
    {"top_left_arrow", cursor_kind::arrow},

    {"hand", cursor_kind::hand},
    {"hand1", cursor_kind::hand},
    {"hand2", cursor_kind::hand},
    {"pointer", cursor_kind::hand},
    {"pointing_hand", cursor_kind::hand},
    {"9d800788f1b08800ae810202380a0822", cursor_kind::hand},
    {"e29285e634086352946a0e7090d73106", cursor_kind::hand},

    {"xterm", cursor_kind::ibeam},
    {"text", cursor_kind::ibeam},
    {"ibeam", cursor_kind::ibeam},
    {"vertical-text", cursor_kind::ibeam},

    {"crosshair", cursor_kind::cross},
    {"cross", cursor_kind::cross},
    {"tcross", cursor_kind::cross},
    {"cross_reverse", cursor_kind::cross},
    {"diamond_cross", cursor_kind::cross},

    {"fleur", cursor_kind::size_all},
    {"move", cursor_kind::size_all},
    {"all-scroll", cursor_kind::size_all},
    {"size_all", cursor_kind::size_all},
    {"4498f0e0c1937ffe01fd06f973665830", cursor_kind::size_all},
    {"9081237383d90e509aa00f00170e968f", cursor_kind::size_all},

    {"watch", cursor_kind::wait},
    {"wait", cursor_kind::wait},

    {"left_ptr_watch", cursor_kind::app_starting},
    {"progress", cursor_kind::app_starting},
    {"half-busy", cursor_kind::app_starting},
    {"08e8e1c95fe2fc01f976f1e063a24ccd", cursor_kind::app_starting},
    {"3ecb610c1bf2410f44200f48c40d3599", cursor_kind::app_starting},

    {"sb_h_double_arrow", cursor_kind::size_we},
    {"h_double_arrow", cursor_kind::size_we},
    {"ew-resize", cursor_kind::size_we},
    {"col-resize", cursor_kind::size_we},
    {"size_hor", cursor_kind::size_we},
    {"split_h", cursor_kind::size_we},
    {"left_side", cursor_kind::size_we},
    {"right_side", cursor_kind::size_we},
    {"e-resize", cursor_kind::size_we},
    {"w-resize", cursor_kind::size_we},
    {"028006030e0e7ebffc7f7070c0600140", cursor_kind::size_we},
    {"14fef782d02440884392942c11205230", cursor_kind::size_we},

    {"sb_v_double_arrow", cursor_kind::size_ns},
    {"v_double_arrow", cursor_kind::size_ns},
    {"double_arrow", cursor_kind::size_ns},
    {"ns-resize", cursor_kind::size_ns},
    {"row-resize", cursor_kind::size_ns},
    {"size_ver", cursor_kind::size_ns},
    {"split_v", cursor_kind::size_ns},
    {"top_side", cursor_kind::size_ns},
    {"bottom_side", cursor_kind::size_ns},
    {"n-resize", cursor_kind::size_ns},
    {"s-resize", cursor_kind::size_ns},
    {"00008160000006810000408080010102", cursor_kind::size_ns},
    {"2870a09082c103050810ffdffffe0204", cursor_kind::size_ns},

    // "fd" is the forward diagonal (/), "bd" the backward one (\).
    {"fd_double_arrow", cursor_kind::size_nesw},
    {"nesw-resize", cursor_kind::size_nesw},
    {"size_bdiag", cursor_kind::size_nesw},
    {"top_right_corner", cursor_kind::size_nesw},
    {"bottom_left_corner", cursor_kind::size_nesw},
    {"ne-resize", cursor_kind::size_nesw},
    {"sw-resize", cursor_kind::size_nesw},
    {"fcf1c3c7cd4491d801f1e1c78f100000", cursor_kind::size_nesw},
    {"50585d75b494802d0151028115016902", cursor_kind::size_nesw},

    {"bd_double_arrow", cursor_kind::size_nwse},
    {"nwse-resize", cursor_kind::size_nwse},
    {"size_fdiag", cursor_kind::size_nwse},
    {"top_left_corner", cursor_kind::size_nwse},
    {"bottom_right_corner", cursor_kind::size_nwse},
    {"nw-resize", cursor_kind::size_nwse},
    {"se-resize", cursor_kind::size_nwse},
    {"c7088f0f3e6c8088236ef8e1e3e70000", cursor_kind::size_nwse},
    {"38c5dff7c7b8962045400281044508d2", cursor_kind::size_nwse},

    {"not-allowed", cursor_kind::no},
    {"no-drop", cursor_kind::no},
    {"dnd-no-drop", cursor_kind::no},
    {"forbidden", cursor_kind::no},
    {"crossed_circle", cursor_kind::no},
    {"circle", cursor_kind::no},
    {"03b6e0fcb3499374a867c041f52298f0", cursor_kind::no},

    {"question_arrow", cursor_kind::help},
    {"help", cursor_kind::help},
    {"whats_this", cursor_kind::help},
    {"left_ptr_help", cursor_kind::help},
    {"d9ce0ab605698f320427677b458ad60b", cursor_kind::help},
    {"5c6cd98b3f3ebcb1f9c7f1c204630408", cursor_kind::help},
};

}  // namespace

std::uint8_t cursor_kind_for_name(std::string_view name) {
    for (const auto& entry : kCursorNames)
        if (entry.name == name) return entry.kind;
    return cursor_kind::arrow;
}

struct X11CursorWatch::State {
    Display* display = nullptr;
    int fixes_event_base = 0;
    std::uint8_t kind = cursor_kind::arrow;
    std::unordered_map<Atom, std::uint8_t> kinds;  // cursor name atoms seen so far

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (!display) return;
        XSync(display, False);
        x11::unwatch_errors(display);
        XCloseDisplay(display);
    }

    std::uint8_t kind_of_atom(Atom name) {
        if (name == None) return cursor_kind::arrow;
        if (auto it = kinds.find(name); it != kinds.end()) return it->second;
        std::uint8_t k = cursor_kind::arrow;
        if (char* text = XGetAtomName(display, name)) {
            k = cursor_kind_for_name(text);
            XFree(text);
        }
        x11::take_error(display);
        kinds.emplace(name, k);
        return k;
    }

    void read_current() {
        if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
            kind = kind_of_atom(image->atom);
            XFree(image);
        }
        x11::take_error(display);
    }

    std::uint8_t current() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == fixes_event_base + XFixesCursorNotify) {
                const auto& notify = reinterpret_cast<const XFixesCursorNotifyEvent&>(event);
                kind = kind_of_atom(notify.cursor_name);
            }
        }
        return kind;
    }
};

X11CursorWatch::X11CursorWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11CursorWatch::X11CursorWatch(X11CursorWatch&&) noexcept = default;
X11CursorWatch& X11CursorWatch::operator=(X11CursorWatch&&) noexcept = default;
X11CursorWatch::~X11CursorWatch() = default;

Result<X11CursorWatch> X11CursorWatch::open(const char* display_name) {
    x11_init_threads();
    auto state = std::make_unique<State>();
    state->display = XOpenDisplay(display_name);
    if (!state->display) return fail(ErrorKind::Other, kOpenFailed);
    Display* d = state->display;
    x11::watch_errors(d);
    int error_base = 0, major = 0, minor = 0;
    if (!XFixesQueryExtension(d, &state->fixes_event_base, &error_base) ||
        !XFixesQueryVersion(d, &major, &minor) || major < 2)
        return fail(ErrorKind::Other, "the X server has no XFIXES 2 for cursor names");
    XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
    // Sent at once: a selection left in Xlib's buffer reports nothing.
    XSync(d, False);
    state->read_current();
    return X11CursorWatch(std::move(state));
}

std::uint8_t X11CursorWatch::current_kind() {
    return state_->current();
}

std::uint8_t current_cursor_shape() {
    static std::mutex mutex;
    static auto* watch = new std::optional<X11CursorWatch>;  // kept for the process's life
    std::lock_guard lock(mutex);
    if (!*watch) {
        auto opened = X11CursorWatch::open();
        if (!opened) return cursor_kind::unreadable;
        watch->emplace(std::move(*opened));
    }
    return (*watch)->current_kind();
}

}  // namespace qm
