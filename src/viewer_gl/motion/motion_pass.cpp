#include "viewer_gl/motion/motion_pass.h"

#include <SDL.h>

#include <cstdint>
#include <utility>

#include "viewer_gl/motion/gl_state.h"

namespace qm {

namespace {

// Vertex i of 0, 1, 2 at p = ((i * 2) & 2, i & 2): (0, 0), (2, 0), (0, 2); position 2p - 1.
constexpr const char* kFullscreenVertex = R"(#version 130
void main() {
    int i = gl_VertexID;
    vec2 p = vec2(float((i * 2) & 2), float(i & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// One fragment per 16 x 16 block. Cost of a displacement d: the mean weighted difference between
// the current picture at four points around the block centre and the previous picture at those
// points minus d. The block keeps zero motion unless it changed; then the best of nine
// displacements of -4, 0, +4 pixels wins, trusted only when clearly better than none.
constexpr const char* kEstimateFragment = R"(#version 130
uniform sampler2D current_image;
uniform sampler2D previous_image;
uniform vec2 image_size;
out vec4 frag_color;

float sample_cost(vec2 point, vec2 d) {
    vec2 p = clamp(point, vec2(5.0), image_size - 6.0);
    vec3 a = texture(current_image, p / image_size).rgb;
    vec3 b = texture(previous_image, (p - d) / image_size).rgb;
    return dot(abs(a - b), vec3(0.25, 0.5, 0.25));
}

float cost(vec2 c, vec2 d) {
    float sum = sample_cost(c + vec2(-4.0, -4.0), d) + sample_cost(c + vec2(4.0, -4.0), d) +
                sample_cost(c + vec2(-4.0, 4.0), d) + sample_cost(c + vec2(4.0, 4.0), d);
    return sum / 4.0;
}

void main() {
    vec2 c = (floor(gl_FragCoord.xy) + 0.5) * 16.0;
    float stationary = cost(c, vec2(0.0));
    float best = stationary;
    vec2 motion = vec2(0.0);
    if (stationary > 0.004) {
        for (int y = -1; y <= 1; ++y) {
            for (int x = -1; x <= 1; ++x) {
                vec2 d = vec2(float(x), float(y)) * 4.0;
                float k = cost(c, d);
                if (k < best) {
                    best = k;
                    motion = d;
                }
            }
        }
    }
    float confidence = (best < 0.04 && best * 2.0 < stationary) ? 1.0 : 0.0;
    frag_color = vec4(motion / 16.0 + 0.5, confidence, 1.0);
}
)";

// One fragment per output pixel: the current picture sampled half of its block's motion back,
// so the content moves on by half of its last motion; unconfident blocks stay in place.
constexpr const char* kPredictFragment = R"(#version 130
uniform sampler2D current_image;
uniform sampler2D motion_image;
uniform vec2 image_size;
out vec4 frag_color;

void main() {
    vec2 p = gl_FragCoord.xy;
    vec2 grid = ceil(image_size / 16.0);
    vec4 m = texture(motion_image, (floor(p / 16.0) + 0.5) / grid);
    vec2 delta = (m.rg - 0.5) * 16.0 * 0.5;
    vec2 q = clamp(p - delta * m.b, vec2(0.5), image_size - 0.5);
    frag_color = texture(current_image, q / image_size);
}
)";

GLuint compile_shader(const GlFunctions& f, GLenum kind, const char* source) {
    GLuint shader = f.CreateShader(kind);
    if (shader == 0) return 0;
    f.ShaderSource(shader, 1, &source, nullptr);
    f.CompileShader(shader);
    GLint ok = GL_FALSE;
    f.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        f.DeleteShader(shader);
        return 0;
    }
    return shader;
}

GLsizei grid_cells(std::uint64_t pixels) {
    return static_cast<GLsizei>((pixels + kMotionBlock - 1) / kMotionBlock);
}

void set_texture(const GlFunctions& f, GLuint texture, GLsizei w, GLsizei h, GLint filter) {
    f.BindTexture(GL_TEXTURE_2D, texture);
    f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    f.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
}

}  // namespace

bool motion_picture_size_ok(std::uint64_t width, std::uint64_t height) {
    return width >= kMotionMinSide && height >= kMotionMinSide &&
           width <= kMotionMaxPixels / height;
}

ImTextureID painter_texture_id(GLuint texture) {
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

GLuint link_fullscreen_program(const GlContext& gl, const char* fragment_source) {
    const GlFunctions& f = gl.fn;
    GLuint program = f.CreateProgram();
    if (program == 0) return 0;
    GLuint vertex = compile_shader(f, GL_VERTEX_SHADER, kFullscreenVertex);
    GLuint fragment = compile_shader(f, GL_FRAGMENT_SHADER, fragment_source);
    GLint linked = GL_FALSE;
    if (vertex != 0 && fragment != 0) {
        f.AttachShader(program, vertex);
        f.AttachShader(program, fragment);
        f.BindFragDataLocation(program, 0, "frag_color");
        f.LinkProgram(program);
        f.GetProgramiv(program, GL_LINK_STATUS, &linked);
    }
    // Deleting attached shaders only flags them; they go with the program.
    if (vertex != 0) f.DeleteShader(vertex);
    if (fragment != 0) f.DeleteShader(fragment);
    if (linked != GL_TRUE) {
        f.DeleteProgram(program);
        return 0;
    }
    return program;
}

std::optional<MotionPass> MotionPass::create(std::shared_ptr<const GlContext> gl) {
    if (!gl || !gpu_drawing_allowed(*gl)) return std::nullopt;
    const GlFunctions& f = gl->fn;
    MotionPass pass;
    pass.gl_ = gl;
    // From here on, a failure releases whatever the pass already holds.
    pass.estimate_program_ = link_fullscreen_program(*gl, kEstimateFragment);
    if (pass.estimate_program_ == 0) return std::nullopt;
    pass.predict_program_ = link_fullscreen_program(*gl, kPredictFragment);
    if (pass.predict_program_ == 0) {
        pass.release();
        return std::nullopt;
    }
    for (GLuint* texture :
         {&pass.previous_texture_, &pass.motion_texture_, &pass.output_texture_}) {
        f.GenTextures(1, texture);
        if (*texture == 0) {
            pass.release();
            return std::nullopt;
        }
    }
    f.GenFramebuffers(1, &pass.framebuffer_);
    f.GenVertexArrays(1, &pass.vertex_array_);
    if (pass.framebuffer_ == 0 || pass.vertex_array_ == 0) {
        pass.release();
        return std::nullopt;
    }
    if (gl->timer_queries_supported() && f.GetQueryObjectui64v != nullptr)
        f.GenQueries(1, &pass.timer_query_);  // 0 when that fails: the pass then never predicts
    pass.estimate_current_ = f.GetUniformLocation(pass.estimate_program_, "current_image");
    pass.estimate_previous_ = f.GetUniformLocation(pass.estimate_program_, "previous_image");
    pass.estimate_size_ = f.GetUniformLocation(pass.estimate_program_, "image_size");
    pass.predict_current_ = f.GetUniformLocation(pass.predict_program_, "current_image");
    pass.predict_motion_ = f.GetUniformLocation(pass.predict_program_, "motion_image");
    pass.predict_size_ = f.GetUniformLocation(pass.predict_program_, "image_size");
    pass.output_id_ = painter_texture_id(pass.output_texture_);
    return std::optional<MotionPass>(std::move(pass));
}

MotionPass::MotionPass(MotionPass&& other) noexcept {
    *this = std::move(other);
}

MotionPass& MotionPass::operator=(MotionPass&& other) noexcept {
    if (this == &other) return *this;
    if (gl_ && gl_->native == SDL_GL_GetCurrentContext()) release();
    gl_ = std::move(other.gl_);
    output_id_ = std::exchange(other.output_id_, nullptr);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    previous_texture_ = std::exchange(other.previous_texture_, 0);
    motion_texture_ = std::exchange(other.motion_texture_, 0);
    output_texture_ = std::exchange(other.output_texture_, 0);
    framebuffer_ = std::exchange(other.framebuffer_, 0);
    vertex_array_ = std::exchange(other.vertex_array_, 0);
    estimate_program_ = std::exchange(other.estimate_program_, 0);
    predict_program_ = std::exchange(other.predict_program_, 0);
    timer_query_ = std::exchange(other.timer_query_, 0);
    estimate_current_ = other.estimate_current_;
    estimate_previous_ = other.estimate_previous_;
    estimate_size_ = other.estimate_size_;
    predict_current_ = other.predict_current_;
    predict_motion_ = other.predict_motion_;
    predict_size_ = other.predict_size_;
    previous_valid_ = std::exchange(other.previous_valid_, false);
    budget_ = std::exchange(other.budget_, MotionBudget{});
    return *this;
}

MotionPass::~MotionPass() {
    if (gl_ && gl_->native == SDL_GL_GetCurrentContext()) release();
}

void MotionPass::release() {
    if (!gl_) return;
    const GlFunctions& f = gl_->fn;
    if (timer_query_ != 0) f.DeleteQueries(1, &timer_query_);
    // The output texture goes too: nothing else owns it, and the painter's id is only its name.
    for (GLuint* texture : {&previous_texture_, &motion_texture_, &output_texture_}) {
        if (*texture != 0) f.DeleteTextures(1, texture);
        *texture = 0;
    }
    if (estimate_program_ != 0) f.DeleteProgram(estimate_program_);
    if (predict_program_ != 0) f.DeleteProgram(predict_program_);
    if (framebuffer_ != 0) f.DeleteFramebuffers(1, &framebuffer_);
    if (vertex_array_ != 0) f.DeleteVertexArrays(1, &vertex_array_);
    timer_query_ = 0;
    estimate_program_ = 0;
    predict_program_ = 0;
    framebuffer_ = 0;
    vertex_array_ = 0;
    output_id_ = nullptr;
    width_ = 0;
    height_ = 0;
    previous_valid_ = false;
    budget_ = MotionBudget{};
    gl_.reset();
}

bool MotionPass::allocate(std::uint64_t width, std::uint64_t height) {
    const GlFunctions& f = gl_->fn;
    const auto w = static_cast<GLsizei>(width);
    const auto h = static_cast<GLsizei>(height);
    // With a pixel-unpack buffer bound, a null pointer would mean "from that buffer".
    GLint unpack_buffer = 0;
    f.GetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer);
    if (unpack_buffer != 0) f.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    f.ActiveTexture(GL_TEXTURE0);
    set_texture(f, previous_texture_, w, h, GL_LINEAR);
    set_texture(f, motion_texture_, grid_cells(width), grid_cells(height), GL_NEAREST);
    set_texture(f, output_texture_, w, h, GL_LINEAR);
    if (unpack_buffer != 0)
        f.BindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack_buffer));
    if (f.GetError() != GL_NO_ERROR) {
        // Sized again on the next copy.
        width_ = 0;
        height_ = 0;
        return false;
    }
    width_ = width;
    height_ = height;
    return true;
}

