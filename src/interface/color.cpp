#include "interface/color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace qm {
namespace {

std::uint8_t scale_channel(std::uint8_t c, double factor) {
    const double v = std::round(static_cast<double>(c) * factor);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

std::uint8_t unpremultiply(std::uint8_t c, std::uint8_t a) {
    if (a == 0) return 0;
    const double v = std::round(static_cast<double>(c) * 255.0 / static_cast<double>(a));
    return static_cast<std::uint8_t>(std::min(v, 255.0));
}

constexpr std::array<std::pair<Rgba8, Rgba8>, 12> kThemePairs{{
    {Rgba8::rgb(23, 47, 44), Rgba8::rgb(229, 244, 241)},
    {Rgba8::rgb(24, 91, 74), Rgba8::rgb(135, 231, 183)},
    {Rgba8::rgb(73, 95, 88), Rgba8::rgb(179, 210, 203)},
    {Rgba8::rgb(91, 67, 133), Rgba8::rgb(190, 170, 245)},
    {Rgba8::rgb(117, 156, 138), Rgba8::rgb(139, 185, 172)},
    {Rgba8::rgb(184, 201, 188), Rgba8::rgb(67, 97, 100)},
    {Rgba8::rgb(202, 185, 225), Rgba8::rgb(108, 92, 139)},
    {Rgba8::rgb(218, 237, 224), Rgba8::rgb(38, 77, 68)},
    {Rgba8::rgb(235, 226, 249), Rgba8::rgb(63, 53, 83)},
    {Rgba8::rgb(238, 243, 241), Rgba8::rgb(21, 42, 46)},
    {Rgba8::rgb(244, 249, 242), Rgba8::rgb(23, 46, 49)},
    {Rgba8::rgb(252, 254, 253), Rgba8::rgb(29, 54, 57)},
}};

}  // namespace

Rgba8 Rgba8::times(double factor) const {
    return {scale_channel(r, factor), scale_channel(g, factor), scale_channel(b, factor), scale_channel(a, factor)};
}

ImU32 Rgba8::packed() const {
    return IM_COL32(unpremultiply(r, a), unpremultiply(g, a), unpremultiply(b, a), a);
}

ImVec4 Rgba8::straight() const {
    return ImGui::ColorConvertU32ToFloat4(packed());
}

Rgba8 theme_color(bool dark, Rgba8 color) {
    if (!dark) return color;
    for (const auto& [light, dark_value] : kThemePairs) {
        if (light == color) return dark_value;
    }
    return color;
}

}  // namespace qm
