// Screenshots of the connection view in a real window under the test's X server: the idle view
// in both themes and a host with two viewers, colours sampled (±3) at positions computed from
// the drawn widgets' rectangles.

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

class ConnectionScreenshot : public screenshot_kit::FixtureShots {
public:
    void shoot(const std::string& fixture) {
        shoot_with(QM_CONNECTION_FIXTURE, "connection_fixture", fixture);
    }

    // A node's centre from its hover area (the number pill above the 62-point body).
    static P node_centre(const Rect& hover) { return {hover.cx(), hover.y1 - 31.0f}; }
};

struct IdleLook {
    const char* fixture;
    Rgba8 background, card, node, remote;
};

TEST_F(ConnectionScreenshot, IdleViewInBothThemes) {
    const IdleLook looks[] = {
        {"idle-light", Rgba8::rgb(243, 248, 248), Rgba8::rgb(12, 34, 40), Rgba8::rgb(28, 59, 58),
         Rgba8::rgb(190, 170, 245)},
        {"idle-dark", Rgba8::rgb(21, 42, 46), Rgba8::rgb(237, 249, 239), Rgba8::rgb(221, 241, 226),
         Rgba8::rgb(111, 77, 165)},
    };
    for (const IdleLook& look : looks) {
        SCOPED_TRACE(look.fixture);
        rects.clear();
        shoot(look.fixture);
        if (HasFatalFailure()) return;
        // The background mesh is its base colour far from both glows.
        expect_pixel(4, 4, look.background, "background corner");
        const Rect card = rect("topology-card");
        EXPECT_FLOAT_EQ(card.y1 - card.y0, 136.0f);  // idle height
        expect_pixel(card.x0 + 14, card.y0 + 14, look.card, "card fill");
        const Rect pill = rect("Ожидание сеанса");
        expect_pixel(pill.x0 + 5, pill.cy(), look.node, "status pill fill");
        const P self = node_centre(rect("device-kind0"));
        EXPECT_NEAR(self.x, card.x0 + 72, 0.01);
        expect_pixel(self.x - 26, self.y + 24, look.node, "this PC's node body");
        // Access is closed: the slash over this PC's icon, in the remote colour.
        expect_pixel(self.x, self.y - 2, look.remote, "slash of closed access");
        EXPECT_TRUE(has("Этот ПК · 4821 · Доступ закрыт"));
        EXPECT_TRUE(has("Другое устройство"));
        EXPECT_FALSE(has("device-kind2"));
    }
}

TEST_F(ConnectionScreenshot, HostWithTwoViewers) {
    shoot("host-two-viewers");
    if (HasFatalFailure()) return;
    const Rect card = rect("topology-card");
    EXPECT_FLOAT_EQ(card.y1 - card.y0, 170.0f);  // active height
    expect_pixel(card.x0 + 14, card.y0 + 14, Rgba8::rgb(12, 34, 40), "card fill");
    const Rect pill = rect("Подключение к этому ПК");
    expect_pixel(pill.x0 + 5, pill.cy(), Rgba8::rgb(28, 59, 58), "status pill fill");

    const P self = node_centre(rect("device-kind0"));
    expect_pixel(self.x + 22, self.y - 20, Rgba8::rgb(135, 231, 183), "this PC's lit state dot");
    const P first = node_centre(rect("device-kind1"));
    const P second = node_centre(rect("device-kind2"));
    EXPECT_NEAR(second.x - first.x, 76.0f, 0.01);
    // The cluster is shifted 38 points left for two nodes.
    EXPECT_NEAR((first.x + second.x) / 2, card.x1 - 72 - 38, 0.01);
    for (const P& node : {first, second}) {
        expect_pixel(node.x - 26, node.y + 24, Rgba8::rgb(52, 76, 86), "remote node body");
        expect_pixel(node.x - 31, node.y - 48, Rgba8::rgb(60, 48, 80), "remote number pill");
        expect_pixel(node.x + 22, node.y - 20, Rgba8::rgb(190, 170, 245), "remote lit state dot");
    }
    EXPECT_TRUE(has("Телефон · 7312"));  // the saved phone's number
    EXPECT_TRUE(has("Устройство · 5555"));
    EXPECT_TRUE(has("Подключённые устройства"));
    EXPECT_TRUE(has("Телефон 7312 · Проверяем…"));  // its tile in the saved PCs
}

}  // namespace
}  // namespace qm
