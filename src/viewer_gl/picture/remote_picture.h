#pragma once
// The remote picture on the GPU: the newest remote frame put into an OpenGL texture that the
// toolkit's painter draws, sending only the part that changed where the frame says (or a diff
// shows) which part that is. Two ways in: the direct path uploads the three-byte pixels as they
// are, with an unpack row length, and feeds the motion pass; it refuses software renderers and
// gives way for good on any failure. The toolkit path packs the pixels to four bytes first and
// always works where there is a context. GUI thread only, inside the frame, with the window's
// context current; all GL state touched is put back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <imgui.h>

#include "core/bytes.h"
#include "screen/published_frame.h"
#include "screen/screen_rect.h"
#include "viewer_gl/motion/gl_context.h"
#include "viewer_gl/motion/motion_pass.h"

namespace qm {

// ---- Pure helpers ----

// Appends one R, G, B, 255 word per whole three-byte pixel of `bytes`.
void pack_rgb_run(ByteView bytes, std::vector<std::uint8_t>& out);

// The w x h rectangle at (x, y) of three-byte pixels in rows of `stride_width` pixels, as
// R, G, B, 255 words row by row. Rows past the end of the buffer are not produced. Callers keep
// x + w <= stride_width.
std::vector<std::uint8_t> pack_rgb_rows(ByteView pixels, std::uint64_t stride_width, std::uint64_t x,
                                        std::uint64_t y, std::uint64_t w, std::uint64_t h);

// True when `next` carries the exact difference to `previous`: both from the same slot,
// `next` based on `previous`'s sequence, both with changed rectangles, the same size.
bool is_direct_successor(const PublishedFrame* previous, const PublishedFrame& next);

// `previous` when it has the size of `next`, otherwise nothing (the reference is dropped).
std::shared_ptr<const PublishedFrame> keep_if_same_frame(std::shared_ptr<const PublishedFrame> previous,
                                                         const PublishedFrame& next);

// The direct path's bounds check: a non-empty rectangle inside W x H whose bytes, read with a
// row length of W, lie inside a buffer of `pixel_bytes`.
bool upload_rect_fits(const ScreenRect& rect, std::uint64_t width, std::uint64_t height, std::size_t pixel_bytes);

// What the toolkit path does with one frame.
struct ToolkitUpload {
    enum class Kind { Nothing, Whole, Partial };
    Kind kind = Kind::Whole;
    ScreenRect rect;  // Partial only
};
// `texture_same_size`: a toolkit texture of the frame's size is on screen. A partial update
// needs that, no prediction on screen, a rectangle in `next` and a `current` of the same size;
// the rectangle is then `next`'s own for a direct successor, else the diff of the two pictures
// (nothing when they are equal; the whole picture when the diff covers it).
ToolkitUpload choose_toolkit_upload(const PublishedFrame* current, const PublishedFrame& next,
                                    bool prediction_shown, bool texture_same_size);

// When a predicted picture is due: at the arrival plus half the interval, for intervals of 28
// to 60 ms; none otherwise.
std::optional<std::chrono::steady_clock::time_point> prediction_due(
    std::chrono::steady_clock::time_point arrival, std::optional<std::chrono::nanoseconds> interval);

// ---- GL textures ----

// An RGBA8 texture with linear filtering and clamp-to-edge wrapping.
class PictureTexture {
public:
    static std::optional<PictureTexture> create(std::shared_ptr<const GlContext> gl);
    PictureTexture(PictureTexture&& other) noexcept;
    PictureTexture& operator=(PictureTexture&& other) noexcept;
    PictureTexture(const PictureTexture&) = delete;
    PictureTexture& operator=(const PictureTexture&) = delete;
    ~PictureTexture();

