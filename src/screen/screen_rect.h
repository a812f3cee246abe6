#pragma once
// Rectangles of screen pixels and the change extent of a captured frame.

#include <cstdint>

namespace qm {

// x, y, width, height in pixels, origin top-left.
struct ScreenRect {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    bool empty() const { return width == 0 || height == 0; }
    std::uint64_t right() const { return x + width; }
    std::uint64_t bottom() const { return y + height; }
    bool operator==(const ScreenRect&) const = default;
};

// How much of a captured frame may have changed: everything, or only the given rectangle
// (which may be empty).
struct ChangeExtent {
    bool whole = true;
    ScreenRect rect;

    static ChangeExtent whole_frame() { return ChangeExtent{}; }
    static ChangeExtent only(ScreenRect r) { return ChangeExtent{false, r}; }
    bool operator==(const ChangeExtent&) const = default;
};

}  // namespace qm
