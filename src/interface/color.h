#pragma once
// Colours of the window: 8-bit premultiplied red, green, blue and alpha, and the map that turns
// the light-theme colours the panels name into their dark counterparts.

#include <cstdint>

#include <imgui.h>

namespace qm {

// A premultiplied colour: an opaque colour scaled by a factor scales every channel, alpha
// included. The toolkit's painter blends straight alpha, so colours are converted when drawn.
struct Rgba8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;

    // A fully opaque colour.
    static constexpr Rgba8 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
    // A colour whose channels are already multiplied by its alpha.
    static constexpr Rgba8 premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        return {r, g, b, a};
    }
    static constexpr Rgba8 transparent() { return {0, 0, 0, 0}; }

    // Every channel, alpha included, multiplied by `factor`, rounded to nearest and limited to
    // 0..255 (an opaque colour × 0.55 has alpha 140).
    Rgba8 times(double factor) const;

    // The straight-alpha colour the painter blends: each channel round(c × 255 / a), all 0 when
    // alpha is 0; as the toolkit's packed colour or as four floats.
    ImU32 packed() const;
    ImVec4 straight() const;

    bool operator==(const Rgba8&) const = default;
};

// The theme's light colours with a dark counterpart: in the dark theme each of the twelve
// opaque light colours becomes its dark value; every other colour, and every colour in the
// light theme, is returned unchanged.
Rgba8 theme_color(bool dark, Rgba8 color);

}  // namespace qm
