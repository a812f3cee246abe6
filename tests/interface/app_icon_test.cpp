#include "interface/app_icon.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

std::array<std::uint8_t, 4> pixel(const RgbaImage& image, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

TEST(AppIcon, IsA256SquareTileWithTransparentCorners) {
    const RgbaImage icon = app_icon_image();
    ASSERT_TRUE(icon.valid());
    EXPECT_EQ(icon.width, 256);
    EXPECT_EQ(icon.height, 256);
    for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}, {10, 10}}) {
        EXPECT_EQ(pixel(icon, x, y)[3], 0) << x << "," << y;
    }
    // The tile is opaque inside, and the monitor's outline is drawn on it in the theme's green.
    EXPECT_EQ(pixel(icon, 128, 20)[3], 255);
    bool green = false;
    for (int x = 40; x < 70 && !green; ++x) {
        const auto p = pixel(icon, x, 128);
        green = p[3] == 255 && p[1] > 200 && p[0] < 150;
    }
    EXPECT_TRUE(green);
    EXPECT_EQ(app_icon_image().pixels, icon.pixels);
}

}  // namespace
}  // namespace qm
