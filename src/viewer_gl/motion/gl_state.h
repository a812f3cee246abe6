#pragma once
// The OpenGL state that GPU work inside the toolkit's frame changes and must put back, so the
// toolkit's own painting after it is unaffected.

#include <array>

#include "viewer_gl/motion/gl_context.h"

namespace qm {

struct GlStateSnapshot {
    std::array<GLboolean, 4> color_mask{};
    GLint read_framebuffer = 0;
    GLint draw_framebuffer = 0;
    GLint program = 0;
    GLint vertex_array = 0;
    GLint active_texture = GL_TEXTURE0;
    std::array<GLint, 2> texture_2d{};  // on units 0 and 1
    std::array<GLint, 4> viewport{};
    bool blend = false;
    bool scissor_test = false;
    bool depth_test = false;
    bool stencil_test = false;
    bool cull_face = false;
    bool framebuffer_srgb = false;

    // Reads the state above from the current context.
    static GlStateSnapshot save(const GlFunctions& f);
    // Puts the saved state back (the active texture unit last among the texture bindings).
    void restore(const GlFunctions& f) const;

    bool operator==(const GlStateSnapshot&) const = default;
};

}  // namespace qm
