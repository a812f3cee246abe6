#include "screen_dxgi/screen_dxgi.h"

#include <algorithm>
#include <chrono>

namespace qm {
namespace {

constexpr std::uint64_t kMaxFrameBytes = 67108864;
constexpr std::chrono::milliseconds kFrameWait{16};

bool frame_size_allowed(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return false;
    if (width > kMaxFrameBytes || height > kMaxFrameBytes) return false;
    return width * height <= kMaxFrameBytes / 3;
}

}  // namespace

std::string format_dxgi_error(std::string_view text) {
    std::string out = "DXGI: ";
    out += text;
    return out;
}

std::optional<DxgiRect> read_frame_rects(std::span<const DamagedArea> areas, std::uint64_t width,
                                         std::uint64_t height) {
    const auto w = static_cast<std::int64_t>(std::min<std::uint64_t>(width, INT64_MAX));
    const auto h = static_cast<std::int64_t>(std::min<std::uint64_t>(height, INT64_MAX));
    std::int64_t left = w, top = h, right = 0, bottom = 0;
    for (const DamagedArea& a : areas) {
        const std::int64_t l = std::clamp<std::int64_t>(a.left, 0, w);
        const std::int64_t t = std::clamp<std::int64_t>(a.top, 0, h);
        const std::int64_t r = std::clamp<std::int64_t>(a.right, 0, w);
        const std::int64_t b = std::clamp<std::int64_t>(a.bottom, 0, h);
        // A change wholly off this display (another monitor) adds nothing.
        if (l >= r || t >= b) continue;
        left = std::min(left, l);
        top = std::min(top, t);
        right = std::max(right, r);
        bottom = std::max(bottom, b);
    }
    if (left >= right || top >= bottom) return std::nullopt;
    return DxgiRect{static_cast<std::uint64_t>(left), static_cast<std::uint64_t>(top),
                    static_cast<std::uint64_t>(right - left),
                    static_cast<std::uint64_t>(bottom - top)};
}

Result<DxgiCapture> DxgiCapture::open() {
    auto screen = X11ScreenCapture::open(X11CaptureOptions{.track_damage = true});
    if (!screen) return fail(screen.error().kind, format_dxgi_error(screen.error().text));
    if (screen->display().rotated)
        return fail(ErrorKind::Other, "DXGI needs an unrotated primary display");
    return DxgiCapture(std::move(*screen));
}

Result<std::optional<DxgiFrame>> DxgiCapture::grab_frame(bool keep_texture) {
    (void)keep_texture;  // no GPU encoder on this platform
    std::uint64_t width = 0, height = 0;
    std::optional<DxgiRect> changed;
    bool new_size = false;
    if (!sized_) {
        // A fresh duplication delivers the desktop at once; what changed before is in it.
        auto report = screen_.wait_for_damage(std::chrono::milliseconds(0));
        if (!report) return fail(report.error().kind, format_dxgi_error(report.error().text));
        width = screen_.display().area.width;
        height = screen_.display().area.height;
        new_size = true;
    } else {
        auto report = screen_.wait_for_damage(kFrameWait);
        if (!report) return fail(report.error().kind, format_dxgi_error(report.error().text));
        if (!report->has_value()) return std::optional<DxgiFrame>{};
        const DamageReport& damage = **report;
        width = damage.width;
        height = damage.height;
        new_size = width != width_ || height != height_;
        if (!new_size) {
            changed = read_frame_rects(damage.areas, width, height);
            // Changes only outside the display: nothing new on it.
            if (!changed) return std::optional<DxgiFrame>{};
        }
    }
    if (!frame_size_allowed(width, height))
        return fail(ErrorKind::InvalidData, "Unsupported DXGI frame dimensions");
    if (new_size) {
        sized_ = false;
        pixels_.assign(width * height * 3, 0);
        width_ = width;
        height_ = height;
        changed = DxgiRect{0, 0, width, height};
    }
    const DisplayArea area{changed->x, changed->y, changed->width, changed->height};
    if (auto read = screen_.read_area(area, pixels_.data(), width_, height_); !read)
        return fail(read.error().kind, format_dxgi_error(read.error().text));
    sized_ = true;
    DxgiFrame frame;
    frame.width = width_;
    frame.height = height_;
    frame.pixels = pixels_;
    frame.changed = *changed;
    return std::optional<DxgiFrame>{std::move(frame)};
}

}  // namespace qm
