#pragma once
// The GPU motion pass: from the latest remote picture and the one before it, a predicted
// picture half a frame ahead, made entirely on the GPU. A first draw estimates one motion
// vector per 16 x 16 block (-4, 0 or +4 pixels per axis), a second shifts the latest picture on
// by half of each confident block's motion. The pass times itself and stands aside for 2 s
// after a run that took more than 4 ms of GPU time. GUI thread only, inside the frame, with the
// window's OpenGL context current; all GL state it touches is put back.

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "viewer_gl/motion/gl_context.h"

namespace qm {

using MotionClock = std::chrono::steady_clock;

// Picture sizes the pass works on: at least 24 x 24 and at most 3840 x 2160 pixels in all.
inline constexpr std::uint64_t kMotionMinSide = 24;
inline constexpr std::uint64_t kMotionMaxPixels = 8'294'400;
// Side of the square block that gets one motion vector.
inline constexpr std::uint64_t kMotionBlock = 16;
// GPU time budget of one run and how long the pass stands aside after a slower run.
inline constexpr std::uint64_t kMotionBudgetNs = 4'000'000;
inline constexpr std::chrono::seconds kMotionSuspension{2};

bool motion_picture_size_ok(std::uint64_t width, std::uint64_t height);

// The toolkit's painter id of a GL texture: the OpenGL 3 painter takes the texture name itself.
ImTextureID painter_texture_id(GLuint texture);

// Compiles the built-in full-screen vertex shader (GLSL 130, no attributes; vertices 0, 1, 2
// make one triangle that covers the viewport) and the given fragment shader, whose one output
// goes to colour attachment 0, and links them. Both shaders are deleted in every case. Returns
// the program, or 0 when a shader or the program cannot be made, compiled or linked.
GLuint link_fullscreen_program(const GlContext& gl, const char* fragment_source);

// The time budget of the pass, apart from the GL calls: whether a run may start now, given
// what the time-elapsed query of the previous run says.
struct MotionBudget {
    std::optional<MotionClock::time_point> suspended_until;
    bool query_pending = false;  // a run's query was issued and its result not read yet

    // What a pending query can tell: nothing yet, or the elapsed GPU time in nanoseconds.
    using QueryRead = std::optional<std::uint64_t>;

    // True when a run may start at `now`. False while suspended; while the pending query has no
    // result yet (it stays pending and no new run starts); and when the result just read is over
    // the budget, which suspends the pass until now + 2 s. `read_pending` is called only when a
    // query is pending.
    template <class ReadPending>
    bool admit(MotionClock::time_point now, ReadPending&& read_pending) {
        if (suspended_until && now < *suspended_until) return false;
        if (query_pending) {
            const QueryRead elapsed = read_pending();
            if (!elapsed) return false;
            query_pending = false;
            if (*elapsed > kMotionBudgetNs) {
                suspended_until = now + kMotionSuspension;
                return false;
            }
        }
        return true;
    }
};

class MotionPass {
public:
    // Builds the two programs, the three textures (previous, motion, output, in that order), the
    // framebuffer, the empty vertex array and, where the context has time-elapsed queries, one
    // query object; the output texture's painter id becomes output_id. Any failure deletes what
    // was made and gives no pass. Refuses a software renderer unless the test-only switch of
    // gl_context.h is on. Sizes start at 0 x 0.
    static std::optional<MotionPass> create(std::shared_ptr<const GlContext> gl);

    MotionPass(MotionPass&& other) noexcept;
    MotionPass& operator=(MotionPass&& other) noexcept;
    MotionPass(const MotionPass&) = delete;
    MotionPass& operator=(const MotionPass&) = delete;
    // Releases the GL objects when the pass's context is current on this thread; otherwise only
    // drops the hold on it (the objects go with the context).
    ~MotionPass();

    // Copies the picture texture, which holds a width x height picture that is about to be
    // replaced, into the previous-picture texture, (re)allocating the pass's textures when the
    // size changed. True when the copy was made without a GL error; previous_valid follows the
    // result. Sizes outside motion_picture_size_ok are refused (false).
    bool copy_previous(GLuint picture_texture, std::uint64_t width, std::uint64_t height);

    // Forgets the previous picture: no prediction until the next successful copy_previous.
    void clear_previous() { previous_valid_ = false; }

    // One prediction from the picture texture (the latest real frame) and the previous picture:
    // output_id when both draws were made without a GL error; nothing without a previous
    // picture, without a timer query, while suspended, while the last run's time is not known
    // yet, or after a slow run.
    std::optional<ImTextureID> run(GLuint picture_texture, MotionClock::time_point now);

    // Deletes every GL object of the pass, the output texture included, and drops the hold on
    // the context. Needs the context current. Safe to call twice.
    void release();

    ImTextureID output_id() const { return output_id_; }
    GLuint output_texture() const { return output_texture_; }
    bool previous_valid() const { return previous_valid_; }
    bool has_timer_query() const { return timer_query_ != 0; }
    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }
    const MotionBudget& budget() const { return budget_; }

private:
    MotionPass() = default;
    bool allocate(std::uint64_t width, std::uint64_t height);

    std::shared_ptr<const GlContext> gl_;
    ImTextureID output_id_ = nullptr;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    GLuint previous_texture_ = 0;
    GLuint motion_texture_ = 0;
    GLuint output_texture_ = 0;
    GLuint framebuffer_ = 0;
    GLuint vertex_array_ = 0;
    GLuint estimate_program_ = 0;
    GLuint predict_program_ = 0;
    GLuint timer_query_ = 0;
    // Uniform locations, looked up once after linking.
    GLint estimate_current_ = -1;
    GLint estimate_previous_ = -1;
    GLint estimate_size_ = -1;
    GLint predict_current_ = -1;
    GLint predict_motion_ = -1;
    GLint predict_size_ = -1;
    bool previous_valid_ = false;
    MotionBudget budget_;
};

// The drawing's call for a due prediction: nothing unless the motion pass may run for the
// current frame (`motion_active`) and a pass exists; otherwise MotionPass::run.
std::optional<ImTextureID> run_motion_pass(MotionPass* pass, bool motion_active,
                                           GLuint picture_texture, MotionClock::time_point now);

}  // namespace qm
