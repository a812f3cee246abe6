#pragma once
// The native window shell: one SDL2 window with an OpenGL 3 context, Dear ImGui drawn into it,
// and the frame loop that calls the application object's per-frame update.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "interface/app_icon.h"
#include "interface/fonts.h"

struct SDL_Window;
struct ImGuiContext;

namespace qm {

struct WindowOptions {
    std::string title;                 // UTF-8
    int inner_width = 0;               // points (one point is one window coordinate)
    int inner_height = 0;
    int min_inner_width = 0;           // 0: no minimum
    int min_inner_height = 0;
    std::optional<RgbaImage> icon;
    bool accept_dropped_files = false;  // files dropped from the desktop reach the application
};

// The toolkit context that the application object receives when it is built and keeps: the GUI
// context on which it sets the theme, the baked fonts, and the repaint and close requests.
class GuiContext {
public:
    // `window` is null for a headless context (tests draw frames without a display).
    GuiContext(ImGuiContext* imgui, SDL_Window* window, FontSet fonts);

    ImGuiContext* imgui() const { return imgui_; }
    SDL_Window* window() const { return window_; }
    const FontSet& fonts() const { return fonts_; }

    // Asks for one more frame as soon as possible; safe from any thread.
    void request_repaint();
    // Asks for a frame once `delay` has passed (the earliest request wins); GUI thread only.
    void request_repaint_after(std::chrono::milliseconds delay);
    // Ends the frame loop after the current frame, as closing the window does; GUI thread only.
    void request_close() { close_requested_ = true; }

    bool close_requested() const { return close_requested_; }
    // The pending timed repaint, if any; taking it clears it (the loop's side).
    std::optional<std::chrono::steady_clock::time_point> take_repaint_deadline();
    bool take_repaint_request() { return repaint_requested_.exchange(false); }

private:
    ImGuiContext* imgui_;
    SDL_Window* window_;
    FontSet fonts_;
    std::optional<std::chrono::steady_clock::time_point> repaint_deadline_;
    std::atomic<bool> repaint_requested_{false};
    bool close_requested_ = false;
};

// What arrived for the application since the previous frame, in delivery order.
struct FrameInput {
    std::vector<std::string> dropped_files;  // absolute paths, as the desktop named them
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

// Opens the window with the options, builds the application and runs frames until the window is
// closed (a quit event, the window's close button, or GuiContext::request_close). The error is
// the toolkit's text when no window or OpenGL context can be made.
Result<void> run_native(const WindowOptions& options, const AppConstructor& construct);

}  // namespace qm
