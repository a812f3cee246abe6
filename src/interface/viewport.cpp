#include "interface/viewport.h"

#include <cmath>

#include <SDL.h>
#include <fmt/format.h>

#include "interface/window_shell.h"

namespace qm {
namespace {

enum CommandIndex : std::size_t { kTitle, kInnerSize, kMinInnerSize, kOuterPosition, kMaximized, kFullscreen, kCount };

constexpr auto kPending = std::chrono::milliseconds(250);

int points(float v) { return static_cast<int>(std::lround(v)); }

std::string size_text(ImVec2 size) { return fmt::format("{}x{}", points(size.x), points(size.y)); }

}  // namespace

SdlViewport::SdlViewport(GuiContext& gui) : gui_(gui), window_(gui.window()), sent_(kCount) {}

bool SdlViewport::should_send(std::size_t index, bool differs, std::string value) {
    if (window_ == nullptr || !differs) return false;
    const auto now = std::chrono::steady_clock::now();
    auto& last = sent_[index];
    if (last && last->value == value && now - last->at < kPending) return false;
    last = Sent{std::move(value), now};
    ++commands_sent_;
    return true;
}

void SdlViewport::close() { gui_.request_close(); }

void SdlViewport::set_title(std::string_view title) {
    if (window_ == nullptr) return;
    const std::string text(title);
    if (should_send(kTitle, text != SDL_GetWindowTitle(window_), text)) SDL_SetWindowTitle(window_, text.c_str());
}

void SdlViewport::set_inner_size(ImVec2 size) {
    if (window_ == nullptr) return;
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    const bool differs = w != points(size.x) || h != points(size.y);
    if (should_send(kInnerSize, differs, size_text(size))) SDL_SetWindowSize(window_, points(size.x), points(size.y));
}

void SdlViewport::set_min_inner_size(ImVec2 size) {
    if (window_ == nullptr) return;
    int w = 0;
    int h = 0;
    SDL_GetWindowMinimumSize(window_, &w, &h);
    const bool differs = w != points(size.x) || h != points(size.y);
    if (should_send(kMinInnerSize, differs, size_text(size))) {
        SDL_SetWindowMinimumSize(window_, points(size.x), points(size.y));
    }
}

void SdlViewport::set_outer_position(ImVec2 position) {
    if (window_ == nullptr) return;
    int top = 0;
    int left = 0;
    // SDL places the client area; the frame's top and left edges are added to reach it.
    if (SDL_GetWindowBordersSize(window_, &top, &left, nullptr, nullptr) != 0) top = left = 0;
    const int x = points(position.x) + left;
    const int y = points(position.y) + top;
    int cx = 0;
    int cy = 0;
    SDL_GetWindowPosition(window_, &cx, &cy);
    if (should_send(kOuterPosition, cx != x || cy != y, fmt::format("{},{}", x, y))) SDL_SetWindowPosition(window_, x, y);
}

void SdlViewport::set_maximized(bool maximized) {
    if (window_ == nullptr) return;
    const bool now = (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) != 0;
    if (!should_send(kMaximized, now != maximized, maximized ? "true" : "false")) return;
    if (maximized) {
        SDL_MaximizeWindow(window_);
    } else {
        SDL_RestoreWindow(window_);
    }
}

void SdlViewport::set_fullscreen(bool fullscreen) {
    if (window_ == nullptr) return;
    const bool now = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
    if (should_send(kFullscreen, now != fullscreen, fullscreen ? "true" : "false")) {
        SDL_SetWindowFullscreen(window_, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    }
}

ViewportInfo SdlViewport::info() const {
    ViewportInfo info;
    if (window_ == nullptr) return info;
    SDL_Rect display{};
    const int index = SDL_GetWindowDisplayIndex(window_);
    if (index >= 0 && SDL_GetDisplayBounds(index, &display) == 0) {
        info.monitor_size = {static_cast<float>(display.w), static_cast<float>(display.h)};
    }
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    SDL_GetWindowSize(window_, &w, &h);
    info.inner = {{static_cast<float>(x), static_cast<float>(y)}, {static_cast<float>(x + w), static_cast<float>(y + h)}};
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
    if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) == 0) {
        info.outer = PtRect{{info.inner.min.x - static_cast<float>(left), info.inner.min.y - static_cast<float>(top)},
                            {info.inner.max.x + static_cast<float>(right), info.inner.max.y + static_cast<float>(bottom)}};
    }
    const Uint32 flags = SDL_GetWindowFlags(window_);
    info.minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
    info.maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
    info.fullscreen = (flags & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
    return info;
}

void RecordingViewport::set_title(std::string_view text) {
    title = std::string(text);
    record("title", title);
}

void RecordingViewport::set_inner_size(ImVec2 size) {
    state.inner.max = {state.inner.min.x + size.x, state.inner.min.y + size.y};
    record("inner_size", size_text(size));
}

void RecordingViewport::set_min_inner_size(ImVec2 size) { record("min_inner_size", size_text(size)); }

void RecordingViewport::set_outer_position(ImVec2 position) {
    record("outer_position", fmt::format("{},{}", points(position.x), points(position.y)));
}

void RecordingViewport::set_maximized(bool maximized) {
    state.maximized = maximized;
    record("maximized", maximized ? "true" : "false");
}

void RecordingViewport::set_fullscreen(bool fullscreen) {
    state.fullscreen = fullscreen;
    record("fullscreen", fullscreen ? "true" : "false");
}

}  // namespace qm
