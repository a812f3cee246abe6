#include "viewer_gl/motion/gl_context.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

namespace qm {

namespace {

std::atomic<bool> software_allowed_for_tests{false};

template <class F>
bool load_one(F& slot, const char* name) {
    slot = reinterpret_cast<F>(SDL_GL_GetProcAddress(name));
    return slot != nullptr;
}

// Fills every entry point; the name of the first one missing, or null.
const char* load_functions(GlFunctions& f) {
#define QM_GL_LOAD(member) \
    if (!load_one(f.member, "gl" #member)) return "gl" #member;
    QM_GL_LOAD(GetError)
    QM_GL_LOAD(GetIntegerv)
    QM_GL_LOAD(GetBooleanv)
    QM_GL_LOAD(GetString)
    QM_GL_LOAD(IsEnabled)
    QM_GL_LOAD(Enable)
    QM_GL_LOAD(Disable)
    QM_GL_LOAD(Viewport)
    QM_GL_LOAD(ColorMask)
    QM_GL_LOAD(GenTextures)
    QM_GL_LOAD(DeleteTextures)
    QM_GL_LOAD(IsTexture)
    QM_GL_LOAD(BindTexture)
    QM_GL_LOAD(TexImage2D)
    QM_GL_LOAD(TexSubImage2D)
    QM_GL_LOAD(TexParameteri)
    QM_GL_LOAD(CopyTexSubImage2D)
    QM_GL_LOAD(PixelStorei)
    QM_GL_LOAD(ReadPixels)
    QM_GL_LOAD(DrawArrays)
    QM_GL_LOAD(Finish)
    QM_GL_LOAD(ActiveTexture)
    QM_GL_LOAD(GenQueries)
    QM_GL_LOAD(DeleteQueries)
    QM_GL_LOAD(BeginQuery)
    QM_GL_LOAD(EndQuery)
    QM_GL_LOAD(GetQueryObjectiv)
    QM_GL_LOAD(BindBuffer)
    QM_GL_LOAD(CreateShader)
    QM_GL_LOAD(ShaderSource)
    QM_GL_LOAD(CompileShader)
    QM_GL_LOAD(GetShaderiv)
    QM_GL_LOAD(DeleteShader)
    QM_GL_LOAD(CreateProgram)
    QM_GL_LOAD(AttachShader)
    QM_GL_LOAD(BindFragDataLocation)
    QM_GL_LOAD(LinkProgram)
    QM_GL_LOAD(GetProgramiv)
    QM_GL_LOAD(DeleteProgram)
    QM_GL_LOAD(UseProgram)
    QM_GL_LOAD(GetUniformLocation)
    QM_GL_LOAD(Uniform1i)
    QM_GL_LOAD(Uniform2f)
    QM_GL_LOAD(GenFramebuffers)
    QM_GL_LOAD(DeleteFramebuffers)
    QM_GL_LOAD(BindFramebuffer)
    QM_GL_LOAD(FramebufferTexture2D)
    QM_GL_LOAD(CheckFramebufferStatus)
    QM_GL_LOAD(GenVertexArrays)
    QM_GL_LOAD(DeleteVertexArrays)
    QM_GL_LOAD(BindVertexArray)
    QM_GL_LOAD(GetStringi)
#undef QM_GL_LOAD
    load_one(f.GetQueryObjectui64v, "glGetQueryObjectui64v");  // optional
    return nullptr;
}

std::string gl_text(const GlFunctions& f, GLenum name) {
    const GLubyte* text = f.GetString(name);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

void drain_gl_errors(const GlFunctions& f) {
    // Bounded: a lost context may report its error on every call.
    for (int i = 0; i < 32 && f.GetError() != GL_NO_ERROR; ++i) {
    }
}

bool GlContext::has_extension(std::string_view name) const {
    return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

bool GlContext::timer_queries_supported() const {
    return major >= 4 || (major == 3 && minor >= 3) || has_extension("GL_ARB_timer_query");
}

Result<std::shared_ptr<const GlContext>> load_current_gl_context() {
    SDL_GLContext current = SDL_GL_GetCurrentContext();
    if (current == nullptr) return fail(ErrorKind::Other, "no OpenGL context is current");
    auto gl = std::make_shared<GlContext>();
    gl->native = current;
    if (const char* missing = load_functions(gl->fn))
        return fail(ErrorKind::Other, fmt::format("OpenGL entry point {} is missing", missing));
    const GlFunctions& f = gl->fn;
    drain_gl_errors(f);
    std::string version = gl_text(f, GL_VERSION);
    gl->embedded = version.starts_with("OpenGL ES");
    GLint major = 0;
    GLint minor = 0;
    f.GetIntegerv(GL_MAJOR_VERSION, &major);
    f.GetIntegerv(GL_MINOR_VERSION, &minor);
    if (f.GetError() != GL_NO_ERROR || major == 0) {
        // Before 3.0 the numbers exist only in the version text ("2.1 Mesa ...").
        major = 0;
        minor = 0;
        std::sscanf(version.c_str() + (gl->embedded ? 10 : 0), "%d.%d", &major, &minor);
    }
    gl->major = major;
    gl->minor = minor;
    if (major < 3)
        return fail(ErrorKind::Other, fmt::format("OpenGL {}.{} is older than 3.0", major, minor));
    gl->renderer = gl_text(f, GL_RENDERER);
    GLint count = 0;
    f.GetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const GLubyte* name = f.GetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
        if (name) gl->extensions.emplace_back(reinterpret_cast<const char*>(name));
    }
    drain_gl_errors(f);
    return std::shared_ptr<const GlContext>(std::move(gl));
}

bool is_software_renderer(std::string_view renderer) {
    static constexpr std::string_view words[] = {"gdi generic", "llvmpipe", "softpipe",
                                                 "swiftshader", "software", "warp"};
    const std::string text = lower(renderer);
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

void set_software_renderer_allowed_for_tests(bool allowed) {
    software_allowed_for_tests = allowed;
}

bool software_renderer_allowed_for_tests() {
    return software_allowed_for_tests;
}

bool gpu_drawing_allowed(const GlContext& gl) {
    if (gl.embedded || gl.major < 3) return false;
    return !is_software_renderer(gl.renderer) || software_renderer_allowed_for_tests();
}

}  // namespace qm
