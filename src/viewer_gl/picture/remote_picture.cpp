#include "viewer_gl/picture/remote_picture.h"

#include <SDL.h>
#include <immintrin.h>

#include <utility>

#include "screen/screen_frame.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPredictionLateLimit{17};
constexpr std::chrono::milliseconds kPredictionShortest{28};
constexpr std::chrono::milliseconds kPredictionLongest{60};

// The unpack state and texture binding an upload changes, put back afterwards.
struct UnpackState {
    GLint binding = 0;
    GLint alignment = 4;
    GLint row_length = 0;

    static UnpackState save(const GlFunctions& f) {
        UnpackState s;
        f.GetIntegerv(GL_TEXTURE_BINDING_2D, &s.binding);
        f.GetIntegerv(GL_UNPACK_ALIGNMENT, &s.alignment);
        f.GetIntegerv(GL_UNPACK_ROW_LENGTH, &s.row_length);
        return s;
    }
    void restore(const GlFunctions& f) const {
        f.PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        f.PixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
        f.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(binding));
    }
};

void set_linear_clamp(const GlFunctions& f) {
    f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

bool same_size(const PublishedFrame& a, const PublishedFrame& b) {
    return a.width() == b.width() && a.height() == b.height();
}

bool covers_whole(const ScreenRect& r, std::uint64_t w, std::uint64_t h) {
    return r.x == 0 && r.y == 0 && r.width == w && r.height == h;
}

bool inside(const ScreenRect& r, std::uint64_t w, std::uint64_t h) {
    return r.x <= w && r.y <= h && r.width <= w - r.x && r.height <= h - r.y;
}

// Four pixels per shuffle: 16 bytes are read for 12 used, so the loop stops while at least six
// pixels are left and the reads stay inside the run.
__attribute__((target("ssse3"))) std::size_t pack_rgb_run_ssse3(const std::uint8_t* from, std::uint8_t* to,
                                                               std::size_t pixels) {
    const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    std::size_t i = 0;
    for (; i + 6 <= pixels; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i * 4), _mm_or_si128(_mm_shuffle_epi8(v, order), alpha));
    }
    return i;
}

}  // namespace

void pack_rgb_run(ByteView bytes, std::vector<std::uint8_t>& out) {
    const std::size_t pixels = bytes.size() / 3;
    const std::size_t start = out.size();
    out.resize(start + pixels * 4);
    std::uint8_t* to = out.data() + start;
    const std::uint8_t* from = bytes.data();
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    std::size_t done = ssse3 ? pack_rgb_run_ssse3(from, to, pixels) : 0;
    to += done * 4;
    from += done * 3;
    for (std::size_t i = done; i < pixels; ++i, to += 4, from += 3) {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
        to[3] = 255;
    }
}

std::vector<std::uint8_t> pack_rgb_rows(ByteView pixels, std::uint64_t stride_width, std::uint64_t x,
                                        std::uint64_t y, std::uint64_t w, std::uint64_t h) {
    std::vector<std::uint8_t> out;
    if (stride_width == 0 || w == 0 || h == 0) return out;
    const std::uint64_t row_bytes = stride_width * 3;
    const std::uint64_t rows_present = pixels.size() / row_bytes;
    if (y >= rows_present) return out;
    const std::uint64_t rows = std::min(h, rows_present - y);
    out.reserve(static_cast<std::size_t>(rows * w * 4));
    if (x == 0 && w == stride_width) {
        pack_rgb_run(pixels.subspan(static_cast<std::size_t>(y * row_bytes), static_cast<std::size_t>(rows * row_bytes)),
                     out);
        return out;
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t offset = (y + r) * row_bytes + x * 3;
        pack_rgb_run(pixels.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(w * 3)), out);
    }
    return out;
}

bool is_direct_successor(const PublishedFrame* previous, const PublishedFrame& next) {
    return previous != nullptr && next.token && previous->token && next.token == previous->token &&
           previous->sequence != 0 && next.base == previous->sequence && previous->changed.has_value() &&
           same_size(*previous, next) && next.changed.has_value();
}

std::shared_ptr<const PublishedFrame> keep_if_same_frame(std::shared_ptr<const PublishedFrame> previous,
                                                         const PublishedFrame& next) {
    if (previous && same_size(*previous, next)) return previous;
    return nullptr;
}

