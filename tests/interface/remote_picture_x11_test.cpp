// The remote picture in a real window under the test's X server (Mesa's software renderer): a
// synthetic remote frame shows its colours at the rectangle the placement computes, and a
// following frame that names a changed rectangle replaces only that rectangle, read back from
// the texture. Both ways in: the toolkit path (the one users get on a software renderer, which
// the direct path refuses), and the direct path under the test-only override.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <imgui.h>

#include "interface/layout.h"
#include "interface/panels/remote_view.h"
#include "interface/remote_view_model.h"
#include "interface/window_shell.h"
#include "platform/temp_home.h"
#include "viewer_gl/motion/gl_context.h"
#include "viewer_gl/picture/remote_picture.h"

namespace qm {
namespace {

constexpr std::uint64_t kW = 64;
constexpr std::uint64_t kH = 32;
constexpr ScreenRect kChanged{8, 8, 8, 8};

struct Rgb {
    std::uint8_t r, g, b;
};
constexpr Rgb kRed{230, 20, 20};
constexpr Rgb kBlue{20, 20, 230};
constexpr Rgb kGreen{20, 200, 40};
constexpr Rgb kBlack{0, 0, 0};

void paint(PublishedFrame& f, const ScreenRect& r, Rgb c) {
    for (std::uint64_t y = r.y; y < r.bottom(); ++y) {
        for (std::uint64_t x = r.x; x < r.right(); ++x) {
            std::uint8_t* p = f.image.pixels.data() + (y * f.image.width + x) * 3;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
}

// The first frame: left half red, right half blue, all of it new.
std::shared_ptr<const PublishedFrame> first_frame(const std::shared_ptr<const FrameToken>& slot) {
    auto f = std::make_shared<PublishedFrame>();
    f->image = {kW, kH, Bytes(kW * kH * 3)};
    paint(*f, {0, 0, kW / 2, kH}, kRed);
    paint(*f, {kW / 2, 0, kW / 2, kH}, kBlue);
    f->changed = ScreenRect{0, 0, kW, kH};
    f->sequence = 1;
    f->token = slot;
    return f;
}

// The second: green in the changed rectangle, black elsewhere. The black must never arrive:
// the frame says that only the rectangle differs from the first, so only it is uploaded.
std::shared_ptr<const PublishedFrame> second_frame(const std::shared_ptr<const FrameToken>& slot) {
    auto f = std::make_shared<PublishedFrame>();
    f->image = {kW, kH, Bytes(kW * kH * 3, 0)};
    paint(*f, kChanged, kGreen);
    f->changed = kChanged;
    f->sequence = 2;
    f->base = 1;
    f->token = slot;
    return f;
}

bool near(const std::uint8_t* p, Rgb c, int tolerance = 12) {
    return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

struct Seen {
    bool gpu_upload_after_first = false;
    bool native = false;
    bool software = false;
    PtRect placed;
    RgbaImage first_shot;
    RgbaImage second_shot;
    std::vector<std::uint8_t> texture_after_second;
    std::string failure;
};

// Frames: 1 takes the first remote frame, 3 is shot; 4 takes the second, 6 is shot and the
// texture read back; then the window closes.
class PictureApp final : public WindowApp {
public:
    PictureApp(Seen& seen) : seen_(seen) {}

    void update(GuiContext& gui, const FrameInput&) override {
        ++frame_;
        PictureFacts facts;
        facts.viewer_connected = true;
        facts.now = std::chrono::steady_clock::now();
        if (frame_ == 1) {
            drawer_.take_frame(facts, first_frame(slot_), current_, picture_);
            seen_.gpu_upload_after_first = drawer_.gpu_upload();
            if (const GlContext* gl = drawer_.gl()) seen_.software = is_software_renderer(gl->renderer);
        } else if (frame_ == 4) {
            drawer_.take_frame(facts, second_frame(slot_), current_, picture_);
        } else if (frame_ == 6) {
            const PictureTexture* t = drawer_.gpu_upload() ? drawer_.gpu_texture() : drawer_.toolkit_texture();
            if (t == nullptr || drawer_.gl() == nullptr) {
                seen_.failure = "no texture after the second frame";
            } else if (auto read = read_texture_rgba(*drawer_.gl(), t->name(), kW, kH)) {
                seen_.texture_after_second = std::move(*read);
            } else {
                seen_.failure = read.error().text;
            }
        }
        if (picture_) {
            seen_.native = picture_->native;
            const ImGuiViewport* v = ImGui::GetMainViewport();
            ImGui::SetNextWindowPos(v->Pos);
            ImGui::SetNextWindowSize(v->Size);
            ImGui::Begin("picture", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
            const PtRect area{{40, 30}, {360, 270}};
            seen_.placed = place_picture(area, static_cast<float>(picture_->width), static_cast<float>(picture_->height),
                                         false);
            (void)draw_picture_in_rect(picture_->texture, seen_.placed);
            ImGui::End();
        }
        if (frame_ >= 7) gui.request_close();
        gui.request_repaint();
    }

    int frame() const { return frame_; }

private:
    Seen& seen_;
    RemotePictureDrawer drawer_{true};
    std::shared_ptr<const FrameToken> slot_ = std::make_shared<const FrameToken>();
    std::shared_ptr<const PublishedFrame> current_;
    std::optional<PictureShown> picture_;
    int frame_ = 0;
};

Seen run_picture_window() {
    Seen seen;
    test::TempFolder home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
    WindowOptions options;
    options.title = "remote picture";
    options.inner_width = 400;
    options.inner_height = 300;
    PictureApp* app = nullptr;
    options.after_draw = [&](GuiContext& gui) {
        if (app == nullptr) return;
        if (app->frame() == 3) seen.first_shot = read_frame_pixels(gui);
        if (app->frame() == 6) seen.second_shot = read_frame_pixels(gui);
    };
    auto result = run_native(options, [&](GuiContext&) -> std::unique_ptr<WindowApp> {
        auto made = std::make_unique<PictureApp>(seen);
        app = made.get();
        return made;
    });
    if (!result) seen.failure = result.error().text;
    return seen;
}

// The screen pixel at picture pixel (px, py) (its centre) of the placed rectangle.
const std::uint8_t* screen_at(const RgbaImage& shot, const PtRect& placed, double px, double py) {
    const double sx = placed.width() / static_cast<double>(kW);
    const double sy = placed.height() / static_cast<double>(kH);
    const int x = static_cast<int>(placed.min.x + (px + 0.5) * sx);
    const int y = static_cast<int>(placed.min.y + (py + 0.5) * sy);
    return shot.pixels.data() + (static_cast<std::size_t>(y) * shot.width + x) * 4;
}

void check_pictures(const Seen& seen) {
    ASSERT_TRUE(seen.failure.empty()) << seen.failure;
    // 64 x 32 fitted into 320 x 240 at (40, 30): 320 x 160, centred vertically.
    EXPECT_FLOAT_EQ(seen.placed.min.x, 40);
    EXPECT_FLOAT_EQ(seen.placed.min.y, 70);
    EXPECT_FLOAT_EQ(seen.placed.width(), 320);
    EXPECT_FLOAT_EQ(seen.placed.height(), 160);

    const RgbaImage& a = seen.first_shot;
    ASSERT_TRUE(a.valid());
    EXPECT_TRUE(near(screen_at(a, seen.placed, 4, 4), kRed));
    EXPECT_TRUE(near(screen_at(a, seen.placed, 20, 28), kRed));
    EXPECT_TRUE(near(screen_at(a, seen.placed, 40, 4), kBlue));
    EXPECT_TRUE(near(screen_at(a, seen.placed, 60, 28), kBlue));
    // Outside the rectangle (above and below it) the picture is not drawn.
    const std::uint8_t* above = a.pixels.data() + (static_cast<std::size_t>(50) * a.width + 100) * 4;
    const std::uint8_t* below = a.pixels.data() + (static_cast<std::size_t>(250) * a.width + 300) * 4;
    EXPECT_FALSE(near(above, kRed, 60));
    EXPECT_FALSE(near(below, kBlue, 60));

    const RgbaImage& b = seen.second_shot;
    ASSERT_TRUE(b.valid());
    EXPECT_TRUE(near(screen_at(b, seen.placed, 12, 12), kGreen));
    EXPECT_TRUE(near(screen_at(b, seen.placed, 4, 4), kRed));
    EXPECT_TRUE(near(screen_at(b, seen.placed, 50, 20), kBlue));

    // The texture itself: the rectangle green, every other pixel as the first frame left it.
    ASSERT_EQ(seen.texture_after_second.size(), kW * kH * 4);
    int wrong = 0;
    for (std::uint64_t y = 0; y < kH; ++y) {
        for (std::uint64_t x = 0; x < kW; ++x) {
            const std::uint8_t* p = seen.texture_after_second.data() + (y * kW + x) * 4;
            const bool in = x >= kChanged.x && x < kChanged.right() && y >= kChanged.y && y < kChanged.bottom();
            const Rgb want = in ? kGreen : (x < kW / 2 ? kRed : kBlue);
            if (!near(p, want, 0) || p[3] != 255 || near(p, kBlack, 0)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(RemotePictureWindow, ToolkitPathOnTheSoftwareRenderer) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    set_software_renderer_allowed_for_tests(false);
    const Seen seen = run_picture_window();
    ASSERT_TRUE(seen.failure.empty()) << seen.failure;
    // The direct path refuses Mesa's software renderer and gives way to the toolkit path.
    if (seen.software) {
        EXPECT_FALSE(seen.gpu_upload_after_first);
    }
    if (!seen.gpu_upload_after_first) {
        EXPECT_FALSE(seen.native);
    }
    check_pictures(seen);
}

TEST(RemotePictureWindow, DirectPathUnderTheTestOverride) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    set_software_renderer_allowed_for_tests(true);
    const Seen seen = run_picture_window();
    set_software_renderer_allowed_for_tests(false);
    ASSERT_TRUE(seen.failure.empty()) << seen.failure;
    EXPECT_TRUE(seen.gpu_upload_after_first);
    EXPECT_TRUE(seen.native);
    check_pictures(seen);
}

}  // namespace
}  // namespace qm
