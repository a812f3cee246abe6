#include "viewer_gl/motion/gl_state.h"

namespace qm {

namespace {

void set_enabled(const GlFunctions& f, GLenum cap, bool on) {
    if (on)
        f.Enable(cap);
    else
        f.Disable(cap);
}

}  // namespace

GlStateSnapshot GlStateSnapshot::save(const GlFunctions& f) {
    GlStateSnapshot s;
    f.GetBooleanv(GL_COLOR_WRITEMASK, s.color_mask.data());
    f.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &s.read_framebuffer);
    f.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s.draw_framebuffer);
    f.GetIntegerv(GL_CURRENT_PROGRAM, &s.program);
    f.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &s.vertex_array);
    f.GetIntegerv(GL_ACTIVE_TEXTURE, &s.active_texture);
    for (GLint unit = 0; unit < 2; ++unit) {
        f.ActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        f.GetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture_2d[static_cast<std::size_t>(unit)]);
    }
    f.ActiveTexture(static_cast<GLenum>(s.active_texture));
    f.GetIntegerv(GL_VIEWPORT, s.viewport.data());
    s.blend = f.IsEnabled(GL_BLEND) == GL_TRUE;
    s.scissor_test = f.IsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    s.depth_test = f.IsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    s.stencil_test = f.IsEnabled(GL_STENCIL_TEST) == GL_TRUE;
    s.cull_face = f.IsEnabled(GL_CULL_FACE) == GL_TRUE;
    s.framebuffer_srgb = f.IsEnabled(GL_FRAMEBUFFER_SRGB) == GL_TRUE;
    return s;
}

void GlStateSnapshot::restore(const GlFunctions& f) const {
    f.ColorMask(color_mask[0], color_mask[1], color_mask[2], color_mask[3]);
    f.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_framebuffer));
    f.BindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_framebuffer));
    f.UseProgram(static_cast<GLuint>(program));
    f.BindVertexArray(static_cast<GLuint>(vertex_array));
    for (GLint unit = 0; unit < 2; ++unit) {
        f.ActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        f.BindTexture(GL_TEXTURE_2D,
                      static_cast<GLuint>(texture_2d[static_cast<std::size_t>(unit)]));
    }
    f.ActiveTexture(static_cast<GLenum>(active_texture));
    f.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    set_enabled(f, GL_BLEND, blend);
    set_enabled(f, GL_SCISSOR_TEST, scissor_test);
    set_enabled(f, GL_DEPTH_TEST, depth_test);
    set_enabled(f, GL_STENCIL_TEST, stencil_test);
    set_enabled(f, GL_CULL_FACE, cull_face);
    set_enabled(f, GL_FRAMEBUFFER_SRGB, framebuffer_srgb);
}

}  // namespace qm
