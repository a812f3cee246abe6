#pragma once
// A record of the widgets drawn in the current frame (role, label, enabled, selected, rectangle),
// kept in place of an accessibility tree: tests and debugging read it after a frame.

#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace qm {

enum class WidgetRole { Button, Tab, Link, Label, Heading, Tile, Frame, Area, Other };

struct ProbedWidget {
    WidgetRole role = WidgetRole::Other;
    std::string label;
    bool enabled = true;
    bool selected = false;
    bool clicked = false;  // counted as clicked in this frame
    ImVec2 min;            // rectangle in points, window coordinates
    ImVec2 max;
};

class WidgetProbe {
public:
    // Off by default: the window records nothing unless a test or a debug build asks.
    void set_recording(bool on) { recording_ = on; }
    bool recording() const { return recording_; }

    void clear() { widgets_.clear(); }
    void record(ProbedWidget widget) {
        if (recording_) widgets_.push_back(std::move(widget));
    }
    const std::vector<ProbedWidget>& widgets() const { return widgets_; }
    // The first widget of this frame with exactly this label, or null.
    const ProbedWidget* find(std::string_view label) const {
        for (const auto& w : widgets_) {
            if (w.label == label) return &w;
        }
        return nullptr;
    }

private:
    bool recording_ = false;
    std::vector<ProbedWidget> widgets_;
};

}  // namespace qm
