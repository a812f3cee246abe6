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

    bool operator==(const ScreenImage&) const = default;
};

// A decoded picture for the viewer and the part of it that changed since the previous one;
// no rectangle means the whole picture changed.
struct RemoteFrame {
    ScreenImage image;
    std::optional<ScreenRect> changed;
};

}  // namespace qm
