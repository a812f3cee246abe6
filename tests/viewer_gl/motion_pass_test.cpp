// The motion pass on a real OpenGL context: Mesa's software renderer under the test's own X
// server, let through by the test-only renderer switch. Pictures are uploaded as the remote
// drawing uploads them (RGBA8 texture from three-byte pixels) and the prediction is read back.

#include <gtest/gtest.h>

#include <SDL.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_home.h"
#include "viewer_gl/motion/gl_context.h"
#include "viewer_gl/motion/motion_pass.h"

// SDL's video start-up opens a D-Bus connection; libdbus keeps a buffer of it past exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace qm {
namespace {

using namespace std::chrono_literals;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// A picture of one colour with a filled rectangle [x0, x1) x [y0, y1) of another.
std::vector<std::uint8_t> picture(int w, int h, int x0, int x1, int y0, int y1) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 3));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
            const std::size_t i = static_cast<std::size_t>((y * w + x) * 3);
            px[i] = inside ? 250 : 10;
            px[i + 1] = inside ? 240 : 20;
            px[i + 2] = inside ? 230 : 30;
        }
    }
    return px;
}

// The state a pass must leave as it found it, read here independently of the pass's own
// snapshot code, plus a few neighbours that it has no business touching.
struct ObservedState {
    std::array<GLboolean, 4> mask{};
    std::array<GLint, 4> viewport{};
    std::array<GLint, 3> textures{};  // units 0, 1, 2
    GLint active = 0, read_fb = 0, draw_fb = 0, program = 0, vao = 0, unpack_alignment = 0;
    std::array<GLboolean, 6> enabled{};
    bool operator==(const ObservedState&) const = default;
};

// One hidden window with an OpenGL 3.0 context for the whole test program, made on first use
// and never torn down: unloading the driver at exit would turn its caches into leak reports.
struct GlHarness {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    std::shared_ptr<const GlContext> gl;
    std::string error;
};

GlHarness& gl_harness() {
    // Mesa writes a shader cache under the cache folder: a folder of the test's own.
    static test::TempFolder home;
    static GlHarness* harness = [] {
        auto* h = new GlHarness;
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            h->error = SDL_GetError();
            return h;
        }
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
        h->window = SDL_CreateWindow("motion", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (h->window) h->context = SDL_GL_CreateContext(h->window);
        if (!h->context || SDL_GL_MakeCurrent(h->window, h->context) != 0) {
            h->error = SDL_GetError();
            return h;
        }
        auto gl = load_current_gl_context();
        if (gl)
            h->gl = *gl;
        else
            h->error = gl.error().text;
        return h;
    }();
    return *harness;
}

class MotionPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY unset)";
        GlHarness& h = gl_harness();
        ASSERT_TRUE(h.gl) << h.error;
        gl_ = h.gl;
        set_software_renderer_allowed_for_tests(true);
    }

    void TearDown() override {
        set_software_renderer_allowed_for_tests(false);
        if (gl_) {
            for (GLuint t : textures_) gl_->fn.DeleteTextures(1, &t);
        }
    }

    const GlFunctions& f() const { return gl_->fn; }

    // A picture texture as the remote drawing makes it.
    GLuint upload(const std::vector<std::uint8_t>& px, int w, int h, GLuint texture = 0) {
        if (texture == 0) {
            f().GenTextures(1, &texture);
            textures_.push_back(texture);
        }
        GLint old = 0;
        f().GetIntegerv(GL_TEXTURE_BINDING_2D, &old);
        f().BindTexture(GL_TEXTURE_2D, texture);
        f().TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f().TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f().TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f().TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        f().PixelStorei(GL_UNPACK_ALIGNMENT, 1);
        f().TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGB, GL_UNSIGNED_BYTE, px.data());
        f().PixelStorei(GL_UNPACK_ALIGNMENT, 4);
        f().BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(old));
        EXPECT_EQ(f().GetError(), static_cast<GLenum>(GL_NO_ERROR));
        return texture;
    }

    // The texture's pixels as RGB, rows in upload order.
    std::vector<Rgb> read_back(GLuint texture, int w, int h) {
        GLuint fb = 0;
        f().GenFramebuffers(1, &fb);
        f().BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
        f().FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture,
                                 0);
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w * h * 4));
        f().PixelStorei(GL_PACK_ALIGNMENT, 1);
        f().ReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        f().BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        f().DeleteFramebuffers(1, &fb);
        std::vector<Rgb> out(static_cast<std::size_t>(w * h));
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = {rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]};
        return out;
    }

    ObservedState observe() {
        ObservedState s;
        f().GetBooleanv(GL_COLOR_WRITEMASK, s.mask.data());
        f().GetIntegerv(GL_VIEWPORT, s.viewport.data());
        f().GetIntegerv(GL_ACTIVE_TEXTURE, &s.active);
        for (int unit = 0; unit < 3; ++unit) {
            f().ActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
            f().GetIntegerv(GL_TEXTURE_BINDING_2D, &s.textures[static_cast<std::size_t>(unit)]);
        }
        f().ActiveTexture(static_cast<GLenum>(s.active));
        f().GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &s.read_fb);
        f().GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s.draw_fb);
        f().GetIntegerv(GL_CURRENT_PROGRAM, &s.program);
        f().GetIntegerv(GL_VERTEX_ARRAY_BINDING, &s.vao);
        f().GetIntegerv(GL_UNPACK_ALIGNMENT, &s.unpack_alignment);
        const GLenum caps[] = {GL_BLEND,        GL_SCISSOR_TEST, GL_DEPTH_TEST,
                               GL_STENCIL_TEST, GL_CULL_FACE,    GL_FRAMEBUFFER_SRGB};
        for (std::size_t i = 0; i < 6; ++i) s.enabled[i] = f().IsEnabled(caps[i]);
        return s;
    }

    // Shows `first`, then `second` in the picture texture, as the drawing does, and runs one
    // prediction.
    std::optional<ImTextureID> predict(MotionPass& pass, const std::vector<std::uint8_t>& first,
                                       const std::vector<std::uint8_t>& second, int w, int h) {
        GLuint picture = upload(first, w, h);
        pass.copy_previous(picture, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
        upload(second, w, h, picture);
        picture_ = picture;
        return run_motion_pass(&pass, true, picture, MotionClock::now());
    }

    std::shared_ptr<const GlContext> gl_;
    std::vector<GLuint> textures_;
    GLuint picture_ = 0;
};

constexpr int kW = 128;
constexpr int kH = 128;

// Columns of row y that are bright (the square), as [first, last].
std::pair<int, int> bright_span(const std::vector<Rgb>& px, int w, int y) {
    int first = -1, last = -1;
    for (int x = 0; x < w; ++x) {
        if (px[static_cast<std::size_t>(y * w + x)].r > 128) {
            if (first < 0) first = x;
            last = x;
        }
    }
    return {first, last};
}

TEST_F(MotionPassTest, SquareMovedFourPixelsIsPredictedTwoFurther) {
    auto pass = MotionPass::create(gl_);
    ASSERT_TRUE(pass.has_value());
    ASSERT_TRUE(pass->has_timer_query());
    // The square's columns: 40..63 in the first frame, 44..67 in the second.
    auto out =
        predict(*pass, picture(kW, kH, 40, 64, 24, 88), picture(kW, kH, 44, 68, 24, 88), kW, kH);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, pass->output_id());
    EXPECT_EQ(*out, painter_texture_id(pass->output_texture()));
    const auto px = read_back(pass->output_texture(), kW, kH);
    for (int y : {40, 56, 72}) {
        auto [first, last] = bright_span(px, kW, y);
        EXPECT_NEAR(first, 46, 1) << "row " << y;
        EXPECT_NEAR(last, 69, 1) << "row " << y;
    }
    // The real frame in the picture texture is untouched.
    auto real = read_back(picture_, kW, kH);
    EXPECT_EQ(bright_span(real, kW, 56), (std::pair<int, int>{44, 67}));
    pass->release();
}

