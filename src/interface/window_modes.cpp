#include "interface/window_modes.h"

#include <algorithm>
#include <cmath>

#include <SDL.h>

#include "interface/window_shell.h"

namespace qm {
namespace {

constexpr float kDefaultTitleBar = 32.0f;

bool inner_reported(const ViewportInfo& info) { return info.inner.width() > 0 && info.inner.height() > 0; }
bool monitor_reported(const ViewportInfo& info) { return info.monitor_size.x > 0 && info.monitor_size.y > 0; }

ImVec2 inner_size(const ViewportInfo& info) { return {info.inner.width(), info.inner.height()}; }

}  // namespace

std::optional<ViewportGeometry> viewport_geometry(const ViewportInfo& info) {
    if (info.maximized || !monitor_reported(info) || !inner_reported(info)) return std::nullopt;
    const float title_bar =
        info.outer ? std::max(0.0f, info.outer->height() - info.inner.height()) : kDefaultTitleBar;
    const float usable = std::max(300.0f, info.monitor_size.y - title_bar - 48.0f);
    return ViewportGeometry{info.inner.width(), info.inner.height(), info.monitor_size.x, usable};
}

WindowSnapshot window_geometry_snapshot(const ViewportInfo& info) {
    WindowSnapshot s;
    if (info.outer) {
        s.outer_position_known = true;
        s.outer_position = info.outer->min;
    }
    if (inner_reported(info)) s.inner_size = inner_size(info);
    if (monitor_reported(info)) s.monitor_size = info.monitor_size;
    s.maximized = info.maximized;
    return s;
}

ViewportState read_viewport_state(const ViewportInfo& info) {
    ViewportState s;
    if (inner_reported(info)) s.inner_size = inner_size(info);
    if (monitor_reported(info)) s.monitor_size = info.monitor_size;
    s.maximized = info.maximized;
    return s;
}

ImVec2 compact_fit_size(ImVec2 monitor, float w, float h) {
    const float h_max = std::clamp(monitor.y - 120.0f, 300.0f, 838.0f);
    const float area_w = std::min(932.0f, std::max(192.0f, monitor.x - 100.0f)) - 12.0f;
    const float area_h = std::min(h_max, std::max(300.0f, monitor.y)) - 48.0f;
    // A picture without size would divide by zero; it fits as the smallest window.
    if (!(w > 0) || !(h > 0)) return kCompactMinInnerSize;
    const float k = std::min(area_w / w, area_h / h);
    return {std::max(std::round(w * k) + 12.0f, 192.0f), std::max(std::round(h * k) + 48.0f, 300.0f)};
}

void guard_normal_window_size(const WindowModeState& mode, ViewportPort& viewport) {
    if (mode.full_screen || mode.saved) return;
    const auto g = viewport_geometry(viewport.info());
    if (!g) return;
    viewport.set_min_inner_size({std::min(g->monitor_width, 980.0f), std::min(g->usable_height, 720.0f)});
    if (g->inner_height > g->usable_height + 1.0f) viewport.set_inner_size({g->inner_width, g->usable_height});
}

void set_remote_window_mode(WindowModeState& mode, ViewportPort& viewport, bool enter,
                            std::optional<ImVec2> picture_size, bool remote_is_phone) {
    if (enter) {
        if (!picture_size || mode.saved) return;
        const WindowSnapshot s = window_geometry_snapshot(viewport.info());
        const float w = picture_size->x;
        const float h = picture_size->y;
        mode.saved = WindowGeometry{s.outer_position_known, s.outer_position, s.inner_size, s.maximized, w > h};
        mode.compact_used = true;
        viewport.set_maximized(false);
        viewport.set_min_inner_size(kCompactMinInnerSize);
        viewport.set_inner_size(compact_fit_size(s.monitor_size, w, h));
        viewport.set_title(remote_is_phone ? kCompactPhoneTitle : kCompactRemoteTitle);
        return;
    }
    if (!mode.saved) return;
    const WindowGeometry saved = *mode.saved;
    mode.saved.reset();
    mode.full_screen = false;
    viewport.set_fullscreen(false);
    viewport.set_min_inner_size(kNormalMinInnerSize);
    viewport.set_inner_size({std::max(saved.inner_size.x, kNormalMinInnerSize.x),
                             std::max(saved.inner_size.y, kNormalMinInnerSize.y)});
    if (saved.outer_position_known && !saved.maximized) viewport.set_outer_position(saved.outer_position);
    viewport.set_maximized(saved.maximized);
    viewport.set_title(kNormalWindowTitle);
}

}  // namespace qm

namespace qm {

std::optional<ImVec2> cursor_in_viewport(GuiContext& gui, float pixels_per_point) {
    if (SDL_Window* window = gui.window(); window != nullptr && pixels_per_point > 0.0f) {
        int gx = 0;
        int gy = 0;
        int wx = 0;
        int wy = 0;
        SDL_GetGlobalMouseState(&gx, &gy);
        SDL_GetWindowPosition(window, &wx, &wy);
        // The pointer is in screen pixels, the window's corner already in points.
        return ImVec2{static_cast<float>(gx) / pixels_per_point - static_cast<float>(wx),
                      static_cast<float>(gy) / pixels_per_point - static_cast<float>(wy)};
    }
    if (ImGui::GetCurrentContext() != nullptr && ImGui::IsMousePosValid()) return ImGui::GetIO().MousePos;
    return std::nullopt;
}

std::optional<ImVec2> cursor_in_viewport(GuiContext& gui) {
    float ppp = 1.0f;
    if (ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().DisplayFramebufferScale.x > 0.0f)
        ppp = ImGui::GetIO().DisplayFramebufferScale.x;
    return cursor_in_viewport(gui, ppp);
}

}  // namespace qm
