#include "interface/app_icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qm {
namespace {

struct Vec {
    float x;
    float y;
};

struct Colour {
    float r;
    float g;
    float b;
};

float length(Vec v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Signed distance to a rounded box centred at c with half sizes h and corner radius r.
float rounded_box(Vec p, Vec c, Vec h, float r) {
    const Vec q{std::abs(p.x - c.x) - h.x + r, std::abs(p.y - c.y) - h.y + r};
    const Vec outside{std::max(q.x, 0.0f), std::max(q.y, 0.0f)};
    return length(outside) + std::min(std::max(q.x, q.y), 0.0f) - r;
}

float segment(Vec p, Vec a, Vec b) {
    const Vec pa{p.x - a.x, p.y - a.y};
    const Vec ba{b.x - a.x, b.y - a.y};
    const float t = std::clamp((pa.x * ba.x + pa.y * ba.y) / (ba.x * ba.x + ba.y * ba.y), 0.0f, 1.0f);
    return length(Vec{pa.x - ba.x * t, pa.y - ba.y * t});
}

template <std::size_t N>
float polyline(Vec p, const std::array<Vec, N>& points) {
    float d = 1e9f;
    for (std::size_t i = 0; i + 1 < N; ++i) d = std::min(d, segment(p, points[i], points[i + 1]));
    return d;
}

// Area of a pixel covered by a shape whose signed distance at the pixel's centre is d.
float coverage(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

struct Pixel {
    Colour c{0, 0, 0};
    float a = 0;

    // Paints colour `top` with coverage `alpha` over the pixel (straight alpha).
    void over(Colour top, float alpha) {
        if (alpha <= 0) return;
        const float out = alpha + a * (1 - alpha);
        c.r = (top.r * alpha + c.r * a * (1 - alpha)) / out;
        c.g = (top.g * alpha + c.g * a * (1 - alpha)) / out;
        c.b = (top.b * alpha + c.b * a * (1 - alpha)) / out;
        a = out;
    }
};

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f))); }

}  // namespace

RgbaImage app_icon_image() {
    constexpr float kSize = kAppIconSize;
    constexpr float k = 9.0f;  // the monitor is drawn on a 24-unit grid, 9 pixels a unit
    const Vec centre{kSize / 2, kSize / 2 + 4};
    auto at = [&](float ux, float uy) { return Vec{centre.x + ux * k, centre.y + uy * k}; };

    const Colour tile_top{29, 54, 57};
    const Colour tile_bottom{16, 35, 46};
    const Colour green{135, 231, 183};
    const Colour violet{190, 170, 245};
    const float stroke = 1.75f * k / 2;

    // A gentle wave across the screen, like two ends meeting.
    std::array<Vec, 9> wave{};
    for (std::size_t i = 0; i < wave.size(); ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(wave.size() - 1);
        wave[i] = at(-5.4f + 10.8f * t, -1.2f - 2.2f * std::sin(6.0f * t - 3.0f) * 0.9f);
    }
    const std::array<Vec, 2> stand{at(0, 5.2f), at(0, 8.5f)};
    const std::array<Vec, 2> foot{at(-4, 8.5f), at(4, 8.5f)};
    const std::array<Vec, 2> accent{at(3, 2.2f), at(5.6f, 2.2f)};

    RgbaImage image;
    image.width = kAppIconSize;
    image.height = kAppIconSize;
    image.pixels.resize(static_cast<std::size_t>(kAppIconSize) * kAppIconSize * 4);
    for (int y = 0; y < kAppIconSize; ++y) {
        for (int x = 0; x < kAppIconSize; ++x) {
            const Vec p{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
            Pixel px;
            const float t = p.y / kSize;
            const Colour tile{tile_top.r + (tile_bottom.r - tile_top.r) * t,
                              tile_top.g + (tile_bottom.g - tile_top.g) * t,
                              tile_top.b + (tile_bottom.b - tile_top.b) * t};
            px.over(tile, coverage(rounded_box(p, {kSize / 2, kSize / 2}, {120, 120}, 52)));
            const float screen = rounded_box(p, at(0, -1.2f), {8.6f * k, 6.3f * k}, 2.6f * k);
            px.over(green, coverage(std::abs(screen) - stroke));
            px.over(green, coverage(polyline(p, stand) - stroke));
            px.over(green, coverage(polyline(p, foot) - stroke));
            px.over(violet, coverage(polyline(p, wave) - stroke * 0.8f));
            px.over(violet, coverage(polyline(p, accent) - stroke * 0.8f));

            const std::size_t i = (static_cast<std::size_t>(y) * kAppIconSize + x) * 4;
            image.pixels[i + 0] = to_byte(px.c.r);
            image.pixels[i + 1] = to_byte(px.c.g);
            image.pixels[i + 2] = to_byte(px.c.b);
            image.pixels[i + 3] = to_byte(px.a * 255.0f);
        }
    }
    return image;
}

}  // namespace qm