    // Three-byte pixels straight from the frame: the rectangle in place when the texture has
    // the frame's size, else the texture allocated anew from the rectangle. False on a bad
    // rectangle or a GL error (the stored size is then 0 x 0).
    bool upload_rgb(const ScreenImage& image, const ScreenRect& rect);
    // Four-byte pixels: the whole texture allocated anew as width x height.
    bool replace_rgba(std::uint64_t width, std::uint64_t height, ByteView rgba);
    // Four-byte pixels of a rectangle inside the current size.
    bool update_rgba(const ScreenRect& rect, ByteView rgba);

    GLuint name() const { return name_; }
    ImTextureID id() const { return painter_texture_id(name_); }
    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }
    const GlContext& gl() const { return *gl_; }

private:
    PictureTexture() = default;
    std::shared_ptr<const GlContext> gl_;
    GLuint name_ = 0;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
};

// Reads a texture's RGBA pixels back through a framebuffer (rows bottom-up as GL stores them,
// which for an uploaded picture is its rows top-down). For checks and tests.
Result<std::vector<std::uint8_t>> read_texture_rgba(const GlContext& gl, GLuint texture, std::uint64_t width,
                                                    std::uint64_t height);

// ---- The drawing of one frame ----

// The picture the window shows: a texture and its size in pixels; `native` for the direct
// path's texture or the motion pass's output, not the toolkit texture.
struct PictureShown {
    ImTextureID texture = nullptr;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool native = false;
};

// The window state this drawing reads besides the frame.
struct PictureFacts {
    bool turbo_active = false;
    bool viewer_connected = false;
    bool input_recent = false;  // input in the window within the last 150 ms
    std::chrono::steady_clock::time_point now{};
};

// The remote-screen drawing's own state: the window's context, the direct path's texture with
// its motion pass, the toolkit texture and the prediction's timing. The direct path, once
// given up, stays off.
class RemotePictureDrawer {
public:
    explicit RemotePictureDrawer(bool gpu_upload) : gpu_upload_(gpu_upload) {}

    // Shows the predicted picture when one is due (and not 17 ms late or more); the picture
    // shown becomes the pass's output.
    void present_prediction(const PictureFacts& facts, const PublishedFrame* current,
                            std::optional<PictureShown>& picture);

    // One new frame: uploads it by the direct path or the toolkit path and makes it
    // `current`. Returns the delay after which a repaint shows a scheduled prediction.
    std::optional<std::chrono::nanoseconds> take_frame(const PictureFacts& facts,
                                                       std::shared_ptr<const PublishedFrame> frame,
                                                       std::shared_ptr<const PublishedFrame>& current,
                                                       std::optional<PictureShown>& picture);

    bool gpu_upload() const { return gpu_upload_; }
    // A predicted picture is on the screen (its texture is redrawn by the motion pass).
    bool prediction_shown() const { return predicted_shown_; }
    // The window's context, loaded on first use; none without a current context.
    const GlContext* gl();
    const PictureTexture* toolkit_texture() const { return toolkit_ ? &*toolkit_ : nullptr; }
    const PictureTexture* gpu_texture() const { return gpu_ ? &gpu_->texture : nullptr; }

private:
    struct GpuPicture {
        PictureTexture texture;
        std::optional<MotionPass> motion;
        bool motion_active = false;
    };
    bool try_gpu_path(const PictureFacts& facts, const PublishedFrame& frame, const PublishedFrame* current,
                      bool prediction_was_shown, std::optional<PictureShown>& picture);
    void toolkit_path(const PublishedFrame& frame, const PublishedFrame* current, bool prediction_was_shown,
                      std::optional<PictureShown>& picture);

    bool gpu_upload_;
    bool gl_tried_ = false;
    std::shared_ptr<const GlContext> gl_;
    bool gpu_tried_ = false;
    std::optional<GpuPicture> gpu_;
    std::optional<PictureTexture> toolkit_;
    std::optional<std::chrono::steady_clock::time_point> last_frame_at_;
    std::optional<std::chrono::steady_clock::time_point> predicted_due_at_;
    bool predicted_shown_ = false;
};

}  // namespace qm
