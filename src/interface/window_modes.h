#pragma once
// The window's three modes (the normal window, the compact remote window sized to the remote
// picture, full screen), the switch between the first two, and the readers of the viewport's
// geometry that the frame loop and the remote view use. The window talks to the desktop only
// through viewport commands, so every switch is an exact sequence of them.

#include <optional>
#include <string_view>

#include <imgui.h>

#include "interface/viewport.h"

namespace qm {

inline constexpr std::string_view kNormalWindowTitle = "Quillmarch — Квилм ПК";
inline constexpr std::string_view kCompactPhoneTitle = "Quillmarch — экран телефона";
inline constexpr std::string_view kCompactRemoteTitle = "Quillmarch — удалённый экран";

inline const ImVec2 kNormalMinInnerSize{980.0f, 720.0f};
inline const ImVec2 kCompactMinInnerSize{192.0f, 300.0f};

// The normal window as it was when the compact window was entered.
struct WindowGeometry {
    bool outer_position_known = false;
    ImVec2 outer_position{0, 0};
    ImVec2 inner_size{0, 0};
    bool maximized = false;
    bool picture_landscape = false;  // the picture was wider than high when last fitted

    bool operator==(const WindowGeometry& o) const {
        return outer_position_known == o.outer_position_known && outer_position.x == o.outer_position.x &&
               outer_position.y == o.outer_position.y && inner_size.x == o.inner_size.x &&
               inner_size.y == o.inner_size.y && maximized == o.maximized && picture_landscape == o.picture_landscape;
    }
};

// What the frame loop's size guard works with.
struct ViewportGeometry {
    float inner_width = 0;
    float inner_height = 0;
    float monitor_width = 0;
    float usable_height = 0;

    bool operator==(const ViewportGeometry&) const = default;
};

struct WindowSnapshot {
    bool outer_position_known = false;
    ImVec2 outer_position{0, 0};
    ImVec2 inner_size{980.0f, 720.0f};    // when the desktop has not reported it
    ImVec2 monitor_size{1280.0f, 800.0f};  // likewise
    bool maximized = false;
};

struct ViewportState {
    std::optional<ImVec2> inner_size;
    std::optional<ImVec2> monitor_size;
    bool maximized = false;
};

// The mode state the window keeps: `saved` is the compact window itself (present exactly while
// it is in use), `full_screen` the full-screen flag, `compact_used` whether the compact window
// was entered during the current viewer connection.
struct WindowModeState {
    std::optional<WindowGeometry> saved;
    bool full_screen = false;
    bool compact_used = false;
};

// None while the window is maximized or while the monitor size or the inner rectangle is not
// reported. The title bar is outer minus inner height (at least 0), 32 when the outer rectangle
// is unknown; the usable height is the monitor height minus the title bar minus 48, at least 300.
std::optional<ViewportGeometry> viewport_geometry(const ViewportInfo& info);

// The normal window's geometry with the defaults for what the desktop has not reported.
WindowSnapshot window_geometry_snapshot(const ViewportInfo& info);
ViewportState read_viewport_state(const ViewportInfo& info);

// The compact window's inner size for a picture of w × h on a monitor of the given size, in
// 32-bit floating point as the window computes it; never below 192 × 300.
ImVec2 compact_fit_size(ImVec2 monitor, float picture_width, float picture_height);

// The frame loop's guard of the normal window: the minimum inner size cut to the monitor, and
// an inner height that no longer fits the monitor cut to the usable height. Does nothing in the
// compact window, in full screen or while the geometry is unknown.
void guard_normal_window_size(const WindowModeState& mode, ViewportPort& viewport);

// Enters (with a picture of that size; nothing without one) or leaves the compact window. Entering
// twice or leaving the normal window does nothing.
void set_remote_window_mode(WindowModeState& mode, ViewportPort& viewport, bool enter,
                            std::optional<ImVec2> picture_size, bool remote_is_phone);

}  // namespace qm

namespace qm {

class GuiContext;

// The pointer in window points: the desktop's pointer relative to the window's client area when
// the window is known (valid while files are dragged over it), else the toolkit's latest pointer
// position; none when neither is known. The desktop's pointer is in pixels: it is divided by the
// pixels-per-point factor before the window's corner (in points) is taken off.
std::optional<ImVec2> cursor_in_viewport(GuiContext& gui, float pixels_per_point);
// The same with the toolkit's factor (framebuffer pixels per window point).
std::optional<ImVec2> cursor_in_viewport(GuiContext& gui);

}  // namespace qm
