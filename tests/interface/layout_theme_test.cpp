// Panels, frames and anchored areas, the two looks of the theme, and the animation setting.
#include <gtest/gtest.h>

#include "interface/animation.h"
#include "interface/fonts.h"
#include "interface/layout.h"
#include "interface/theme.h"
#include "interface/widgets.h"
#include "ui_harness.h"

namespace qm {
namespace {

using test::HeadlessUi;

TEST(PanelLayout, CutsStripsAndKeepsTheRest) {
    PanelLayout layout({{0, 0}, {980, 720}});
    const PtRect dock = layout.cut_bottom(180);
    EXPECT_FLOAT_EQ(dock.min.y, 540);
    EXPECT_FLOAT_EQ(dock.max.y, 720);
    const PtRect bar = layout.cut_top(60);
    EXPECT_FLOAT_EQ(bar.max.y, 60);
    EXPECT_FLOAT_EQ(layout.rest().min.y, 60);
    EXPECT_FLOAT_EQ(layout.rest().max.y, 540);
    EXPECT_FLOAT_EQ(layout.cut_bottom(10000).height(), 480);  // never more than is left
    EXPECT_FLOAT_EQ(layout.rest().height(), 0);
}

TEST(Frame, PaintsFillAndStrokeUnderContentWithItsMargins) {
    HeadlessUi ui;
    PtRect outer{}, inner{}, after{};
    ui.frames(2, [&](GuiContext&) {
        begin_frame({Rgba8::rgb(1, 2, 3), Rgba8::rgb(4, 5, 6), 1.0f, {10, 6}, 16.0f});
        begin_frame({Rgba8::rgb(7, 8, 9), Rgba8::transparent(), 0.0f, {4, 4}, 4.0f});
        ImGui::Dummy({100, 20});
        inner = end_frame();
        outer = end_frame();
        ImGui::Dummy({5, 5});
        after = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    });
    EXPECT_FLOAT_EQ(outer.min.x, HeadlessUi::origin.x);
    EXPECT_FLOAT_EQ(outer.width(), 100 + 2 * 4 + 2 * 10);
    EXPECT_FLOAT_EQ(outer.height(), 20 + 2 * 4 + 2 * 6);
    EXPECT_FLOAT_EQ(inner.min.x, outer.min.x + 10);
    EXPECT_FLOAT_EQ(inner.min.y, outer.min.y + 6);
    EXPECT_FLOAT_EQ(after.min.y, outer.max.y + ImGui::GetStyle().ItemSpacing.y);  // the layout moved past it
    EXPECT_TRUE(ui.painted(Rgba8::rgb(1, 2, 3)));
    EXPECT_TRUE(ui.painted(Rgba8::rgb(4, 5, 6)));
    EXPECT_TRUE(ui.painted(Rgba8::rgb(7, 8, 9)));
}

TEST(Area, SitsAtItsAnchorPlusOffset) {
    HeadlessUi ui;
    ImVec2 pos[3];
    ui.frames(3, [&](GuiContext&) {
        end_panel();  // areas are top-level windows
        const std::pair<Anchor, ImVec2> areas[] = {
            {Anchor::TopCenter, {0, 6}}, {Anchor::BottomRight, {-18, -70}}, {Anchor::BottomCenter, {0, -18}}};
        int i = 0;
        for (const auto& [anchor, offset] : areas) {
            const std::string id = "###area" + std::to_string(i);
            if (begin_area(id.c_str(), anchor, offset)) ImGui::Dummy({100, 40});
            pos[i++] = ImGui::GetWindowPos();
            end_area();
        }
        begin_panel("###harness", {{0, 0}, {980, 720}}, ImVec4(0, 0, 0, 1), {0, 0});
    });
    EXPECT_FLOAT_EQ(pos[0].x, 490 - 50);
    EXPECT_FLOAT_EQ(pos[0].y, 6);
    EXPECT_FLOAT_EQ(pos[1].x, 980 - 18 - 100);
    EXPECT_FLOAT_EQ(pos[1].y, 720 - 70 - 40);
    EXPECT_FLOAT_EQ(pos[2].y, 720 - 18 - 40);
}

TEST(Theme, InstallsTheLookAndLightScopesNest) {
    for (bool dark : {false, true}) {
        HeadlessUi ui(dark);
        const ImGuiStyle& style = ImGui::GetStyle();
        auto is = [](const ImVec4& colour, Rgba8 expected) {
            return ImGui::ColorConvertFloat4ToU32(colour) == expected.packed();
        };
        EXPECT_TRUE(is(style.Colors[ImGuiCol_Text], dark ? Rgba8::rgb(0xE5, 0xF4, 0xF1) : Rgba8::rgb(0x17, 0x2F, 0x2C)));
        EXPECT_TRUE(is(style.Colors[ImGuiCol_WindowBg], dark ? Rgba8::rgb(0x1D, 0x36, 0x39) : Rgba8::rgb(0xFC, 0xFE, 0xFD)));
        EXPECT_TRUE(is(style.Colors[ImGuiCol_FrameBg], dark ? Rgba8::rgb(0x24, 0x35, 0x41) : Rgba8::rgb(0xE9, 0xEF, 0xEC)));
        EXPECT_TRUE(is(style.Colors[ImGuiCol_ButtonHovered], dark ? Rgba8::rgb(0x3F, 0x35, 0x53) : Rgba8::rgb(0xEB, 0xE2, 0xF9)));
        EXPECT_TRUE(is(style.Colors[ImGuiCol_TextSelectedBg], dark ? Rgba8::rgb(0x26, 0x4D, 0x44) : Rgba8::rgb(0xDA, 0xED, 0xE0)));
        EXPECT_TRUE(is(ui.gui().panel_fill(), dark ? Rgba8::rgb(0x15, 0x2A, 0x2E) : Rgba8::rgb(0xEE, 0xF3, 0xF1)));
        EXPECT_FLOAT_EQ(style.FrameRounding, 8);
        EXPECT_FLOAT_EQ(style.ItemSpacing.x, 9);
        EXPECT_FLOAT_EQ(style.ItemSpacing.y, 7);
        ASSERT_NE(ImGui::GetIO().FontDefault, nullptr);
        EXPECT_FLOAT_EQ(ImGui::GetIO().FontDefault->FontSize, 16);
        EXPECT_FLOAT_EQ(ui.gui().fonts().heading->FontSize, 24);
        EXPECT_EQ(ui.gui().theme_dark(), dark);

        bool inside = true;
        bool after = !dark;
        ImU32 text_inside = 0;
        ui.frame([&](GuiContext& gui) {
            gui.push_light_look();
            gui.push_light_look();
            inside = gui.dark();
            text_inside = ImGui::GetColorU32(ImGuiCol_Text);
            gui.pop_light_look();
            gui.pop_light_look();
            after = gui.dark();
        });
        EXPECT_FALSE(inside);
        EXPECT_EQ(text_inside, Rgba8::rgb(0x17, 0x2F, 0x2C).packed());
        EXPECT_EQ(after, dark);
        EXPECT_EQ(theme_color(inside, Rgba8::rgb(24, 91, 74)), Rgba8::rgb(24, 91, 74));
    }
}

TEST(Fonts, EverySizeThePanelsUseIsBakedInItsFace) {
    HeadlessUi ui;
    const FontSet& fonts = ui.gui().fonts();
    ASSERT_TRUE(fonts.cyrillic) << fonts.problem;
    for (float size : FontSet::kSansSizes) EXPECT_FLOAT_EQ(fonts.sans(size)->FontSize, size);
    for (float size : FontSet::kBoldSizes) EXPECT_FLOAT_EQ(fonts.bold(size)->FontSize, size);
    EXPECT_NE(fonts.bold(26)->ConfigData->FontData, fonts.sans(24)->ConfigData->FontData);
    EXPECT_NE(fonts.mono()->ConfigData->FontData, fonts.sans(14)->ConfigData->FontData);
    // Monospace: every digit and letter has the same advance.
    EXPECT_FLOAT_EQ(text_size(fonts.mono(), "iiii").x, text_size(fonts.mono(), "WWWW").x);
    EXPECT_NE(fonts.sans(16)->FindGlyphNoFallback(0x0416), nullptr);  // Ж
    EXPECT_NE(fonts.sans(34)->FindGlyphNoFallback('7'), nullptr);
}

TEST(AnimationSetting, IsOnUnlessTheVariableIsExactlyZero) {
    EXPECT_TRUE(animation_setting_from(nullptr));
    EXPECT_FALSE(animation_setting_from("0"));
    for (const char* value : {"1", "", "00", "false", "off"}) EXPECT_TRUE(animation_setting_from(value)) << value;
}

}  // namespace
}  // namespace qm
