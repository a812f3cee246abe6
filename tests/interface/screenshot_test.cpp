// Screenshots of the fixtures in a real window under the test's X server: colours sampled at
// positions computed from the drawn widgets' rectangles, within ±3 (no whole-image goldens, which
// break on font smoothing and driver changes).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/color.h"
#include "platform/temp_home.h"
#include "screenshot_kit.h"

namespace qm {
namespace {

using screenshot_kit::Rect;

class Screenshot : public screenshot_kit::FixtureShots {
public:
    void shoot(const std::string& fixture) { shoot_with(QM_UI_FIXTURE, "ui_fixture", fixture); }
};

// A premultiplied colour painted over an opaque one.
Rgba8 over(Rgba8 top, Rgba8 below) {
    auto channel = [&](std::uint8_t t, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::lround(t + b * (255.0 - top.a) / 255.0));
    };
    return Rgba8::rgb(channel(top.r, below.r), channel(top.g, below.g), channel(top.b, below.b));
}

void check_tiles(Screenshot& s, bool dark) {
    struct Tile {
        const char* label;
        bool connected;
        bool online;
    };
    const Tile tiles[] = {{"ПК · Подключён", true, true},
                          {"ПК · В сети", false, true},
                          {"ПК · Не виден", false, false},
                          {"ПК · Проверяем…", false, false}};
    const Rgba8 connected_fill = dark ? Rgba8::rgb(38, 77, 68) : Rgba8::rgb(218, 237, 224);
    const Rgba8 other_fill = dark ? Rgba8::rgb(23, 46, 49) : Rgba8::rgb(244, 249, 242);
    const Rgba8 halo = Rgba8::premultiplied(7, 28, 19, 46);
    for (const Tile& t : tiles) {
        const Rect r = s.rect(t.label);
        EXPECT_FLOAT_EQ(r.x1 - r.x0, 154.0f) << t.label;
        const float left = r.x0;
        const float cy = r.cy();
        const Rgba8 fill = t.connected ? connected_fill : other_fill;
        s.expect_pixel(left + 148, cy, fill, std::string(t.label) + " fill");
        s.expect_pixel(left + 7, cy, Rgba8::rgb(16, 35, 46), std::string(t.label) + " icon square");
        s.expect_pixel(left + 38, cy - 15, t.online ? Rgba8::rgb(73, 204, 137) : Rgba8::rgb(128, 149, 144),
                       std::string(t.label) + " dot");
        s.expect_pixel(left + 43.5f, cy - 15, t.online ? over(halo, fill) : fill, std::string(t.label) + " halo");
    }
}

TEST_F(Screenshot, TileRowLight) {
    shoot("tiles-light");
    check_tiles(*this, false);
    // The panel behind the tiles in the light theme's panel fill.
    expect_pixel(600, 400, Rgba8::rgb(0xEE, 0xF3, 0xF1), "panel");
}

TEST_F(Screenshot, TileRowDark) {
    shoot("tiles-dark");
    check_tiles(*this, true);
    expect_pixel(600, 400, Rgba8::rgb(0x15, 0x2A, 0x2E), "panel");
}

TEST_F(Screenshot, AboutWindow) {
    shoot("about");
    const Rect window = rect("about-window");
    EXPECT_FLOAT_EQ(window.x1 - window.x0, 600.0f);
    const Rect frame = rect("about-tabs");
    expect_pixel(frame.x0 + 4, frame.cy(), Rgba8::rgb(218, 237, 224), "tab row frame");
    const Rect legal = rect("Права и безопасность");
    const Rect about = rect("О программе");
    EXPECT_LT(legal.x1, about.x0);  // in the table's order, left to right
    expect_pixel(legal.x1 - 6, legal.cy(), Rgba8::rgb(252, 254, 253), "unselected chip");
    expect_pixel(about.x1 - 6, about.cy(), Rgba8::rgb(218, 237, 224), "selected chip");
    EXPECT_GE(legal.y0, frame.y0 + 10);  // the frame's inner margin

    const Rect logo = rect("logo");
    EXPECT_FLOAT_EQ(logo.x1 - logo.x0, 38.0f);
    EXPECT_GE(logo.y0, frame.y1 + 12);
    const float k = 37.0f / 48.0f;
    expect_pixel(logo.cx() - 10 * k, logo.cy() - 10 * k, Rgba8::rgb(16, 35, 46), "logo background");
    expect_pixel(logo.cx() - 11 * k, logo.cy() + 5 * k, Rgba8::rgb(158, 239, 208), "logo first stroke");
    expect_pixel(logo.cx() - 11 * k, logo.cy() + 13 * k, Rgba8::rgb(190, 170, 245), "logo second stroke");
    expect_pixel(logo.x0 + 0.5f, logo.y0 + 0.5f, Rgba8::rgb(252, 254, 253), "window fill at the logo's cut corner");
    expect_pixel(window.x1 - 20, logo.cy(), Rgba8::rgb(252, 254, 253), "window fill");
    const Rect name = rect("Quillmarch");
    EXPECT_GT(name.x0, logo.x1);
    EXPECT_GT(rect("1.01").x0, name.x1);
}

}  // namespace
}  // namespace qm
