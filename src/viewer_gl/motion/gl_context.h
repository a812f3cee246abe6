#pragma once
// The window's OpenGL context as the viewer's GPU drawing sees it: the functions it calls,
// loaded through SDL (no loader library), and what the driver said about itself. Shared by
// reference: whoever keeps GL objects of this context keeps a hold on it.

#include <GL/gl.h>
#include <GL/glext.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm {

// Entry points of OpenGL 3.0, plus the 64-bit query read of 3.3 / GL_ARB_timer_query.
struct GlFunctions {
    decltype(&::glGetError) GetError = nullptr;
    decltype(&::glGetIntegerv) GetIntegerv = nullptr;
    decltype(&::glGetBooleanv) GetBooleanv = nullptr;
    decltype(&::glGetString) GetString = nullptr;
    decltype(&::glIsEnabled) IsEnabled = nullptr;
    decltype(&::glEnable) Enable = nullptr;
    decltype(&::glDisable) Disable = nullptr;
    decltype(&::glViewport) Viewport = nullptr;
    decltype(&::glColorMask) ColorMask = nullptr;
    decltype(&::glGenTextures) GenTextures = nullptr;
    decltype(&::glDeleteTextures) DeleteTextures = nullptr;
    decltype(&::glIsTexture) IsTexture = nullptr;
    decltype(&::glBindTexture) BindTexture = nullptr;
    decltype(&::glTexImage2D) TexImage2D = nullptr;
    decltype(&::glTexSubImage2D) TexSubImage2D = nullptr;
    decltype(&::glTexParameteri) TexParameteri = nullptr;
    decltype(&::glCopyTexSubImage2D) CopyTexSubImage2D = nullptr;
    decltype(&::glPixelStorei) PixelStorei = nullptr;
    decltype(&::glReadPixels) ReadPixels = nullptr;
    decltype(&::glDrawArrays) DrawArrays = nullptr;
    decltype(&::glFinish) Finish = nullptr;
    PFNGLACTIVETEXTUREPROC ActiveTexture = nullptr;
    PFNGLGENQUERIESPROC GenQueries = nullptr;
    PFNGLDELETEQUERIESPROC DeleteQueries = nullptr;
    PFNGLBEGINQUERYPROC BeginQuery = nullptr;
    PFNGLENDQUERYPROC EndQuery = nullptr;
    PFNGLGETQUERYOBJECTIVPROC GetQueryObjectiv = nullptr;
    PFNGLBINDBUFFERPROC BindBuffer = nullptr;
    PFNGLCREATESHADERPROC CreateShader = nullptr;
    PFNGLSHADERSOURCEPROC ShaderSource = nullptr;
    PFNGLCOMPILESHADERPROC CompileShader = nullptr;
    PFNGLGETSHADERIVPROC GetShaderiv = nullptr;
    PFNGLDELETESHADERPROC DeleteShader = nullptr;
    PFNGLCREATEPROGRAMPROC CreateProgram = nullptr;
    PFNGLATTACHSHADERPROC AttachShader = nullptr;
    PFNGLBINDFRAGDATALOCATIONPROC BindFragDataLocation = nullptr;
    PFNGLLINKPROGRAMPROC LinkProgram = nullptr;
    PFNGLGETPROGRAMIVPROC GetProgramiv = nullptr;
    PFNGLDELETEPROGRAMPROC DeleteProgram = nullptr;
    PFNGLUSEPROGRAMPROC UseProgram = nullptr;
    PFNGLGETUNIFORMLOCATIONPROC GetUniformLocation = nullptr;
    PFNGLUNIFORM1IPROC Uniform1i = nullptr;
    PFNGLUNIFORM2FPROC Uniform2f = nullptr;
    PFNGLGENFRAMEBUFFERSPROC GenFramebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC DeleteFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC BindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC FramebufferTexture2D = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC CheckFramebufferStatus = nullptr;
    PFNGLGENVERTEXARRAYSPROC GenVertexArrays = nullptr;
    PFNGLDELETEVERTEXARRAYSPROC DeleteVertexArrays = nullptr;
    PFNGLBINDVERTEXARRAYPROC BindVertexArray = nullptr;
    PFNGLGETSTRINGIPROC GetStringi = nullptr;
    // Absent below OpenGL 3.3 without GL_ARB_timer_query.
    PFNGLGETQUERYOBJECTUI64VPROC GetQueryObjectui64v = nullptr;
};

// Clears the error flags that earlier calls (the toolkit's painting, say) left set, so that a
// check after one's own calls sees only one's own errors.
void drain_gl_errors(const GlFunctions& f);

struct GlContext {
    GlFunctions fn;
    int major = 0;  // context version
    int minor = 0;
    bool embedded = false;  // an OpenGL ES context
    std::string renderer;   // GL_RENDERER as the driver gives it
    std::vector<std::string> extensions;
    void* native = nullptr;  // the SDL context the functions were loaded for

    bool has_extension(std::string_view name) const;
    // Time-elapsed queries with a 64-bit result: OpenGL 3.3 or later, or GL_ARB_timer_query.
    bool timer_queries_supported() const;
};

// Loads the functions and the facts of the OpenGL context current on this thread (made by
// SDL). Fails when no context is current, it is older than 3.0, or an entry point is missing.
Result<std::shared_ptr<const GlContext>> load_current_gl_context();

// True when the GL_RENDERER text names a software renderer: it contains, in any letter case,
// one of "gdi generic", "llvmpipe", "softpipe", "swiftshader", "software", "warp".
bool is_software_renderer(std::string_view renderer);

// TEST ONLY. Lets the GPU picture drawing and the motion pass run on a software renderer, so
// tests can exercise them on Mesa llvmpipe under Xvfb. The program never sets it; the
// remote-screen drawing consults it next to is_software_renderer. Off at start.
void set_software_renderer_allowed_for_tests(bool allowed);
bool software_renderer_allowed_for_tests();

// Whether GPU drawing may use this context: desktop OpenGL 3 or later on a hardware renderer
// (or on a software one while the test-only switch above is on).
bool gpu_drawing_allowed(const GlContext& gl);

}  // namespace qm
