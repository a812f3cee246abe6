#pragma once
// Headless frames of the window's toolkit for tests: a toolkit context with no backend, display
// or GL, input set by hand, one call per frame, and the widget probe and painted colours to
// check afterwards.

#include <functional>
#include <memory>

#include <imgui.h>

#include "interface/color.h"
#include "interface/window_shell.h"

namespace qm::test {

class HeadlessUi {
public:
    // A 980 × 720 display, 60 frames a second, animation off unless asked, the probe on.
    explicit HeadlessUi(bool dark = false, bool animated = false);
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    GuiContext& gui() { return *gui_; }
    const WidgetProbe& probe() { return gui_->probe(); }

    // Runs one frame: `draw` is called inside a full-display panel whose content starts at
    // `origin`.
    void frame(const std::function<void(GuiContext&)>& draw);
    // Runs `count` frames of the same drawing.
    void frames(int count, const std::function<void(GuiContext&)>& draw);

    void move_mouse(ImVec2 position) { mouse_ = position; }
    void mouse_down(bool down) { mouse_down_ = down; }
    void set_frame_time(float seconds) { frame_time_ = seconds; }
    double time() const;

    // True when any vertex painted in the last frame has exactly this straight colour.
    bool painted(ImU32 colour) const;
    bool painted(Rgba8 colour) const { return painted(colour.packed()); }

    static inline const ImVec2 origin{20.0f, 20.0f};

private:
    ImGuiContext* context_ = nullptr;
    std::unique_ptr<GuiContext> gui_;
    ImVec2 mouse_{-1000.0f, -1000.0f};
    bool mouse_down_ = false;
    float frame_time_ = 1.0f / 60.0f;
};

}  // namespace qm::test
