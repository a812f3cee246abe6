#pragma once
// Desktop duplication of the primary display: a kept copy of the screen as R, G, B pixels that
// each new desktop frame updates only where the screen changed, so a capture step gets a full
// image and a change rectangle for little work.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "platform/x11_capture.h"
#include "screen/screen_image.h"

namespace qm {

struct DxgiRect {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    bool operator==(const DxgiRect&) const = default;
};

// One new desktop frame: the whole kept image and the rectangle that changed in it.
struct DxgiFrame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    Bytes pixels;  // width x height x 3 bytes, R, G, B, rows top-down
    DxgiRect changed;
    std::uint64_t kept_version = 0;  // the state of the kept image that pixels copy
};

// "DXGI: " followed by the text: every failure of this module reads that way.
std::string format_dxgi_error(std::string_view text);

// The union of the changed areas, each edge clamped to the frame (left and right to
// 0..width, top and bottom to 0..height; areas left empty by the clamping count for nothing);
// nothing when the union is empty.
std::optional<DxgiRect> read_frame_rects(std::span<const DamagedArea> areas, std::uint64_t width,
                                         std::uint64_t height);

class DxgiCapture {
public:
    // Opens the duplication of the primary display on its own X connection. Fails with
    // "DXGI needs an unrotated primary display" for a turned display, and with a "DXGI: " text
    // when the server cannot report changes.
    static Result<DxgiCapture> open();

    // Waits up to 16 ms for a new desktop frame. Nothing when the screen did not change; else
    // the kept image with the changed rectangle (the whole frame on the first grab and after a
    // size change). keep_texture asks to keep the frame for the GPU encoder; there is no GPU
    // path here, so no texture is ever kept. Any error means the duplication is lost.
    Result<std::optional<DxgiFrame>> grab_frame(bool keep_texture);

    // True when the last grab kept its desktop frame for the GPU encoder (never, here).
    bool has_kept_texture() const { return false; }

    // Hands back a finished image that an earlier grab returned (unchanged since): the next
    // grab reuses its memory and copies into it only the areas changed since that grab, not
    // the whole kept image. Images of another size or too old are dropped.
    void give_back(ScreenImage image);

private:
    struct Change {
        std::uint64_t version = 0;
        DxgiRect rect;
    };

    explicit DxgiCapture(X11ScreenCapture screen) : screen_(std::move(screen)) {}

    X11ScreenCapture screen_;
    Bytes pixels_;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    bool sized_ = false;  // the kept image holds a whole frame of width_ x height_
    std::uint64_t version_ = 0;       // the kept image's state, new for every grab
    std::vector<Change> changes_;     // the latest grabs' changes, oldest first
    std::optional<ScreenImage> spare_;
};

}  // namespace qm
