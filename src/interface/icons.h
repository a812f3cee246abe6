#pragma once
// The window's own icon set: 27 vector drawings of strokes on a 24-unit grid centred on the
// icon, and the painter that draws them at any size in two colours.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "interface/color.h"

namespace qm {

enum class Icon : std::uint8_t {
    bridge = 0,
    folder,
    copy,
    monitor,
    phone,
    eye,
    control,
    audio,
    muted,
    expand,
    restore,
    info,
    update,
    check,
    connect,
    disconnect,
    down,
    upload,
    cancel,
    record,
    stop,
    theme,
    sliders,
    history,
    latency,
    fps,
    turbo,
};

inline constexpr int kIconCount = 27;

enum class IconLayer : std::uint8_t { Primary, Secondary };

// One stroke: its layer and points in icon units (x right, y down, origin at the centre). A
// closed outline repeats its first point; `filled` marks the filled shapes of `record` and `stop`.
struct IconStroke {
    IconLayer layer = IconLayer::Primary;
    bool filled = false;
    std::vector<ImVec2> points;
};

// The strokes of an icon in drawing order; built once and kept for the process.
std::span<const IconStroke> icon_paths(Icon icon);
std::string_view icon_name(Icon icon);

// What the caller gives the painter: the two layer colours and their lifts in points (the layer
// is drawn moved down by its lift, up when negative).
struct IconPaint {
    Rgba8 primary;
    Rgba8 secondary;
    float primary_lift = 0.0f;
    float secondary_lift = 0.0f;

    static IconPaint both(Rgba8 colour) { return {colour, colour, 0.0f, 0.0f}; }
};

// Adds the icon's shapes to `painter`: 24 units span `size` points around `centre`; strokes are
// 1.75 units wide with round ends; a fully transparent colour draws nothing.
void icon_shape(ImDrawList* painter, Icon icon, ImVec2 centre, float size, const IconPaint& paint);

}  // namespace qm
