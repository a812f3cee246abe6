#include "interface/window_shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <fmt/format.h>
#include <imgui.h>

#include "interface/about.h"
#include "interface/animation.h"
#include "interface/theme.h"
#include "interface/widgets.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qm {
namespace {

// The desktop libraries under SDL (D-Bus, Xlib, the GL driver) keep a few allocations of their
// own start-up until the process ends. The leak checker of sanitizer builds is told to ignore
// what they allocate here, so that it reports only our own leaks.
class IgnoreLibraryLeaks {
public:
    IgnoreLibraryLeaks() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~IgnoreLibraryLeaks() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    IgnoreLibraryLeaks(const IgnoreLibraryLeaks&) = delete;
    IgnoreLibraryLeaks& operator=(const IgnoreLibraryLeaks&) = delete;
};

// After input the toolkit needs one more frame for hover and active states to settle.
constexpr int kFramesAfterInput = 2;

// A fingerprint of what a frame puts on the screen: the toolkit's drawing commands, vertices,
// textures and clip rectangles, the drawable's size and the fill colour. Two frames with the
// same fingerprint (and no texture whose contents changed) show the same pixels.
class FrameFingerprint {
public:
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p + i, 8);
            mix(word);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, p + i, size - i);
        mix(tail ^ (static_cast<std::uint64_t>(size) << 56));
    }
    template <class T>
    void add_value(const T& value) {
        add(&value, sizeof value);
    }
    std::uint64_t value() const { return h_; }

private:
    void mix(std::uint64_t w) {
        h_ ^= w + 0x9e3779b97f4a7c15ULL + (h_ << 6) + (h_ >> 2);
        h_ *= 0xff51afd7ed558ccdULL;
    }
    std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Nothing when a command draws through a callback of its own, whose output cannot be known.
std::optional<std::uint64_t> frame_fingerprint(const ImDrawData& data, int width, int height, const ImVec4& fill) {
    FrameFingerprint f;
    f.add_value(width);
    f.add_value(height);
    f.add_value(fill);
    f.add_value(data.DisplayPos);
    f.add_value(data.DisplaySize);
    f.add_value(data.FramebufferScale);
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        f.add(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        f.add(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback != nullptr) return std::nullopt;
            f.add_value(cmd.ClipRect);
            f.add_value(cmd.TextureId);
            f.add_value(cmd.VtxOffset);
            f.add_value(cmd.IdxOffset);
            f.add_value(cmd.ElemCount);
        }
    }
    return f.value();
}

Error sdl_error(std::string_view what) {
    return Error{ErrorKind::Other, fmt::format("{}: {}", what, SDL_GetError())};
}

// Undoes, in reverse order, whatever part of the start-up succeeded.
struct Shell {
    bool sdl = false;
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    ImGuiContext* imgui = nullptr;
    bool sdl_backend = false;
    bool gl_backend = false;

    Shell() = default;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    ~Shell() {
        IgnoreLibraryLeaks teardown;
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (sdl_backend) ImGui_ImplSDL2_Shutdown();
        if (imgui != nullptr) ImGui::DestroyContext(imgui);
        if (gl != nullptr) SDL_GL_DeleteContext(gl);
        if (window != nullptr) SDL_DestroyWindow(window);
        if (sdl) SDL_Quit();
    }
};

void set_icon(SDL_Window* window, const RgbaImage& icon) {
    if (!icon.valid()) return;
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(icon.pixels.data()), icon.width, icon.height, 32, icon.width * 4,
        SDL_PIXELFORMAT_RGBA32);
    if (surface == nullptr) return;  // the window simply keeps the desktop's default icon
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
}

void set_drop_events(bool on) {
    const int state = on ? SDL_ENABLE : SDL_DISABLE;
    // The window announces itself as a drop target only when these are on at creation.
    SDL_EventState(SDL_DROPFILE, state);
    SDL_EventState(SDL_DROPBEGIN, state);
    SDL_EventState(SDL_DROPCOMPLETE, state);
    SDL_EventState(SDL_DROPTEXT, SDL_DISABLE);
}

class FrameLoop {
public:
    FrameLoop(SDL_Window* window, GuiContext& gui, WindowApp& app, Uint32 repaint_event,
              std::function<void(GuiContext&)> after_draw)
        : window_(window),
          window_id_(SDL_GetWindowID(window)),
          gui_(gui),
          app_(app),
          repaint_event_(repaint_event),
          after_draw_(std::move(after_draw)) {}

