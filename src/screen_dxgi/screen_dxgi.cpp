#include "screen_dxgi/screen_dxgi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace qm {
namespace {

constexpr std::uint64_t kMaxFrameBytes = 67108864;
constexpr std::chrono::milliseconds kFrameWait{16};
// How many grabs back a handed-back image may be and still be brought up to date.
constexpr std::size_t kChangeHistory = 16;

// Versions are unique in the process, so an image from another duplication never matches.
std::uint64_t next_kept_version() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

void copy_rect(const Bytes& from, Bytes& to, std::uint64_t width, const DxgiRect& r) {
    const std::uint64_t stride = width * 3;
    for (std::uint64_t row = r.y; row < r.y + r.height; ++row)
        std::memcpy(to.data() + row * stride + r.x * 3, from.data() + row * stride + r.x * 3, r.width * 3);
}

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
    if (new_size) {
        changes_.clear();
        spare_.reset();
    }
    version_ = next_kept_version();
    if (changes_.size() == kChangeHistory) changes_.erase(changes_.begin());
    changes_.push_back(Change{version_, *changed});

    DxgiFrame frame;
    frame.width = width_;
    frame.height = height_;
    frame.changed = *changed;
    frame.kept_version = version_;
    // The copy of the kept pixels: a handed-back image gets only what changed after its grab.
    const auto since = spare_ ? std::find_if(changes_.begin(), changes_.end(),
                                             [&](const Change& c) { return c.version == spare_->kept_version; })
                              : changes_.end();
    if (since != changes_.end()) {
        for (auto c = since + 1; c != changes_.end(); ++c) copy_rect(pixels_, spare_->pixels, width_, c->rect);
        frame.pixels = std::move(spare_->pixels);
    } else {
        frame.pixels = pixels_;
    }
    spare_.reset();
    return std::optional<DxgiFrame>{std::move(frame)};
}

void DxgiCapture::give_back(ScreenImage image) {
    if (image.kept_version == 0 || image.width != width_ || image.height != height_ ||
        image.pixels.size() != pixels_.size())
        return;
    const bool known = std::any_of(changes_.begin(), changes_.end(),
                                   [&](const Change& c) { return c.version == image.kept_version; });
    // The newest image needs the least copying.
    if (known && (!spare_ || spare_->kept_version < image.kept_version)) spare_ = std::move(image);
}

}  // namespace qm
