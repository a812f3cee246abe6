// The icon button in headless frames: hover, press, one click per press, disabled, keyboard,
// the colour sets, and the highlight and pulse with and without animation.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "interface/widgets.h"
#include "ui_harness.h"

namespace qm {
namespace {

using test::HeadlessUi;

const ImVec2 kCentre{HeadlessUi::origin.x + 21.0f, HeadlessUi::origin.y + 19.0f};  // of a 42 × 38 button
const Rgba8 kGreen = Rgba8::rgb(24, 91, 74);

struct Button {
    Icon icon = Icon::connect;
    const char* label = "Подключить";
    bool selected = false;
    bool disabled = false;
    ButtonRole role = ButtonRole::Button;
    int clicks = 0;
    Response last;

    void draw(GuiContext& gui) {
        if (disabled) ImGui::BeginDisabled();
        last = icon_button(gui, icon, label, selected, role, 42.0f, 38.0f);
        if (disabled) ImGui::EndDisabled();
        if (last.clicked()) ++clicks;
    }
    auto drawer() {
        return [this](GuiContext& gui) { draw(gui); };
    }
};

TEST(IconButton, HoverHighlightsAndOnePressGivesExactlyOneClick) {
    HeadlessUi ui;
    Button button;
    ui.frame(button.drawer());
    const ProbedWidget* probed = ui.probe().find("Подключить");
    ASSERT_NE(probed, nullptr);
    EXPECT_EQ(probed->role, WidgetRole::Button);
    EXPECT_TRUE(probed->enabled);
    EXPECT_FLOAT_EQ(probed->min.x, HeadlessUi::origin.x);
    EXPECT_FLOAT_EQ(probed->max.x - probed->min.x, 42.0f);
    EXPECT_FLOAT_EQ(probed->max.y - probed->min.y, 38.0f);
    EXPECT_FALSE(ui.painted(kGreen));  // at rest the light icon is the text colour, no outline
    EXPECT_TRUE(ui.painted(Rgba8::rgb(23, 47, 44)));

    ui.move_mouse(kCentre);
    ui.frames(2, button.drawer());
    EXPECT_TRUE(button.last.hovered);
    EXPECT_TRUE(ui.painted(kGreen));                          // full outline at once without animation
    EXPECT_TRUE(ui.painted(Rgba8::rgb(238, 248, 242)));        // the styled hint's fill
    EXPECT_TRUE(ui.painted(Rgba8::rgb(170, 205, 193)));        // and its outline

    ui.mouse_down(true);
    ui.frames(3, button.drawer());
    EXPECT_EQ(button.clicks, 0);  // a click is counted on release
    ui.mouse_down(false);
    ui.frame(button.drawer());
    EXPECT_EQ(button.clicks, 1);
    EXPECT_TRUE(ui.probe().find("Подключить")->clicked);
    ui.frames(3, button.drawer());
    EXPECT_EQ(button.clicks, 1);

    // Pressing elsewhere and releasing over the button is no click.
    ui.move_mouse({500, 500});
    ui.mouse_down(true);
    ui.frame(button.drawer());
    ui.move_mouse(kCentre);
    ui.frame(button.drawer());
    ui.mouse_down(false);
    ui.frame(button.drawer());
    EXPECT_EQ(button.clicks, 1);
}

TEST(IconButton, DisabledButtonIsMutedAndCannotBeClicked) {
    HeadlessUi ui;
    Button button;
    button.disabled = true;
    ui.move_mouse(kCentre);
    for (bool down : {false, true, true, false, false}) {
        ui.mouse_down(down);
        ui.frame(button.drawer());
    }
    EXPECT_EQ(button.clicks, 0);
    EXPECT_FALSE(ui.probe().find("Подключить")->enabled);
    // (73, 95, 88) × 0.55 = (40, 52, 48) with alpha 140, drawn as straight alpha.
    EXPECT_TRUE(ui.painted(Rgba8::premultiplied(40, 52, 48, 140)));
    EXPECT_FALSE(ui.painted(Rgba8::rgb(23, 47, 44)));

    HeadlessUi dark(true);
    dark.move_mouse(kCentre);
    dark.frame(button.drawer());
    EXPECT_TRUE(dark.painted(Rgba8::rgb(179, 210, 203).times(0.55)));
}

TEST(IconButton, SelectedFillsAndColourSetsFollowIconAndRole) {
    HeadlessUi ui;
    Button selected;
    selected.selected = true;
    ui.frame(selected.drawer());
    EXPECT_TRUE(ui.painted(Rgba8::rgb(218, 237, 224)));  // selected fill
    EXPECT_TRUE(ui.painted(Rgba8::rgb(184, 201, 188)));  // selected outline
    EXPECT_TRUE(ui.painted(kGreen));                     // icon of a selected button, light theme

    // The icon stop takes the rose set whatever its role; a tab takes the violet one.
    Button stop;
    stop.icon = Icon::stop;
    stop.label = "Остановить";
    stop.role = ButtonRole::Tab;
    stop.selected = true;
    ui.move_mouse(kCentre);
    ui.frames(2, stop.drawer());
    EXPECT_TRUE(ui.painted(Rgba8::rgb(248, 226, 228)));
    EXPECT_TRUE(ui.painted(Rgba8::rgb(159, 51, 65)));   // rose outline while hovered
    EXPECT_TRUE(ui.painted(Rgba8::rgb(163, 53, 84)));   // the red secondary layer
    EXPECT_EQ(ui.probe().find("Остановить")->role, WidgetRole::Tab);

    Button tab;
    tab.label = "Подключения";
    tab.role = ButtonRole::Tab;
    tab.selected = true;
    ui.frames(2, tab.drawer());
    EXPECT_TRUE(ui.painted(Rgba8::rgb(235, 226, 249)));
    EXPECT_TRUE(ui.painted(Rgba8::rgb(202, 185, 225)));

    HeadlessUi dark(true);
    dark.frame(selected.drawer());
    EXPECT_TRUE(dark.painted(Rgba8::rgb(38, 77, 68)));
    EXPECT_TRUE(dark.painted(Rgba8::rgb(135, 231, 183)));
}

TEST(IconButton, KeyboardFocusHighlightsAndActivationClicks) {
    HeadlessUi ui;
    Button button;
    ui.frame(button.drawer());
    // Give the button the keyboard focus, as moving there with the keyboard does.
    ImGui::SetCurrentContext(ui.gui().imgui());
    ImGuiContext& g = *GImGui;
    ImGuiWindow* window = ImGui::FindWindowByName("###harness");
    ASSERT_NE(window, nullptr);
    ImGui::SetFocusID(button.last.id, window);
    g.NavDisableHighlight = false;
    ui.frame(button.drawer());
    EXPECT_TRUE(button.last.focused);
    EXPECT_FALSE(button.last.hovered);
    EXPECT_TRUE(ui.painted(kGreen));  // the same outline as hovering

    ImGui::GetIO().NavInputs[ImGuiNavInput_Activate] = 1.0f;
    ui.frame(button.drawer());
    ImGui::GetIO().NavInputs[ImGuiNavInput_Activate] = 0.0f;
    ui.frames(2, button.drawer());
    EXPECT_EQ(button.clicks, 1);
}

TEST(IconButton, AnimatedHighlightGrowsAndEveryClickRestartsThePulse) {
    // The stop button: its rose accent appears nowhere else in the drawing.
    const Rgba8 rose = Rgba8::rgb(159, 51, 65);
    HeadlessUi ui(false, true);
    Button button;
    button.icon = Icon::stop;
    ui.frame(button.drawer());
    ui.move_mouse(kCentre);
    ui.frame(button.drawer());
    // One frame of 1/60 s into a 0.16 s move: the outline is still faint, and a repaint is
    // asked for while it grows.
    EXPECT_FALSE(ui.painted(rose));
    EXPECT_TRUE(ui.gui().repaint().deadline().has_value());
    ui.frames(10, button.drawer());
    EXPECT_TRUE(ui.painted(rose));

    const Rgba8 full_pulse = rose.times(0.16);
    auto click = [&] {
        ui.mouse_down(true);
        ui.frame(button.drawer());
        ui.mouse_down(false);
        ui.frame(button.drawer());
    };
    click();
    EXPECT_EQ(button.clicks, 1);
    EXPECT_TRUE(ui.painted(full_pulse));
    ui.set_frame_time(0.05f);
    ui.frame(button.drawer());  // 0.05 s after the click
    EXPECT_FALSE(ui.painted(full_pulse));
    EXPECT_TRUE(ui.painted(rose.times(0.16 * (1.0 - 4.0 * 0.05))));
    click();  // the second click, 0.1 s after the first
    EXPECT_EQ(button.clicks, 2);
    EXPECT_TRUE(ui.painted(full_pulse));
    ui.set_frame_time(0.3f);
    ui.frame(button.drawer());
    EXPECT_FALSE(ui.painted(full_pulse));

    // Without animation hovering shows the full outline at once, and a click shows no pulse.
    HeadlessUi still;
    Button other;
    other.icon = Icon::stop;
    still.move_mouse(kCentre);
    still.frames(2, other.drawer());
    EXPECT_TRUE(still.painted(rose));
    still.mouse_down(true);
    still.frame(other.drawer());
    still.mouse_down(false);
    still.frame(other.drawer());
    EXPECT_EQ(other.clicks, 1);
    EXPECT_FALSE(still.painted(full_pulse));
    EXPECT_FALSE(still.gui().repaint().deadline().has_value());
}

}  // namespace
}  // namespace qm
