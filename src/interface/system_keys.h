#pragma once
// What the system says about the keyboard beside the frame's events: whether the program window
// has the input focus and whether Ctrl and V are held down right now.

namespace qm {

class GuiContext;

// False for a headless context.
bool window_has_input_focus(const GuiContext& gui);
// Ctrl (either) and V both down by the system key state while the window has the focus.
bool system_ctrl_and_v_down(const GuiContext& gui);

}  // namespace qm
