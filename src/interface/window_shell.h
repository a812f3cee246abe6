#pragma once
// The native window shell: one SDL2 window with an OpenGL 3 context, Dear ImGui drawn into it,
// and the frame loop that calls the application object's per-frame update.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "interface/app_icon.h"
#include "interface/fonts.h"
#include "interface/input_frame.h"
#include "interface/repaint.h"
#include "interface/widget_probe.h"

struct SDL_Window;
struct ImGuiContext;

namespace qm {

class GuiContext;

struct WindowOptions {
    std::string title;                 // UTF-8
    int inner_width = 0;               // points (one point is one window coordinate)
    int inner_height = 0;
    int min_inner_width = 0;           // 0: no minimum
    int min_inner_height = 0;
    std::optional<RgbaImage> icon;
    bool accept_dropped_files = false;  // files dropped from the desktop reach the application
    // Called after each frame is painted and before it is shown (screenshot fixtures read the
    // picture here with read_frame_pixels).
    std::function<void(GuiContext&)> after_draw;
};

// The toolkit context that the application object receives when it is built and keeps: the GUI
// context on which it sets the theme, the baked fonts, the repaint scheduler, the widget probe,
// the small per-widget memory of animations, and the close request. GUI thread only, except
// where a member says otherwise.
class GuiContext {
public:
    // `window` is null for a headless context (tests draw frames without a display).
    GuiContext(ImGuiContext* imgui, SDL_Window* window, FontSet fonts);
    GuiContext(const GuiContext&) = delete;
    GuiContext& operator=(const GuiContext&) = delete;

    ImGuiContext* imgui() const { return imgui_; }
    SDL_Window* window() const { return window_; }
    const FontSet& fonts() const { return fonts_; }
    RepaintScheduler& repaint() { return repaint_; }
    WidgetProbe& probe() { return probe_; }

    // Asks for one more frame as soon as possible; safe from any thread.
    void request_repaint() { repaint_.request_now(); }
    // Asks for a frame once `delay` has passed (the earliest request wins).
    void request_repaint_after(std::chrono::milliseconds delay) { repaint_.request_after(delay); }
    // Textures that the frame shows changed their contents (a new remote picture was uploaded):
    // the frame must reach the screen even when its drawing commands are those of the last one.
    void mark_texture_changed() { texture_changed_ = true; }
    bool take_texture_changed() { return std::exchange(texture_changed_, false); }
    // Frames the loop has drawn and shown so far (frames that would have shown the same pixels
    // again are not counted).
    std::uint64_t frames_presented() const { return frames_presented_; }
    void count_presented_frame() { ++frames_presented_; }
    // Ends the frame loop after the current frame, as closing the window does.
    void request_close() { close_requested_ = true; }
    bool close_requested() const { return close_requested_; }

    // Called by the loop (or a test harness) after the toolkit's NewFrame and before the
    // application draws: clears the probe and the look scopes of the previous frame.
    void new_frame();

    // The look installed by apply_theme.
    bool theme_dark() const { return theme_dark_; }
    // The look in force where the caller draws: the installed theme, or light inside a light
    // scope (the file dock, popups and styled tooltips are light whatever the theme).
    bool dark() const { return palette_.empty() ? theme_dark_ : palette_.back(); }
    // A scope drawn with the whole light look of the toolkit; scopes nest and must be closed in
    // the same frame.
    void push_light_look();
    void pop_light_look();

    // The window's two fills of the installed theme (panels push them as their background).
    ImVec4 window_fill() const { return window_fill_; }
    ImVec4 panel_fill() const { return panel_fill_; }

    // Whether widgets animate in this frame: the process's animation setting and the window not
    // minimised. Tests switch the setting per context.
    bool animated() const { return animation_enabled_ && !minimized_; }
    void set_animation_enabled(bool on) { animation_enabled_ = on; }
    void set_minimized(bool minimized) { minimized_ = minimized; }
    bool minimized() const { return minimized_; }

    // The input time of this frame in seconds (the sum of the toolkit's frame times).
    double now() const;

    // The per-widget memory that lives as long as the context: values under toolkit ids.
    std::optional<double> memory(ImGuiID id) const;
    void set_memory(ImGuiID id, double value) { memory_[id] = value; }

    // Installs a theme; used by apply_theme.
    void install_theme(bool dark, const ImGuiStyle& style, const ImGuiStyle& light_style, ImVec4 window_fill,
                       ImVec4 panel_fill);

private:
    ImGuiContext* imgui_;
    SDL_Window* window_;
    FontSet fonts_;
    RepaintScheduler repaint_;
    WidgetProbe probe_;
    std::unordered_map<ImGuiID, double> memory_;
    std::vector<bool> palette_;
    ImGuiStyle light_style_;
    ImVec4 window_fill_{};
    ImVec4 panel_fill_{};
    bool theme_dark_ = false;
    bool animation_enabled_;
    bool minimized_ = false;
    bool close_requested_ = false;
    bool texture_changed_ = false;
    std::uint64_t frames_presented_ = 0;
};

// What arrived for the application since the previous frame, in delivery order.
struct FrameInput {
    std::vector<std::string> dropped_files;  // absolute paths, as the desktop named them
    // Every input event in delivery order (keys, text, pointer, wheel, drops, focus, and the
    // copy, cut and paste commands made of Ctrl+C, Ctrl+X and Ctrl+V). A step that consumes an
    // event works on its own copy of the list and removes it there.
    InputFrame events;
};

// The application object: the window calls `update` once per frame between the toolkit's
// NewFrame and Render, on the GUI thread.
class WindowApp {
public:
    virtual ~WindowApp() = default;
    virtual void update(GuiContext& gui, const FrameInput& input) = 0;
};

// Builds the application once, after the window and its OpenGL painter exist.
using AppConstructor = std::function<std::unique_ptr<WindowApp>(GuiContext&)>;

// The picture just painted into the window (straight alpha, rows top-down), read back from the
// OpenGL back buffer; empty for a headless context. Call it from WindowOptions::after_draw.
RgbaImage read_frame_pixels(GuiContext& gui);

// Opens the window with the options, builds the application and runs frames until the window is
// closed (a quit event, the window's close button, or GuiContext::request_close). The error is
// the toolkit's text when no window or OpenGL context can be made.
Result<void> run_native(const WindowOptions& options, const AppConstructor& construct);

}  // namespace qm