bool upload_rect_fits(const ScreenRect& rect, std::uint64_t width, std::uint64_t height, std::size_t pixel_bytes) {
    if (rect.empty() || !inside(rect, width, height)) return false;
    const std::uint64_t offset = (rect.y * width + rect.x) * 3;
    const std::uint64_t length = ((rect.height - 1) * width + rect.width) * 3;
    return offset <= pixel_bytes && length <= pixel_bytes - offset;
}

ToolkitUpload choose_toolkit_upload(const PublishedFrame* current, const PublishedFrame& next,
                                    bool prediction_shown, bool texture_same_size) {
    const std::uint64_t w = next.width();
    const std::uint64_t h = next.height();
    if (prediction_shown || !next.changed || !texture_same_size || current == nullptr || !same_size(*current, next)) {
        return {};
    }
    std::optional<ScreenRect> rect;
    if (is_direct_successor(current, next)) {
        rect = *next.changed;
        if (rect->empty()) rect.reset();
    } else {
        rect = find_changed_rect(w, h, next.image.pixels, current->image.pixels);
    }
    if (!rect) return {ToolkitUpload::Kind::Nothing, {}};
    if (covers_whole(*rect, w, h) || !inside(*rect, w, h)) return {};
    return {ToolkitUpload::Kind::Partial, *rect};
}

std::optional<Clock::time_point> prediction_due(Clock::time_point arrival, std::optional<std::chrono::nanoseconds> interval) {
    if (!interval || *interval < kPredictionShortest || *interval > kPredictionLongest) return std::nullopt;
    return arrival + std::chrono::nanoseconds(interval->count() / 2);
}

// ---- PictureTexture ----

std::optional<PictureTexture> PictureTexture::create(std::shared_ptr<const GlContext> gl) {
    if (!gl) return std::nullopt;
    const GlFunctions& f = gl->fn;
    drain_gl_errors(f);
    GLint binding = 0;
    f.GetIntegerv(GL_TEXTURE_BINDING_2D, &binding);
    GLuint name = 0;
    f.GenTextures(1, &name);
    if (name == 0) return std::nullopt;
    f.BindTexture(GL_TEXTURE_2D, name);
    set_linear_clamp(f);
    f.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(binding));
    if (f.GetError() != GL_NO_ERROR) {
        f.DeleteTextures(1, &name);
        return std::nullopt;
    }
    PictureTexture t;
    t.gl_ = std::move(gl);
    t.name_ = name;
    return std::optional<PictureTexture>(std::move(t));
}

PictureTexture::PictureTexture(PictureTexture&& other) noexcept
    : gl_(std::move(other.gl_)),
      name_(std::exchange(other.name_, 0)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

PictureTexture& PictureTexture::operator=(PictureTexture&& other) noexcept {
    if (this != &other) {
        if (gl_ && name_ != 0 && gl_->native == SDL_GL_GetCurrentContext()) gl_->fn.DeleteTextures(1, &name_);
        gl_ = std::move(other.gl_);
        name_ = std::exchange(other.name_, 0);
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
    }
    return *this;
}

PictureTexture::~PictureTexture() {
    // Without its context current the texture goes with the context.
    if (gl_ && name_ != 0 && gl_->native == SDL_GL_GetCurrentContext()) gl_->fn.DeleteTextures(1, &name_);
    name_ = 0;
}

bool PictureTexture::upload_rgb(const ScreenImage& image, const ScreenRect& rect) {
    const std::uint64_t w = image.width;
    const std::uint64_t h = image.height;
    if (!upload_rect_fits(rect, w, h, image.pixels.size()) || w > 0x7fffffff || h > 0x7fffffff) return false;
    const GlFunctions& f = gl_->fn;
    drain_gl_errors(f);
    const UnpackState saved = UnpackState::save(f);
    f.BindTexture(GL_TEXTURE_2D, name_);
    f.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    f.PixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(w));
    const std::uint8_t* from = image.pixels.data() + (rect.y * w + rect.x) * 3;
    if (width_ == w && height_ == h) {
        f.TexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(rect.x), static_cast<GLint>(rect.y),
                        static_cast<GLsizei>(rect.width), static_cast<GLsizei>(rect.height), GL_RGB, GL_UNSIGNED_BYTE,
                        from);
    } else {
        set_linear_clamp(f);
        f.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(rect.width), static_cast<GLsizei>(rect.height), 0,
                     GL_RGB, GL_UNSIGNED_BYTE, from);
    }
    const bool ok = f.GetError() == GL_NO_ERROR;
    saved.restore(f);
    width_ = ok ? w : 0;
    height_ = ok ? h : 0;
    return ok;
}

