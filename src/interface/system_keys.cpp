#include "interface/system_keys.h"

#include <SDL.h>

#include "interface/window_shell.h"

namespace qm {

bool window_has_input_focus(const GuiContext& gui) {
    SDL_Window* window = gui.window();
    return window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

bool system_ctrl_and_v_down(const GuiContext& gui) {
    if (!window_has_input_focus(gui)) return false;
    const Uint8* keys = SDL_GetKeyboardState(nullptr);
    const bool ctrl = keys[SDL_SCANCODE_LCTRL] != 0 || keys[SDL_SCANCODE_RCTRL] != 0;
    return ctrl && keys[SDL_SCANCODE_V] != 0;
}

}  // namespace qm