bool MotionPass::copy_previous(GLuint picture_texture, std::uint64_t width, std::uint64_t height) {
    previous_valid_ = false;
    if (!gl_ || !motion_picture_size_ok(width, height)) return false;
    const GlFunctions& f = gl_->fn;
    drain_gl_errors(f);
    const GlStateSnapshot saved = GlStateSnapshot::save(f);
    bool ok = width == width_ && height == height_;
    if (!ok) ok = allocate(width, height);
    if (ok) {
        f.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
        f.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                               picture_texture, 0);
        ok = f.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        if (ok) {
            f.ActiveTexture(GL_TEXTURE0);
            f.BindTexture(GL_TEXTURE_2D, previous_texture_);
            f.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, static_cast<GLsizei>(width),
                                static_cast<GLsizei>(height));
            ok = f.GetError() == GL_NO_ERROR;
        }
    }
    saved.restore(f);
    previous_valid_ = ok;
    return ok;
}

std::optional<ImTextureID> MotionPass::run(GLuint picture_texture, MotionClock::time_point now) {
    if (!gl_ || !previous_valid_) return std::nullopt;
    if (timer_query_ == 0) return std::nullopt;  // never predicts without measuring itself
    const GlFunctions& f = gl_->fn;
    const bool admitted = budget_.admit(now, [&]() -> MotionBudget::QueryRead {
        drain_gl_errors(f);
        GLint available = GL_FALSE;
        f.GetQueryObjectiv(timer_query_, GL_QUERY_RESULT_AVAILABLE, &available);
        // A query that never began (its begin failed) has no result ever: take it as measured
        // rather than wait on it for good.
        if (f.GetError() != GL_NO_ERROR) return 0;
        if (available != GL_TRUE) return std::nullopt;
        GLuint64 elapsed = 0;
        f.GetQueryObjectui64v(timer_query_, GL_QUERY_RESULT, &elapsed);
        return static_cast<std::uint64_t>(elapsed);
    });
    if (!admitted) return std::nullopt;

    drain_gl_errors(f);
    const GlStateSnapshot saved = GlStateSnapshot::save(f);
    f.BeginQuery(GL_TIME_ELAPSED, timer_query_);
    f.Disable(GL_BLEND);
    f.Disable(GL_SCISSOR_TEST);
    f.Disable(GL_DEPTH_TEST);
    f.Disable(GL_STENCIL_TEST);
    f.Disable(GL_CULL_FACE);
    f.Disable(GL_FRAMEBUFFER_SRGB);
    f.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f.BindVertexArray(vertex_array_);
    f.BindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer_);
    const auto w = static_cast<float>(width_);
    const auto h = static_cast<float>(height_);
    int draws = 0;

    // Estimation: one motion texel per block.
    f.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           motion_texture_, 0);
    if (f.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        f.Viewport(0, 0, grid_cells(width_), grid_cells(height_));
        f.UseProgram(estimate_program_);
        f.ActiveTexture(GL_TEXTURE0);
        f.BindTexture(GL_TEXTURE_2D, picture_texture);
        f.ActiveTexture(GL_TEXTURE1);
        f.BindTexture(GL_TEXTURE_2D, previous_texture_);
        f.Uniform1i(estimate_current_, 0);
        f.Uniform1i(estimate_previous_, 1);
        f.Uniform2f(estimate_size_, w, h);
        f.DrawArrays(GL_TRIANGLES, 0, 3);
        ++draws;
    }
    // Prediction: the whole picture, each pixel shifted by half its block's motion.
    f.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           output_texture_, 0);
    if (f.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        f.Viewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
        f.UseProgram(predict_program_);
        f.ActiveTexture(GL_TEXTURE0);
        f.BindTexture(GL_TEXTURE_2D, picture_texture);
        f.ActiveTexture(GL_TEXTURE1);
        f.BindTexture(GL_TEXTURE_2D, motion_texture_);
        f.Uniform1i(predict_current_, 0);
        f.Uniform1i(predict_motion_, 1);
        f.Uniform2f(predict_size_, w, h);
        f.DrawArrays(GL_TRIANGLES, 0, 3);
        ++draws;
    }

    f.EndQuery(GL_TIME_ELAPSED);
    budget_.query_pending = true;
    const bool clean = f.GetError() == GL_NO_ERROR;
    saved.restore(f);
    if (draws == 2 && clean) return output_id_;
    return std::nullopt;
}

std::optional<ImTextureID> run_motion_pass(MotionPass* pass, bool motion_active,
                                           GLuint picture_texture, MotionClock::time_point now) {
    if (!motion_active || pass == nullptr) return std::nullopt;
    return pass->run(picture_texture, now);
}

}  // namespace qm
