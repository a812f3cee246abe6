// Colour arithmetic, the theme's light-to-dark map and the click test: pure tables.
#include "interface/color.h"

#include <gtest/gtest.h>

#include "interface/widgets.h"

namespace qm {
namespace {

TEST(ThemeColor, SwapsExactlyTheTwelveOpaqueLightColoursInTheDarkTheme) {
    struct Case {
        Rgba8 light;
        Rgba8 dark;
    };
    const Case swapped[] = {
        {Rgba8::rgb(23, 47, 44), Rgba8::rgb(229, 244, 241)},   {Rgba8::rgb(24, 91, 74), Rgba8::rgb(135, 231, 183)},
        {Rgba8::rgb(73, 95, 88), Rgba8::rgb(179, 210, 203)},   {Rgba8::rgb(91, 67, 133), Rgba8::rgb(190, 170, 245)},
        {Rgba8::rgb(117, 156, 138), Rgba8::rgb(139, 185, 172)}, {Rgba8::rgb(184, 201, 188), Rgba8::rgb(67, 97, 100)},
        {Rgba8::rgb(202, 185, 225), Rgba8::rgb(108, 92, 139)},  {Rgba8::rgb(218, 237, 224), Rgba8::rgb(38, 77, 68)},
        {Rgba8::rgb(235, 226, 249), Rgba8::rgb(63, 53, 83)},    {Rgba8::rgb(238, 243, 241), Rgba8::rgb(21, 42, 46)},
        {Rgba8::rgb(244, 249, 242), Rgba8::rgb(23, 46, 49)},    {Rgba8::rgb(252, 254, 253), Rgba8::rgb(29, 54, 57)},
    };
    for (const Case& c : swapped) {
        EXPECT_EQ(theme_color(true, c.light), c.dark);
        EXPECT_EQ(theme_color(false, c.light), c.light);
        // A dark value is not mapped back, nor mapped again.
        EXPECT_EQ(theme_color(true, c.dark), c.dark);
    }
    const Rgba8 unchanged[] = {
        Rgba8::rgb(24, 91, 75),                  // one step off a theme colour
        Rgba8::premultiplied(24, 91, 74, 200),   // a theme colour that is not opaque
        Rgba8::rgb(0, 0, 0),
        Rgba8::transparent(),
    };
    for (const Rgba8& c : unchanged) {
        EXPECT_EQ(theme_color(true, c), c);
        EXPECT_EQ(theme_color(false, c), c);
    }
}

TEST(Rgba8, ScalingIsPremultipliedAndRoundedAndDrawnAsStraightAlpha) {
    // (73, 95, 88) × 0.55: the muted icon of a disabled button.
    EXPECT_EQ(Rgba8::rgb(73, 95, 88).times(0.55), Rgba8::premultiplied(40, 52, 48, 140));
    EXPECT_EQ(Rgba8::rgb(255, 255, 255).times(0.5), Rgba8::premultiplied(128, 128, 128, 128));
    EXPECT_EQ(Rgba8::rgb(10, 20, 30).times(0.0), Rgba8::transparent());
    EXPECT_EQ(Rgba8::rgb(200, 100, 50).times(1.0), Rgba8::rgb(200, 100, 50));
    EXPECT_EQ(Rgba8::rgb(200, 100, 50).times(2.0), Rgba8::rgb(255, 200, 100));  // limited to 255
    EXPECT_EQ(Rgba8::rgb(200, 100, 50).times(-1.0), Rgba8::transparent());

    struct Straight {
        Rgba8 premultiplied;
        ImU32 packed;
    };
    const Straight cases[] = {
        {Rgba8::premultiplied(40, 52, 48, 140), IM_COL32(73, 95, 87, 140)},
        {Rgba8::premultiplied(7, 28, 19, 46), IM_COL32(39, 155, 105, 46)},
        {Rgba8::rgb(1, 2, 3), IM_COL32(1, 2, 3, 255)},
        {Rgba8::transparent(), IM_COL32(0, 0, 0, 0)},
        {Rgba8::premultiplied(9, 8, 17, 114), IM_COL32(20, 18, 38, 114)},
    };
    for (const Straight& c : cases) {
        EXPECT_EQ(c.premultiplied.packed(), c.packed)
            << int(c.premultiplied.r) << "," << int(c.premultiplied.g) << "," << int(c.premultiplied.b) << ","
            << int(c.premultiplied.a);
    }
}

TEST(ClickTest, KeyboardOrAccessibilityOrAPrimaryClickOverTheWidget) {
    struct Case {
        ClickFacts facts;
        bool clicked;
    };
    const Case cases[] = {
        {{}, false},
        {{.clicked = true, .primary_clicked = true}, true},
        {{.clicked = true, .primary_clicked = false}, false},  // released by another button
        {{.clicked = false, .primary_clicked = true}, false},  // a click elsewhere this frame
        {{.keyboard_activated = true}, true},
        {{.accessibility_activated = true}, true},
        {{.clicked = false, .primary_clicked = false, .keyboard_activated = true}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(click_test(c.facts), c.clicked) << c.facts.clicked << c.facts.primary_clicked
                                                  << c.facts.keyboard_activated << c.facts.accessibility_activated;
    }
}

}  // namespace
}  // namespace qm
