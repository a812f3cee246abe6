// Device tiles, labels of connected viewers, the icon table, the chevron and the wave geometry.
#include "interface/widgets.h"

#include <cmath>

#include <gtest/gtest.h>

#include "interface/fonts.h"
#include "ui_harness.h"

namespace qm {
namespace {

using test::HeadlessUi;

TEST(ConnectedDeviceLabels, FollowSeatOrderNumbersAndThePhoneMark) {
    PeerBook book;
    book.entries = {SavedPeer{"4821", {}, true}, SavedPeer{"5555", {}, false}, SavedPeer{"48210", {}, true}};
    struct Case {
        std::vector<ViewerSeat> seats;
        std::vector<std::pair<std::string, Icon>> labels;
    };
    const Case cases[] = {
        // No viewer on the host connection; of two further ones only the second has a viewer,
        // with an unknown number.
        {{{false, "1234"}, {false, std::nullopt}, {true, std::nullopt}}, {{"Устройство", Icon::monitor}}},
        {{{true, "4821"}}, {{"Телефон · 4821", Icon::phone}}},
        {{{true, "5555"}}, {{"Устройство · 5555", Icon::monitor}}},
        // Only an exact id match counts.
        {{{true, "482"}, {true, "9999"}},
         {{"Устройство · 482", Icon::monitor}, {"Устройство · 9999", Icon::monitor}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        const auto labels = connected_device_labels(c.seats, book);
        ASSERT_EQ(labels.size(), c.labels.size());
        for (std::size_t i = 0; i < labels.size(); ++i) {
            EXPECT_EQ(labels[i].text, c.labels[i].first);
            EXPECT_EQ(labels[i].icon, c.labels[i].second);
        }
    }
    const std::vector<LabelledDevice> four{{"a", Icon::monitor}, {"b", Icon::phone}, {"c", Icon::monitor},
                                           {"d", Icon::monitor}};
    const auto first = first_device_labels(four, 3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1].text, "b");
    EXPECT_EQ(first[1].icon, Icon::phone);
    EXPECT_EQ(first_device_labels(four, 10).size(), 4u);
}

TEST(Icons, EveryIconHasItsStrokesInsideTheGrid) {
    for (int i = 0; i < kIconCount; ++i) {
        const auto icon = static_cast<Icon>(i);
        const auto strokes = icon_paths(icon);
        EXPECT_FALSE(strokes.empty()) << icon_name(icon);
        for (const IconStroke& stroke : strokes) {
            EXPECT_GE(stroke.points.size(), 2u) << icon_name(icon);
            for (const ImVec2& p : stroke.points) {
                EXPECT_LE(std::abs(p.x), 10.01f) << icon_name(icon);
                EXPECT_LE(std::abs(p.y), 10.01f) << icon_name(icon);
            }
        }
    }
    // Closed outlines repeat their first point; the counts the drawings name.
    const auto monitor = icon_paths(Icon::monitor);
    EXPECT_EQ(monitor[0].points.size(), 21u);
    EXPECT_FLOAT_EQ(monitor[0].points.front().x, monitor[0].points.back().x);
    EXPECT_EQ(icon_paths(Icon::eye)[0].points.size(), 17u);
    EXPECT_EQ(icon_paths(Icon::eye)[1].points.size(), 13u);
    EXPECT_EQ(icon_paths(Icon::bridge)[0].points.size(), 9u);
    EXPECT_EQ(icon_paths(Icon::expand)[0].points.size(), 8u);
    EXPECT_EQ(icon_paths(Icon::restore)[0].points.size(), 6u);
    EXPECT_EQ(icon_paths(Icon::update)[0].points.size(), 9u);
    EXPECT_TRUE(icon_paths(Icon::record)[1].filled);
    EXPECT_TRUE(icon_paths(Icon::stop)[1].filled);
    EXPECT_EQ(icon_paths(Icon::stop)[1].points.size(), 21u);
    // The second layer of update is the first turned by 180°.
    const auto update = icon_paths(Icon::update);
    EXPECT_FLOAT_EQ(update[2].points[0].x, -update[0].points[0].x);
    EXPECT_FLOAT_EQ(update[2].points[0].y, -update[0].points[0].y);
}

TEST(DeviceTile, ShowsStateDotAndTextsAndCountsOneClick) {
    HeadlessUi ui;
    int clicks = 0;
    auto draw = [&](SavedPeerState state) {
        return [&, state](GuiContext& gui) {
            if (device_tile(gui, "4821", "Рабочий ПК", Icon::monitor, state).clicked()) ++clicks;
        };
    };
    ui.frame(draw(SavedPeerState::NotVisible));
    const ProbedWidget* tile = ui.probe().find("Рабочий ПК · Не виден");
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->role, WidgetRole::Tile);
    EXPECT_FLOAT_EQ(tile->max.x - tile->min.x, 154.0f);
    EXPECT_FLOAT_EQ(tile->max.y - tile->min.y, 44.0f);
    EXPECT_TRUE(ui.painted(Rgba8::rgb(244, 249, 242)));
    EXPECT_TRUE(ui.painted(Rgba8::rgb(128, 149, 144)));   // grey dot
    EXPECT_FALSE(ui.painted(Rgba8::rgb(73, 204, 137)));
    EXPECT_FALSE(ui.painted(Rgba8::premultiplied(7, 28, 19, 46)));  // no halo

    ui.move_mouse({tile->min.x + 100, tile->min.y + 22});
    ui.frame(draw(SavedPeerState::Connected));
    ui.mouse_down(true);
    ui.frame(draw(SavedPeerState::Connected));
    ui.mouse_down(false);
    ui.frame(draw(SavedPeerState::Connected));
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(ui.painted(Rgba8::rgb(218, 237, 224)));
    EXPECT_TRUE(ui.painted(Rgba8::rgb(73, 204, 137)));
    EXPECT_TRUE(ui.painted(Rgba8::premultiplied(7, 28, 19, 46)));
    EXPECT_TRUE(ui.painted(Rgba8::rgb(238, 248, 242)));  // the styled hint
    EXPECT_NE(ui.probe().find("Рабочий ПК · Подключён"), nullptr);

    const auto texts = saved_peer_state_texts(SavedPeerState::NotVisible);
    EXPECT_EQ(texts.description, "ПК может быть выключен. Проверьте доступ и версию Quillmarch на другом ПК.");
}

TEST(Chevron, PointsDownOrUpInTheThemesColour) {
    for (bool dark : {false, true}) {
        HeadlessUi ui(dark);
        ui.frame([](GuiContext& gui) {
            paint_chevron(gui, {{0, 0}, {20, 20}}, false);
            ImGui::BeginDisabled();
            paint_chevron(gui, {{0, 30}, {20, 50}}, true);
            ImGui::EndDisabled();
        });
        EXPECT_TRUE(ui.painted(dark ? Rgba8::rgb(190, 170, 245) : Rgba8::rgb(91, 67, 133)));
        EXPECT_TRUE(ui.painted(Rgba8::premultiplied(40, 52, 48, 140)));
    }
}

TEST(Waves, PointsFollowTheirCurves) {
    const PtRect rect{{100, 50}, {500, 250}};
    const auto card = card_wave_points(rect, 120, 4);
    EXPECT_FLOAT_EQ(card.front().x, 116.0f);
    EXPECT_FLOAT_EQ(card.back().x, 484.0f);
    EXPECT_NEAR(card.front().y, 124.0f + 17.0f * std::sin(-1.5f), 1e-4);
    EXPECT_NEAR(card[18].y, 124.0f + 17.0f * std::sin(6.0f * 0.5f - 1.5f), 1e-4);

    const auto same = pulse_wave_points(rect, 120, 4, 0.3f, 0.3f, 0, 5);
    ASSERT_EQ(same.size(), 6u);
    for (const ImVec2& p : same) {
        EXPECT_FLOAT_EQ(p.x, same[0].x);
        EXPECT_FLOAT_EQ(p.y, same[0].y);
    }
    EXPECT_TRUE(pulse_wave_points(rect, 120, 4, 0, 1, 3, 2).empty());
    const auto pulse = pulse_wave_points(rect, 120, 4, 0.0f, 1.0f, 0, 5);
    EXPECT_FLOAT_EQ(pulse.back().x, card.back().x);

    const auto toolbar = toolbar_wave_points(rect, 0.0f, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(toolbar.front().x, 100.0f);
    EXPECT_FLOAT_EQ(toolbar.back().x, 500.0f);
    EXPECT_NEAR(toolbar.front().y, 50.0f + 200.0f * (0.905f - 0.14f * std::sin(-1.1f)), 1e-3);
}

TEST(StatItems, AreLaidOutAtThirteenPointsInOrder) {
    HeadlessUi ui;
    const std::vector<StatItem> items{{"12 мс", Icon::latency, "Задержка"}, {"60 к/с", Icon::fps, "Кадры"}};
    const auto laid = lay_out_stat_items(items, ui.gui().fonts(), Rgba8::rgb(1, 2, 3));
    ASSERT_EQ(laid.size(), 2u);
    EXPECT_EQ(laid[0].text, "12 мс");
    EXPECT_EQ(laid[1].icon, Icon::fps);
    EXPECT_EQ(laid[1].tooltip, "Кадры");
    ASSERT_NE(laid[0].font, nullptr);
    EXPECT_FLOAT_EQ(laid[0].font->FontSize, 13.0f);
    EXPECT_GT(laid[0].size.x, 0.0f);
    EXPECT_EQ(laid[0].colour, Rgba8::rgb(1, 2, 3));
}

}  // namespace
}  // namespace qm