TEST_F(MotionPassTest, StillPictureIsUnchanged) {
    auto pass = MotionPass::create(gl_);
    ASSERT_TRUE(pass.has_value());
    const auto still = picture(kW, kH, 40, 64, 24, 88);
    auto out = predict(*pass, still, still, kW, kH);
    ASSERT_TRUE(out.has_value());
    const auto px = read_back(pass->output_texture(), kW, kH);
    for (std::size_t i = 0; i < px.size(); ++i) {
        ASSERT_EQ(px[i].r, still[i * 3]) << "pixel " << i;
        ASSERT_EQ(px[i].g, still[i * 3 + 1]) << "pixel " << i;
        ASSERT_EQ(px[i].b, still[i * 3 + 2]) << "pixel " << i;
    }
    pass->release();
}

TEST_F(MotionPassTest, NeverPredictsWithoutUsablePreviousOrTimerQuery) {
    struct Case {
        const char* name;
        int w, h;
        bool timer_query;
        bool previous_valid;
    };
    const Case cases[] = {
        {"23 pixels wide", 23, 64, true, false},
        {"23 pixels high", 64, 23, true, false},
        {"no timer query", 64, 64, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<const GlContext> gl = gl_;
        if (!c.timer_query) {
            // A 3.0 context without the extension: no time-elapsed queries.
            auto old = std::make_shared<GlContext>(*gl_);
            old->major = 3;
            old->minor = 0;
            std::erase(old->extensions, "GL_ARB_timer_query");
            gl = old;
        }
        auto pass = MotionPass::create(gl);
        ASSERT_TRUE(pass.has_value());
        EXPECT_EQ(pass->has_timer_query(), c.timer_query);
        auto moving = predict(*pass, picture(c.w, c.h, 4, 12, 4, 12),
                              picture(c.w, c.h, 8, 16, 4, 12), c.w, c.h);
        EXPECT_FALSE(moving.has_value());
        EXPECT_EQ(pass->previous_valid(), c.previous_valid);
        pass->release();
    }
    // Without a previous picture, or with the pass not active for the frame, nothing either.
    auto pass = MotionPass::create(gl_);
    ASSERT_TRUE(pass.has_value());
    GLuint picture_texture = upload(picture(64, 64, 4, 12, 4, 12), 64, 64);
    EXPECT_FALSE(run_motion_pass(&*pass, true, picture_texture, MotionClock::now()));
    ASSERT_TRUE(pass->copy_previous(picture_texture, 64, 64));
    EXPECT_FALSE(run_motion_pass(&*pass, false, picture_texture, MotionClock::now()));
    EXPECT_FALSE(run_motion_pass(nullptr, true, picture_texture, MotionClock::now()));
    pass->release();
}

TEST_F(MotionPassTest, GlStateIsTheSameBeforeAndAfter) {
    auto pass = MotionPass::create(gl_);
    ASSERT_TRUE(pass.has_value());
    GLuint first = upload(picture(kW, kH, 40, 64, 24, 88), kW, kH);
    GLuint other = upload(picture(32, 32, 0, 8, 0, 8), 32, 32);
    GLuint third = upload(picture(32, 32, 0, 8, 0, 8), 32, 32);
    // A state far from the defaults, as a painter in the middle of its frame might leave it.
    GLuint fb = 0, vao = 0;
    f().GenFramebuffers(1, &fb);
    f().GenVertexArrays(1, &vao);
    f().BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    f().BindVertexArray(vao);
    f().ActiveTexture(GL_TEXTURE0);
    f().BindTexture(GL_TEXTURE_2D, other);
    f().ActiveTexture(GL_TEXTURE1);
    f().BindTexture(GL_TEXTURE_2D, third);
    f().ActiveTexture(GL_TEXTURE2);
    f().BindTexture(GL_TEXTURE_2D, other);
    f().Viewport(3, 5, 17, 19);
    f().ColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    for (GLenum cap : {GL_BLEND, GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE,
                       GL_FRAMEBUFFER_SRGB})
        f().Enable(cap);
    ASSERT_EQ(f().GetError(), static_cast<GLenum>(GL_NO_ERROR));
    const ObservedState before = observe();

    // First copy allocates, the second of another size allocates anew, then one run.
    ASSERT_TRUE(pass->copy_previous(other, 32, 32));
    EXPECT_EQ(observe(), before);
    ASSERT_TRUE(pass->copy_previous(first, kW, kH));
    EXPECT_EQ(pass->width(), static_cast<std::uint64_t>(kW));
    EXPECT_EQ(observe(), before);
    upload(picture(kW, kH, 44, 68, 24, 88), kW, kH, first);
    ASSERT_EQ(observe(), before);
    EXPECT_TRUE(pass->run(first, MotionClock::now()).has_value());
    EXPECT_EQ(observe(), before);
    EXPECT_EQ(f().GetError(), static_cast<GLenum>(GL_NO_ERROR));

    for (GLenum cap : {GL_BLEND, GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE,
                       GL_FRAMEBUFFER_SRGB})
        f().Disable(cap);
    f().BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    f().BindVertexArray(0);
    f().DeleteFramebuffers(1, &fb);
    f().DeleteVertexArrays(1, &vao);
    pass->release();
}

TEST_F(MotionPassTest, NextRunReadsTheTimeOfTheLastOne) {
    auto pass = MotionPass::create(gl_);
    ASSERT_TRUE(pass.has_value());
    ASSERT_TRUE(
        predict(*pass, picture(kW, kH, 40, 64, 24, 88), picture(kW, kH, 44, 68, 24, 88), kW, kH));
    EXPECT_TRUE(pass->budget().query_pending);
    // With the work finished the result is there, so the next run either predicts again or,
    // when the first one took over 4 ms (the software renderer compiles its shaders on the first
    // draw), stands aside for exactly 2 s.
    f().Finish();
    const auto t1 = MotionClock::now();
    if (pass->run(picture_, t1)) {
        EXPECT_FALSE(pass->budget().suspended_until.has_value());
    } else {
        ASSERT_EQ(pass->budget().suspended_until, t1 + 2s);
        EXPECT_FALSE(pass->budget().query_pending);
        EXPECT_FALSE(pass->run(picture_, t1 + 1999ms));
        EXPECT_TRUE(pass->run(picture_, t1 + 2s));
    }
    pass->release();
}

TEST_F(MotionPassTest, SoftwareRendererIsRefusedWithoutTheTestSwitch) {
    ASSERT_TRUE(is_software_renderer(gl_->renderer)) << gl_->renderer;
    set_software_renderer_allowed_for_tests(false);
    EXPECT_FALSE(MotionPass::create(gl_).has_value());
    EXPECT_FALSE(gpu_drawing_allowed(*gl_));
    set_software_renderer_allowed_for_tests(true);
    EXPECT_TRUE(gpu_drawing_allowed(*gl_));
}

TEST_F(MotionPassTest, ReleaseDeletesEveryTextureIncludingTheOutput) {
    auto pass = MotionPass::create(gl_);
    ASSERT_TRUE(pass.has_value());
    GLuint picture_texture = upload(picture(64, 64, 4, 12, 4, 12), 64, 64);
    ASSERT_TRUE(pass->copy_previous(picture_texture, 64, 64));
    const GLuint output = pass->output_texture();
    ASSERT_EQ(f().IsTexture(output), GL_TRUE);
    pass->release();
    EXPECT_EQ(f().IsTexture(output), GL_FALSE);
    EXPECT_EQ(pass->output_id(), nullptr);
    EXPECT_FALSE(pass->previous_valid());
    pass->release();  // twice is harmless
    EXPECT_EQ(f().GetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qm