    void run() {
        while (!quit_) {
            wait_for_work();
            SDL_Event event;
            while (SDL_PollEvent(&event)) handle(event);
            if (quit_) break;
            draw_frame();
            if (gui_.close_requested()) break;
        }
    }

private:
    void wait_for_work() {
        RepaintScheduler& repaint = gui_.repaint();
        if (frames_owed_ > 0 || repaint.take_immediate()) return;
        SDL_Event event;
        int got = 0;
        if (auto limit = repaint.wait_limit(std::chrono::steady_clock::now())) {
            if (limit->count() > 0) {
                got = SDL_WaitEventTimeout(&event, static_cast<int>(std::min<std::int64_t>(limit->count(), 1 << 30)));
            }
        } else {
            got = SDL_WaitEvent(&event);
        }
        if (got != 0) handle(event);
        if (repaint.take_due(std::chrono::steady_clock::now())) frames_owed_ = std::max(frames_owed_, 1);
    }

    void handle(const SDL_Event& event) {
        if (event.type == repaint_event_) {
            gui_.repaint().take_immediate();
            frames_owed_ = std::max(frames_owed_, 1);
            return;
        }
        input_.events.add(event);
        switch (event.type) {
            case SDL_QUIT: quit_ = true; return;
            case SDL_WINDOWEVENT:
                if (event.window.windowID == window_id_ && event.window.event == SDL_WINDOWEVENT_CLOSE) {
                    quit_ = true;
                    return;
                }
                // Exposed, resized, shown: the window's pixels must be drawn again.
                must_present_ = true;
                break;
            case SDL_DROPFILE:
                if (event.drop.file != nullptr) {
                    input_.dropped_files.emplace_back(event.drop.file);
                    SDL_free(event.drop.file);
                }
                break;
            case SDL_DROPTEXT:
                SDL_free(event.drop.file);
                break;
            default: break;
        }
        ImGui_ImplSDL2_ProcessEvent(&event);
        frames_owed_ = kFramesAfterInput;
    }

    void draw_frame() {
        if (frames_owed_ > 0) --frames_owed_;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        gui_.set_minimized((SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) != 0);
        gui_.new_frame();
        app_.update(gui_, input_);
        input_ = FrameInput{};
        ImGui::Render();

        int width = 0;
        int height = 0;
        SDL_GL_GetDrawableSize(window_, &width, &height);
        const ImVec4 fill = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        // A frame that would show exactly the pixels already on the screen is not drawn: the
        // periodic frames of a still remote view then cost the toolkit's update and no
        // rendering. A harness that reads the back buffer after each frame gets every frame.
        const std::optional<std::uint64_t> print = frame_fingerprint(*ImGui::GetDrawData(), width, height, fill);
        const bool texture_changed = gui_.take_texture_changed();
        if (!after_draw_ && !std::exchange(must_present_, false) && !texture_changed && print &&
            print == presented_)
            return;
        presented_ = print;
        glViewport(0, 0, width, height);
        glClearColor(fill.x, fill.y, fill.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        IgnoreLibraryLeaks driver;  // the GL driver compiles and caches shaders on first use
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (after_draw_) after_draw_(gui_);
        SDL_GL_SwapWindow(window_);
        gui_.count_presented_frame();
    }

    SDL_Window* window_;
    Uint32 window_id_;
    GuiContext& gui_;
    WindowApp& app_;
    Uint32 repaint_event_;
    std::function<void(GuiContext&)> after_draw_;
    FrameInput input_;
    int frames_owed_ = 1;
    bool quit_ = false;
    bool must_present_ = true;
    std::optional<std::uint64_t> presented_;  // fingerprint of the frame on the screen
};

}  // namespace

GuiContext::GuiContext(ImGuiContext* imgui, SDL_Window* window, FontSet fonts)
    : imgui_(imgui), window_(window), fonts_(std::move(fonts)), animation_enabled_(client_area_animation_enabled()) {}

void GuiContext::new_frame() {
    probe_.clear();
    while (!palette_.empty()) pop_light_look();
}

void GuiContext::push_light_look() {
    for (int i = 0; i < ImGuiCol_COUNT; ++i) ImGui::PushStyleColor(i, light_style_.Colors[i]);
    palette_.push_back(false);
}

void GuiContext::pop_light_look() {
    if (palette_.empty()) return;
    ImGui::PopStyleColor(ImGuiCol_COUNT);
    palette_.pop_back();
}

double GuiContext::now() const { return ImGui::GetTime(); }

