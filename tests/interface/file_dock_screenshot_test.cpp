// Screenshots of the file dock in a real window under the test's X server, in the dark theme:
// the dock's own light frame, the drop zone and a running transfer's block, colours sampled (±3)
// at positions computed from the drawn widgets' rectangles.

#include <cmath>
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

struct P {
    float x = 0, y = 0;
};

using screenshot_kit::Rect;

class DockScreenshot : public screenshot_kit::FixtureShots {
public:
    void shoot(const std::string& fixture) {
        shoot_with(QM_FILE_DOCK_FIXTURE, "file_dock_fixture", fixture);
    }
};

constexpr Rgba8 kDockFill = Rgba8::rgb(252, 254, 253);
constexpr Rgba8 kZoneFill = Rgba8::rgb(218, 237, 224);

TEST_F(DockScreenshot, IdleDockIsLightInTheDarkTheme) {
    shoot("dock-idle");
    const Rect send = rect("Отправить файлы");
    expect_pixel(send.x0 - 4.0f, send.cy(), kDockFill, "dock frame left margin");
    const Rect zone = rect("Перетащите файлы или папку");
    expect_pixel(zone.x1 + 6.0f, zone.cy(), kZoneFill, "drop zone fill");
    EXPECT_FALSE(has("Папка"));  // no extra height: no send list
    EXPECT_GT(send.y0, 600.0f);   // along the bottom of the window
}

TEST_F(DockScreenshot, TransferBlockAndSendListAboveTheButtons) {
    shoot("dock-transfer");
    const Rect label = rect("Отправка · photo.bin · ПК 1234");
    const Rect send = rect("Отправить файлы");
    const Rect folder = rect("Папка");
    EXPECT_LT(label.y1, folder.y0);
    EXPECT_LT(folder.y1, send.y0);
    expect_pixel(label.cx(), label.y1 + 2.0f, kDockFill, "progress block fill, light in the dark theme");
    const Rect cancel = rect("Отменить отправку и очередь");
    EXPECT_LE(cancel.x1, 980.0f);
    expect_pixel(rect("Добавить ещё файлы").x1 + 6.0f, rect("Добавить ещё файлы").cy(), kZoneFill, "drop zone");
}

// Over the full-screen remote picture the progress and the received-file notice sit on cards
// of the theme's light fill, which the picture does not show through.
TEST_F(DockScreenshot, FullScreenOverlaysAreFramedCards) {
    shoot("fullscreen-overlays");
    const Rgba8 card = theme_color(true, Rgba8::rgb(252, 254, 253));
    const Rect label = rect("Отправка · photo.bin · ПК 1234");
    const Rect cancel = rect("Отменить отправку и очередь");
    // The progress card: 448 wide, its right edge 18 points from the window's, with the block
    // inside its 10-point margin.
    expect_pixel(980.0f - 18.0f - 448.0f + 4.0f, label.cy(), card, "progress card, left margin");
    expect_pixel(980.0f - 18.0f - 4.0f, label.cy(), card, "progress card, right margin");
    EXPECT_LE(cancel.x1, 980.0f - 18.0f - 10.0f);
    expect_pixel(980.0f - 18.0f - 448.0f - 4.0f, label.cy(), Rgba8::rgb(0, 0, 0), "the picture beside the card");
    // The notice's card, bottom centre, 18 points above the window's edge.
    expect_pixel(490.0f, 720.0f - 18.0f - 3.0f, card, "notice card, bottom margin");
    expect_pixel(490.0f, 720.0f - 18.0f + 6.0f, Rgba8::rgb(0, 0, 0), "the picture under the notice card");
}

}  // namespace
}  // namespace qm
