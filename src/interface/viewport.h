#pragma once
// The window as the panels command and see it: close, title, sizes, position, maximized and full
// screen, and what the desktop reports back. The SDL implementation sends a command only when it
// would change something, since on X11 each call sends window-manager hints.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "interface/layout.h"

struct SDL_Window;

namespace qm {

class GuiContext;

struct ViewportInfo {
    ImVec2 monitor_size{0, 0};     // the display that holds the window
    PtRect inner;                  // the client area, desktop coordinates
    std::optional<PtRect> outer;   // with the window frame; none when the frame is unknown
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
};

class ViewportPort {
public:
    virtual ~ViewportPort() = default;
    virtual void close() = 0;
    virtual void set_title(std::string_view title) = 0;
    virtual void set_inner_size(ImVec2 size) = 0;
    virtual void set_min_inner_size(ImVec2 size) = 0;
    virtual void set_outer_position(ImVec2 position) = 0;
    virtual void set_maximized(bool maximized) = 0;
    virtual void set_fullscreen(bool fullscreen) = 0;
    virtual ViewportInfo info() const = 0;
};

// The SDL window of a GuiContext. Each command is sent only when the window's state differs from
// it and the same value was not sent within the last 250 ms (the desktop may still be applying
// it); close ends the frame loop after the current frame. Keep one for the window's whole life,
// since it remembers what it sent.
class SdlViewport final : public ViewportPort {
public:
    explicit SdlViewport(GuiContext& gui);
    void close() override;
    void set_title(std::string_view title) override;
    void set_inner_size(ImVec2 size) override;
    void set_min_inner_size(ImVec2 size) override;
    void set_outer_position(ImVec2 position) override;
    void set_maximized(bool maximized) override;
    void set_fullscreen(bool fullscreen) override;
    ViewportInfo info() const override;

    // Commands that reached SDL so far.
    int commands_sent() const { return commands_sent_; }

private:
    struct Sent {
        std::string value;
        std::chrono::steady_clock::time_point at;
    };
    // True when `value` of command `index` should be sent now; remembers it when so.
    bool should_send(std::size_t index, bool differs, std::string value);

    GuiContext& gui_;
    SDL_Window* window_;
    std::vector<std::optional<Sent>> sent_;
    int commands_sent_ = 0;
};

// A viewport for tests: keeps every command in order and applies it to its state.
class RecordingViewport final : public ViewportPort {
public:
    struct Command {
        std::string name;   // "close", "title", "inner_size", "min_inner_size", "outer_position",
                            // "maximized", "fullscreen"
        std::string value;  // the value as text ("980x720", "true", the title)
        bool operator==(const Command&) const = default;
    };

    void close() override { record("close", ""); }
    void set_title(std::string_view title) override;
    void set_inner_size(ImVec2 size) override;
    void set_min_inner_size(ImVec2 size) override;
    void set_outer_position(ImVec2 position) override;
    void set_maximized(bool maximized) override;
    void set_fullscreen(bool fullscreen) override;
    ViewportInfo info() const override { return state; }

    std::vector<Command> commands;
    ViewportInfo state;
    std::string title;

private:
    void record(std::string name, std::string value) { commands.push_back({std::move(name), std::move(value)}); }
};

}  // namespace qm
