#pragma once
// A remote frame as the viewer's frame slot publishes it: immutable once built and shared,
// without copying pixels, by the slot, the window and a local recorder.

#include <cstdint>
#include <memory>
#include <optional>

#include "screen/screen_image.h"
#include "screen/screen_rect.h"

namespace qm {

// The identity of one frame slot; every frame it publishes keeps a reference, so the window
// can tell whether two frames came through the same slot.
struct FrameToken {};

struct PublishedFrame {
    // The part that differs from the picture of frame `base`; none means the whole picture.
    std::optional<ScreenRect> changed;
    ScreenImage image;           // its width and height are the picture's size
    std::uint64_t sequence = 0;  // the slot's publish count after this frame (1 for the first)
    std::uint64_t base = 0;      // the sequence that `changed` is relative to
    std::shared_ptr<const FrameToken> token;

    std::uint64_t width() const { return image.width; }
    std::uint64_t height() const { return image.height; }
};

}  // namespace qm