bool PictureTexture::replace_rgba(std::uint64_t width, std::uint64_t height, ByteView rgba) {
    if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff || rgba.size() / 4 / width < height) {
        return false;
    }
    const GlFunctions& f = gl_->fn;
    drain_gl_errors(f);
    const UnpackState saved = UnpackState::save(f);
    f.BindTexture(GL_TEXTURE_2D, name_);
    f.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    set_linear_clamp(f);
    f.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba.data());
    const bool ok = f.GetError() == GL_NO_ERROR;
    saved.restore(f);
    width_ = ok ? width : 0;
    height_ = ok ? height : 0;
    return ok;
}

bool PictureTexture::update_rgba(const ScreenRect& rect, ByteView rgba) {
    if (rect.empty() || !inside(rect, width_, height_) || rgba.size() / 4 / rect.width < rect.height) return false;
    const GlFunctions& f = gl_->fn;
    drain_gl_errors(f);
    const UnpackState saved = UnpackState::save(f);
    f.BindTexture(GL_TEXTURE_2D, name_);
    f.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    f.TexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(rect.x), static_cast<GLint>(rect.y),
                    static_cast<GLsizei>(rect.width), static_cast<GLsizei>(rect.height), GL_RGBA, GL_UNSIGNED_BYTE,
                    rgba.data());
    const bool ok = f.GetError() == GL_NO_ERROR;
    saved.restore(f);
    return ok;
}

Result<std::vector<std::uint8_t>> read_texture_rgba(const GlContext& gl, GLuint texture, std::uint64_t width,
                                                    std::uint64_t height) {
    const GlFunctions& f = gl.fn;
    drain_gl_errors(f);
    GLint read_fb = 0;
    f.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
    GLuint fb = 0;
    f.GenFramebuffers(1, &fb);
    f.BindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    f.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width * height * 4));
    const bool complete = f.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) {
        f.ReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                     out.data());
    }
    f.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb));
    f.DeleteFramebuffers(1, &fb);
    if (!complete) return fail(ErrorKind::Other, "the texture cannot be read through a framebuffer");
    if (f.GetError() != GL_NO_ERROR) return fail(ErrorKind::Other, "reading the texture failed");
    return out;
}

// ---- RemotePictureDrawer ----

const GlContext* RemotePictureDrawer::gl() {
    if (gl_ && gl_->native == SDL_GL_GetCurrentContext()) return gl_.get();
    if (!gl_tried_ || (gl_ && gl_->native != SDL_GL_GetCurrentContext())) {
        gl_tried_ = true;
        if (auto loaded = load_current_gl_context()) gl_ = std::move(*loaded);
    }
    return gl_ && gl_->native == SDL_GL_GetCurrentContext() ? gl_.get() : nullptr;
}

void RemotePictureDrawer::present_prediction(const PictureFacts& facts, const PublishedFrame* current,
                                             std::optional<PictureShown>& picture) {
    if (!facts.turbo_active || !facts.viewer_connected || facts.input_recent) {
        predicted_due_at_.reset();
        last_frame_at_.reset();
        return;
    }
    if (!predicted_due_at_ || facts.now < *predicted_due_at_) return;
    const Clock::time_point due = *std::exchange(predicted_due_at_, std::nullopt);
    if (facts.now - due >= kPredictionLateLimit || !gpu_ || !gpu_->motion || gl() == nullptr) return;
    const std::optional<ImTextureID> out = gpu_->motion->run(gpu_->texture.name(), facts.now);
    if (out && current != nullptr) {
        picture = PictureShown{*out, current->width(), current->height(), true};
        predicted_shown_ = true;
    }
}

