#pragma once
// The window's two looks: the toolkit's light or dark style with the program's colours, corner
// radius, spacing and fonts.

#include <imgui.h>

namespace qm {

class GuiContext;

// Smallest size of an interactive widget; the toolkit has no such style, so the program's own
// widgets keep to it.
inline const ImVec2 kMinInteractSize{38.0f, 32.0f};

// The style of one look: the toolkit's standard light or dark colours with the program's text,
// widget, selection and fill colours, widget corners of 8 and item spacing 9 × 7.
ImGuiStyle theme_style(bool dark);

// Installs the look chosen by `dark_mode` into the context: the style above, Body and Button
// text at 16 points and Heading at 24, and the look that theme_color and the widgets follow.
// Call it with the context's toolkit context current.
void apply_theme(GuiContext& gui, bool dark_mode);

}  // namespace qm
