#pragma once
// A picture of the screen and a decoded remote frame.

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "screen/screen_rect.h"

namespace qm {

// width x height pixels of three bytes (R, G, B), rows top-down, packed without gaps: pixels
// holds exactly width * height * 3 bytes.
struct ScreenImage {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    Bytes pixels;
    // Which state of desktop duplication's kept image these pixels copy (0: none). Copies of the
    // image keep it; code that changes the pixels in place sets it to 0. It lets the duplication
    // bring a finished image up to date with only the areas changed since.
    std::uint64_t kept_version = 0;

    // Equal pictures; the version is not part of the picture.
    bool operator==(const ScreenImage& o) const {
        return width == o.width && height == o.height && pixels == o.pixels;
    }
};

// A decoded picture for the viewer and the part of it that changed since the previous one;
// no rectangle means the whole picture changed.
struct RemoteFrame {
    ScreenImage image;
    std::optional<ScreenRect> changed;
};

}  // namespace qm