std::optional<std::chrono::nanoseconds> RemotePictureDrawer::take_frame(const PictureFacts& facts,
                                                                        std::shared_ptr<const PublishedFrame> frame,
                                                                        std::shared_ptr<const PublishedFrame>& current,
                                                                        std::optional<PictureShown>& picture) {
    if (!frame) return std::nullopt;
    const Clock::time_point now = facts.now;
    std::optional<std::chrono::nanoseconds> interval;
    if (last_frame_at_ && now - *last_frame_at_ < std::chrono::seconds(1)) interval = now - *last_frame_at_;
    last_frame_at_ = now;
    predicted_due_at_.reset();
    const bool prediction_was_shown = std::exchange(predicted_shown_, false);
    std::shared_ptr<const PublishedFrame> previous = current;

    if (gpu_upload_ && !try_gpu_path(facts, *frame, previous.get(), prediction_was_shown, picture)) {
        gpu_upload_ = false;
    }
    if (!gpu_upload_) toolkit_path(*frame, previous.get(), prediction_was_shown, picture);
    current = frame;

    if (!facts.turbo_active || !facts.viewer_connected || facts.input_recent || !gpu_upload_) return std::nullopt;
    if (!keep_if_same_frame(std::move(previous), *frame)) return std::nullopt;
    const std::optional<Clock::time_point> due = prediction_due(now, interval);
    if (!due) return std::nullopt;
    predicted_due_at_ = due;
    return *due - now;
}

bool RemotePictureDrawer::try_gpu_path(const PictureFacts& facts, const PublishedFrame& frame,
                                       const PublishedFrame* current, bool prediction_was_shown,
                                       std::optional<PictureShown>& picture) {
    if (gl() == nullptr) return false;
    if (!gpu_tried_) {
        gpu_tried_ = true;
        if (!gl_->embedded && gl_->major >= 3 && gpu_drawing_allowed(*gl_)) {
            if (auto texture = PictureTexture::create(gl_)) gpu_ = GpuPicture{std::move(*texture), std::nullopt, false};
        }
    }
    if (!gpu_) return false;
    const std::uint64_t w = frame.width();
    const std::uint64_t h = frame.height();
    PictureTexture& texture = gpu_->texture;

    if (facts.turbo_active) {
        gpu_->motion_active = true;
        if (!gpu_->motion) gpu_->motion = MotionPass::create(gl_);
    } else {
        gpu_->motion_active = false;
        if (gpu_->motion) gpu_->motion->clear_previous();
    }
    if (gpu_->motion_active && gpu_->motion) {
        // The picture on the texture becomes the pass's previous one before it is replaced.
        gpu_->motion->clear_previous();
        if (texture.width() == w && texture.height() == h && motion_picture_size_ok(w, h)) {
            (void)gpu_->motion->copy_previous(texture.name(), w, h);
        }
    }

    const bool same = texture.width() == w && texture.height() == h;
    ScreenRect rect{0, 0, w, h};
    if (picture && picture->native && picture->texture == texture.id() && !prediction_was_shown && same &&
        is_direct_successor(current, frame)) {
        rect = *frame.changed;
    }
    if (!texture.upload_rgb(frame.image, rect)) return false;
    picture = PictureShown{texture.id(), w, h, true};
    toolkit_.reset();
    return true;
}

void RemotePictureDrawer::toolkit_path(const PublishedFrame& frame, const PublishedFrame* current,
                                       bool prediction_was_shown, std::optional<PictureShown>& picture) {
    const std::uint64_t w = frame.width();
    const std::uint64_t h = frame.height();
    const bool on_screen = picture && !picture->native && toolkit_ && picture->texture == toolkit_->id();
    const bool same = on_screen && toolkit_->width() == w && toolkit_->height() == h;
    const ToolkitUpload choice = choose_toolkit_upload(current, frame, prediction_was_shown, same);
    if (choice.kind == ToolkitUpload::Kind::Nothing) return;
    if (!toolkit_) {
        if (gl() == nullptr) return;
        toolkit_ = PictureTexture::create(gl_);
        if (!toolkit_) return;
    } else if (gl() == nullptr) {
        return;
    }
    bool ok = false;
    if (choice.kind == ToolkitUpload::Kind::Partial) {
        const std::vector<std::uint8_t> rgba =
            pack_rgb_rows(frame.image.pixels, w, choice.rect.x, choice.rect.y, choice.rect.width, choice.rect.height);
        ok = toolkit_->update_rgba(choice.rect, rgba);
    }
    if (!ok) {
        const std::vector<std::uint8_t> rgba = pack_rgb_rows(frame.image.pixels, w, 0, 0, w, h);
        ok = toolkit_->replace_rgba(w, h, rgba);
    }
    if (ok) {
        picture = PictureShown{toolkit_->id(), w, h, false};
    } else if (on_screen) {
        picture.reset();
    }
}

}  // namespace qm
