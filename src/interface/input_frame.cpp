#include "interface/input_frame.h"

#include <SDL.h>

namespace qm {
namespace {

KeyModifiers modifiers_of(Uint16 mod) {
    KeyModifiers m;
    m.shift = (mod & KMOD_SHIFT) != 0;
    m.ctrl = (mod & KMOD_CTRL) != 0;
    m.alt = (mod & KMOD_ALT) != 0;
    m.command = (mod & KMOD_GUI) != 0;
    return m;
}

PointerButton button_of(Uint8 button) {
    switch (button) {
        case SDL_BUTTON_RIGHT: return PointerButton::Secondary;
        case SDL_BUTTON_MIDDLE: return PointerButton::Middle;
        case SDL_BUTTON_X1: return PointerButton::Extra1;
        case SDL_BUTTON_X2: return PointerButton::Extra2;
        default: return PointerButton::Primary;
    }
}

}  // namespace

std::optional<std::string_view> key_name(int keycode) {
    static constexpr std::string_view kLetters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                                    "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                                    "S", "T", "U", "V", "W", "X", "Y", "Z"};
    static constexpr std::string_view kDigits[] = {"Num0", "Num1", "Num2", "Num3", "Num4",
                                                   "Num5", "Num6", "Num7", "Num8", "Num9"};
    static constexpr std::string_view kFunctions[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                                      "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                                      "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
    if (keycode >= SDLK_a && keycode <= SDLK_z) return kLetters[keycode - SDLK_a];
    if (keycode >= SDLK_0 && keycode <= SDLK_9) return kDigits[keycode - SDLK_0];
    if (keycode >= SDLK_KP_1 && keycode <= SDLK_KP_9) return kDigits[keycode - SDLK_KP_1 + 1];
    if (keycode == SDLK_KP_0) return kDigits[0];
    if (keycode >= SDLK_F1 && keycode <= SDLK_F12) return kFunctions[keycode - SDLK_F1];
    if (keycode >= SDLK_F13 && keycode <= SDLK_F24) return kFunctions[keycode - SDLK_F13 + 12];
    switch (keycode) {
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return "Enter";
        case SDLK_ESCAPE: return "Escape";
        case SDLK_TAB: return "Tab";
        case SDLK_BACKSPACE: return "Backspace";
        case SDLK_DELETE: return "Delete";
        case SDLK_INSERT: return "Insert";
        case SDLK_SPACE: return "Space";
        case SDLK_HOME: return "Home";
        case SDLK_END: return "End";
        case SDLK_PAGEUP: return "PageUp";
        case SDLK_PAGEDOWN: return "PageDown";
        case SDLK_UP: return "ArrowUp";
        case SDLK_DOWN: return "ArrowDown";
        case SDLK_LEFT: return "ArrowLeft";
        case SDLK_RIGHT: return "ArrowRight";
        case SDLK_MINUS:
        case SDLK_KP_MINUS: return "Minus";
        case SDLK_PLUS:
        case SDLK_KP_PLUS: return "Plus";
        case SDLK_EQUALS: return "Equals";
        case SDLK_PERIOD:
        case SDLK_KP_PERIOD: return "Period";
        case SDLK_COMMA: return "Comma";
        case SDLK_SEMICOLON: return "Semicolon";
        case SDLK_COLON: return "Colon";
        case SDLK_SLASH:
        case SDLK_KP_DIVIDE: return "Slash";
        case SDLK_BACKSLASH: return "Backslash";
        case SDLK_LEFTBRACKET: return "OpenBracket";
        case SDLK_RIGHTBRACKET: return "CloseBracket";
        case SDLK_BACKQUOTE: return "Backtick";
        case SDLK_QUOTE: return "Quote";
        default: return std::nullopt;
    }
}

void InputFrame::clear() {
    events_.clear();
    text_suppressed_ = false;
}

void InputFrame::add(const SDL_Event& event) {
    InputEvent e;
    switch (event.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            e.kind = InputKind::Key;
            e.pressed = event.type == SDL_KEYDOWN;
            e.repeat = event.key.repeat != 0;
            e.scancode = static_cast<int>(event.key.keysym.scancode);
            e.keycode = static_cast<int>(event.key.keysym.sym);
            e.modifiers = modifiers_of(event.key.keysym.mod);
            if (auto name = key_name(e.keycode)) e.key = std::string(*name);
            const bool shortcut = e.modifiers.ctrl || e.modifiers.command ||
                                  ((event.key.keysym.mod & KMOD_LALT) != 0);  // right Alt is AltGr
            if (e.pressed) text_suppressed_ = shortcut;
            const bool edit_command = e.pressed && e.modifiers.ctrl && !e.modifiers.alt && !e.modifiers.command &&
                                      !e.modifiers.shift;
            const std::string key = e.key;
            events_.push_back(std::move(e));
            if (edit_command) {
                InputEvent command;
                if (key == "C") command.kind = InputKind::Copy;
                else if (key == "X") command.kind = InputKind::Cut;
                else if (key == "V") command.kind = InputKind::Paste;
                else return;
                events_.push_back(std::move(command));
            }
            return;
        }
        case SDL_TEXTINPUT:
            if (text_suppressed_) return;
            e.kind = InputKind::Text;
            e.text = event.text.text;
            break;
        case SDL_MOUSEMOTION:
            e.kind = InputKind::PointerMoved;
            e.x = static_cast<float>(event.motion.x);
            e.y = static_cast<float>(event.motion.y);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            e.kind = InputKind::Button;
            e.pressed = event.type == SDL_MOUSEBUTTONDOWN;
            e.button = button_of(event.button.button);
            e.x = static_cast<float>(event.button.x);
            e.y = static_cast<float>(event.button.y);
            e.modifiers = modifiers_of(static_cast<Uint16>(SDL_GetModState()));
            break;
        case SDL_MOUSEWHEEL: {
            e.kind = InputKind::Wheel;
            const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
            e.x = static_cast<float>(event.wheel.x) * flip;
            e.y = static_cast<float>(event.wheel.y) * flip;
            e.modifiers = modifiers_of(static_cast<Uint16>(SDL_GetModState()));
            break;
        }
        case SDL_DROPFILE:
            if (event.drop.file == nullptr) return;
            e.kind = InputKind::DroppedFile;
            e.text = event.drop.file;
            break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) e.focused = true;
            else if (event.window.event != SDL_WINDOWEVENT_FOCUS_LOST) return;
            e.kind = InputKind::Focus;
            break;
        default: return;
    }
    events_.push_back(std::move(e));
}

bool InputFrame::consume_key(KeyModifiers modifiers, std::string_view key) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->kind == InputKind::Key && it->pressed && it->key == key && it->modifiers == modifiers) {
            events_.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace qm
