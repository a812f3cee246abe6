#pragma once
// Fixed, generated test pictures for the screen tests and benchmarks: a desktop-like picture
// (flat colours, window frames, lines of small anti-aliased "text") and a photo-like one
// (smooth colour fields with grain). Same bytes on every run.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "screen/screen_image.h"
#include "screen/screen_rect.h"

namespace qm::test {

// A small deterministic generator, so the pictures never depend on the library's rand().
class Lcg {
public:
    explicit Lcg(std::uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint64_t state_;
};

inline void fill_rect(ScreenImage& image, ScreenRect r, std::uint8_t red, std::uint8_t green,
                      std::uint8_t blue) {
    for (std::uint64_t y = r.y; y < std::min(r.bottom(), image.height); ++y)
        for (std::uint64_t x = r.x; x < std::min(r.right(), image.width); ++x) {
            std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 3;
            p[0] = red;
            p[1] = green;
            p[2] = blue;
        }
}

// Dark "glyphs" on a light background inside r: cells of 7 x 13 pixels, strokes with two
// grey levels for their edges, blanks between words.
inline void draw_text(ScreenImage& image, ScreenRect r, std::uint64_t seed) {
    fill_rect(image, r, 255, 255, 255);
    Lcg rng(seed);
    const std::uint64_t line_height = 18;
    for (std::uint64_t ly = r.y + 3; ly + 13 <= r.bottom(); ly += line_height) {
        for (std::uint64_t cx = r.x + 4; cx + 7 <= r.right(); cx += 8) {
            if (rng.below(6) == 0) continue;  // a blank between words
            const std::uint32_t glyph = rng.next();
            for (std::uint64_t gy = 0; gy < 13; ++gy)
                for (std::uint64_t gx = 0; gx < 7; ++gx) {
                    const std::uint32_t bit = (glyph >> ((gx * 3 + gy * 5) % 31)) & 1;
                    if (!bit || gy < 2 || gy > 11 || gx == 6) continue;
                    std::uint8_t* p = image.pixels.data() + ((ly + gy) * image.width + cx + gx) * 3;
                    const std::uint8_t v = ((gx + gy) % 3 == 0) ? 140 : 30;
                    p[0] = v;
                    p[1] = v;
                    p[2] = static_cast<std::uint8_t>(v + 10);
                }
        }
    }
}

// A desktop: background, windows with title bars and text, icons, a task bar.
inline ScreenImage desktop_picture(std::uint64_t width = 1920, std::uint64_t height = 1080,
                                   std::uint64_t seed = 1) {
    ScreenImage image{width, height, Bytes(width * height * 3)};
    fill_rect(image, {0, 0, width, height}, 58, 110, 165);
    Lcg rng(seed);
    for (int i = 0; i < 12; ++i) {  // desktop icons with a small gradient
        const std::uint64_t ix = 20, iy = 20 + static_cast<std::uint64_t>(i) * 80;
        if (iy + 48 > height) break;
        for (std::uint64_t y = 0; y < 48; ++y)
            for (std::uint64_t x = 0; x < 48; ++x) {
                std::uint8_t* p = image.pixels.data() + ((iy + y) * width + ix + x) * 3;
                p[0] = static_cast<std::uint8_t>(200 - y * 2 + i * 3);
                p[1] = static_cast<std::uint8_t>(120 + x * 2);
                p[2] = static_cast<std::uint8_t>(60 + i * 10);
            }
    }
    const ScreenRect windows[] = {{160, 60, 1000, 700}, {900, 300, 900, 600}};
    for (const ScreenRect& w : windows) {
        if (w.right() > width || w.bottom() > height) continue;
        fill_rect(image, {w.x - 1, w.y - 1, w.width + 2, w.height + 2}, 90, 90, 90);
        fill_rect(image, {w.x, w.y, w.width, 30}, 40, 70, 120);
        draw_text(image, {w.x + 10, w.y + 40, w.width - 20, w.height - 50}, rng.next());
    }
    if (height > 40) fill_rect(image, {0, height - 40, width, 40}, 32, 32, 36);
    return image;
}

// A photograph: smooth colour fields, a few round shapes, and grain.
inline ScreenImage photo_picture(std::uint64_t width = 1920, std::uint64_t height = 1080,
                                 std::uint64_t seed = 2) {
    ScreenImage image{width, height, Bytes(width * height * 3)};
    Lcg rng(seed);
    const double cx = width * 0.6, cy = height * 0.4, radius = height * 0.25;
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) {
            const double fx = static_cast<double>(x), fy = static_cast<double>(y);
            double r = 128 + 90 * std::sin(fx / 97.0 + fy / 211.0);
            double g = 120 + 80 * std::sin(fx / 151.0 - fy / 67.0);
            double b = 110 + 70 * std::cos(fx / 43.0 + fy / 389.0);
            const double d = std::hypot(fx - cx, fy - cy);
            if (d < radius) {
                const double t = d / radius;
                r = r * t + 230 * (1 - t);
                g = g * t + 180 * (1 - t);
                b = b * t + 60 * (1 - t);
            }
            const double grain = static_cast<double>(static_cast<int>(rng.below(25)) - 12);
            std::uint8_t* p = image.pixels.data() + (y * width + x) * 3;
            p[0] = static_cast<std::uint8_t>(std::clamp(r + grain, 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(std::clamp(g + grain, 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(std::clamp(b + grain, 0.0, 255.0));
        }
    return image;
}

// The small change of the benchmarks and tests: one 300 x 50 line of new text.
inline constexpr ScreenRect kTextLine{400, 500, 300, 50};

inline ScreenImage with_new_text_line(ScreenImage image, std::uint64_t seed = 7,
                                      ScreenRect line = kTextLine) {
    draw_text(image, line, seed);
    return image;
}

}  // namespace qm::test
