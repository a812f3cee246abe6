#pragma once
// The program's own window icon, drawn in code: a monitor with a wave on a dark rounded tile.

#include <cstdint>
#include <vector>

namespace qm {

// Pixels of 4 bytes (R, G, B, A, straight alpha), rows top-down and packed.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    bool valid() const {
        return width > 0 && height > 0 &&
               pixels.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    }
};

inline constexpr int kAppIconSize = 256;

// The 256 × 256 icon; the same pixels on every call.
RgbaImage app_icon_image();

}  // namespace qm
