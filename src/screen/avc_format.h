#pragma once
// The format of an H.264 stream, as the streamer keeps it and the viewer confirms it.

#include <cstdint>

namespace qm {

struct AvcFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;

    bool operator==(const AvcFormat&) const = default;
};

}  // namespace qm