std::optional<double> GuiContext::memory(ImGuiID id) const {
    const auto it = memory_.find(id);
    if (it == memory_.end()) return std::nullopt;
    return it->second;
}

void GuiContext::install_theme(bool dark, const ImGuiStyle& style, const ImGuiStyle& light_style, ImVec4 window_fill,
                               ImVec4 panel_fill) {
    theme_dark_ = dark;
    light_style_ = light_style;
    window_fill_ = window_fill;
    panel_fill_ = panel_fill;
    ImGui::GetStyle() = style;
}

RgbaImage read_frame_pixels(GuiContext& gui) {
    RgbaImage image;
    if (gui.window() == nullptr) return image;
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(gui.window(), &width, &height);
    if (width <= 0 || height <= 0) return image;
    image.width = width;
    image.height = height;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(height));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    image.pixels.resize(bottom_up.size());
    for (int y = 0; y < height; ++y) {
        std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * row,
                    bottom_up.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
    }
    return image;
}

Result<void> run_native(const WindowOptions& options, const AppConstructor& construct) {
    Shell shell;
    // A window on the desktop only: without a display SDL would otherwise pick its off-screen
    // driver and run invisibly. SDL_VIDEODRIVER in the environment still takes precedence.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    // A desktop compositor keeps working while the window is open.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    std::optional<IgnoreLibraryLeaks> library_start(std::in_place);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return std::unexpected(sdl_error("SDL_Init"));
    shell.sdl = true;

    // OpenGL 3.0 with GLSL 130, the painter that the remote-screen drawing also uses.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

    set_drop_events(options.accept_dropped_files);
    shell.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                    options.inner_width, options.inner_height,
                                    SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (shell.window == nullptr) return std::unexpected(sdl_error("SDL_CreateWindow"));
    if (options.min_inner_width > 0 && options.min_inner_height > 0) {
        SDL_SetWindowMinimumSize(shell.window, options.min_inner_width, options.min_inner_height);
    }
    if (options.icon) set_icon(shell.window, *options.icon);

    shell.gl = SDL_GL_CreateContext(shell.window);
    if (shell.gl == nullptr) return std::unexpected(sdl_error("SDL_GL_CreateContext"));
    if (SDL_GL_MakeCurrent(shell.window, shell.gl) != 0) return std::unexpected(sdl_error("SDL_GL_MakeCurrent"));
    SDL_GL_SetSwapInterval(1);  // vertical sync where the driver offers it; no error otherwise
    library_start.reset();

    IMGUI_CHECKVERSION();
    shell.imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing of the program is saved through the toolkit
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // Tab, Space and Enter reach the buttons
    io.LogFilename = nullptr;
    GlyphRanges ranges;
    add_interface_texts(ranges);
    add_about_texts(ranges);
    FontSet fonts = load_fonts(*io.Fonts, ranges);
    if (!fonts.problem.empty()) {
        std::fprintf(stderr, "Quillmarch: %s; Cyrillic text will not show\n", fonts.problem.c_str());
    }
    io.FontDefault = fonts.body;

    shell.sdl_backend = ImGui_ImplSDL2_InitForOpenGL(shell.window, shell.gl);
    if (!shell.sdl_backend) return std::unexpected(Error{ErrorKind::Other, "the toolkit's SDL backend did not start"});
    shell.gl_backend = ImGui_ImplOpenGL3_Init("#version 130");
    if (!shell.gl_backend) return std::unexpected(Error{ErrorKind::Other, "the toolkit's OpenGL painter did not start"});

    Uint32 repaint_event = SDL_RegisterEvents(1);
    if (repaint_event == static_cast<Uint32>(-1)) repaint_event = 0;

    GuiContext gui(shell.imgui, shell.window, std::move(fonts));
    apply_theme(gui, false);
    if (repaint_event != 0) {
        // SDL_PushEvent is safe from any thread; the loop wakes from its wait.
        gui.repaint().set_waker([repaint_event] {
            SDL_Event event{};
            event.type = repaint_event;
            SDL_PushEvent(&event);
        });
    }
    struct CloseRepaint {
        RepaintScheduler& repaint;
        ~CloseRepaint() { repaint.close(); }
    } close_repaint{gui.repaint()};
    {
        // The application object is dropped when the window closes, before the toolkit goes.
        std::unique_ptr<WindowApp> app = construct(gui);
        if (!app) return std::unexpected(Error{ErrorKind::Other, "no application object was built"});
        FrameLoop(shell.window, gui, *app, repaint_event, options.after_draw).run();
    }
    return {};
}

}  // namespace qm
