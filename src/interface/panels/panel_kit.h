#pragma once
// Small drawing helpers shared by the connection view's panels.

#include <string_view>

#include <imgui.h>

#include "interface/color.h"
#include "interface/layout.h"
#include "interface/widget_probe.h"
#include "interface/widgets.h"

namespace qm {

class GuiContext;

namespace panel {

// Vertical space of exactly `height` points before the next item.
void space(float height);

// The toolkit's text button (default button font), recorded in the probe; `enabled` false draws
// it disabled. Returns whether it counts as clicked.
bool text_button(GuiContext& gui, std::string_view label, bool enabled = true);

// A label in a colour, on the current line.
void label(std::string_view text, Rgba8 colour);

// True while the pointer is over `rect` of the current window (hover-only areas, no item).
bool hovering(PtRect rect);

// A vertical separator line inside a left-to-right row of `height` points.
void vertical_separator(float height);

// Frame of the popups and tooltips of the connection view, in both themes.
inline constexpr Rgba8 kPopupFill = Rgba8::rgb(238, 248, 242);
inline constexpr Rgba8 kPopupStroke = Rgba8::rgb(170, 205, 193);

// The popup frame style (fill, 1-point stroke, margin 12, radius 14); pair with pop_popup_style.
void push_popup_style();
void pop_popup_style();

// Records a text field's rectangle in the probe under `label` (test hook).
void probe_item(GuiContext& gui, std::string_view label, WidgetRole role = WidgetRole::Other);

}  // namespace panel
}  // namespace qm
