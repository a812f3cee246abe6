#include "screen/remote_keys.h"

#include <SDL2/SDL_scancode.h>

#include "platform/x11_input.h"

namespace qm {
namespace {

struct NamedKey {
    std::string_view name;
    std::optional<HostKey> host;  // none: the host ignores the name
};

constexpr std::optional<HostKey> none = std::nullopt;
constexpr HostKey plain(std::uint16_t key) { return HostKey{key, false}; }
constexpr HostKey extended(std::uint16_t key) { return HostKey{key, true}; }

// The names beyond letters, digits and function keys, with what the host makes of them.
constexpr NamedKey kNamedKeys[] = {
    {"Tab", plain(vk::tab)},
    {"End", extended(vk::end)},
    {"Home", extended(vk::home)},
    {"Enter", plain(vk::enter)},
    {"Space", plain(vk::space)},
    {"Escape", plain(vk::escape)},
    {"PageUp", extended(vk::page_up)},
    {"Delete", extended(vk::del)},
    {"ArrowUp", extended(vk::up)},
    {"PageDown", extended(vk::page_down)},
    {"Backspace", plain(vk::back)},
    {"ArrowDown", extended(vk::down)},
    {"ArrowLeft", extended(vk::left)},
    {"ArrowRight", extended(vk::right)},
    {"Insert", none},
    {"Minus", none},
    {"Plus", none},
    {"Equals", none},
    {"Period", none},
    {"Comma", none},
    {"Semicolon", none},
    {"Slash", none},
    {"Backslash", none},
    {"OpenBracket", none},
    {"CloseBracket", none},
    {"Backtick", none},
    {"Quote", none},
};

constexpr std::string_view kLetterNames[26] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                                "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                                "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr std::string_view kDigitNames[10] = {"Num0", "Num1", "Num2", "Num3", "Num4",
                                              "Num5", "Num6", "Num7", "Num8", "Num9"};
constexpr std::string_view kFunctionNames[24] = {
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

std::string_view named(std::string_view name) {
    for (const auto& k : kNamedKeys)
        if (k.name == name) return k.name;
    return {};
}

}  // namespace

std::optional<HostKey> host_key_for_name(std::string_view name) {
    if (name.size() == 1) {
        const char c = name[0];
        if (c >= 'a' && c <= 'z') return plain(static_cast<std::uint16_t>(c - 'a' + 'A'));
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return plain(static_cast<std::uint16_t>(c));
        return none;
    }
    for (int i = 0; i < 12; ++i)
        if (kFunctionNames[i] == name) return plain(static_cast<std::uint16_t>(vk::f1 + i));
    for (const auto& k : kNamedKeys)
        if (k.name == name) return k.host;
    return none;
}

std::optional<std::string_view> key_name_for_scancode(std::int32_t scancode) {
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z)
        return kLetterNames[scancode - SDL_SCANCODE_A];
    // The digit row runs 1..9, 0; so does the keypad.
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9)
        return kDigitNames[scancode - SDL_SCANCODE_1 + 1];
    if (scancode == SDL_SCANCODE_0 || scancode == SDL_SCANCODE_KP_0) return kDigitNames[0];
    if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9)
        return kDigitNames[scancode - SDL_SCANCODE_KP_1 + 1];
    if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12)
        return kFunctionNames[scancode - SDL_SCANCODE_F1];
    if (scancode >= SDL_SCANCODE_F13 && scancode <= SDL_SCANCODE_F24)
        return kFunctionNames[12 + scancode - SDL_SCANCODE_F13];
    switch (scancode) {
        case SDL_SCANCODE_TAB: return named("Tab");
        case SDL_SCANCODE_END: return named("End");
        case SDL_SCANCODE_HOME: return named("Home");
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_KP_ENTER: return named("Enter");
        case SDL_SCANCODE_SPACE: return named("Space");
        case SDL_SCANCODE_ESCAPE: return named("Escape");
        case SDL_SCANCODE_PAGEUP: return named("PageUp");
        case SDL_SCANCODE_DELETE: return named("Delete");
        case SDL_SCANCODE_UP: return named("ArrowUp");
        case SDL_SCANCODE_PAGEDOWN: return named("PageDown");
        case SDL_SCANCODE_BACKSPACE: return named("Backspace");
        case SDL_SCANCODE_DOWN: return named("ArrowDown");
        case SDL_SCANCODE_LEFT: return named("ArrowLeft");
        case SDL_SCANCODE_RIGHT: return named("ArrowRight");
        case SDL_SCANCODE_INSERT: return named("Insert");
        case SDL_SCANCODE_MINUS:
        case SDL_SCANCODE_KP_MINUS: return named("Minus");
        case SDL_SCANCODE_KP_PLUS: return named("Plus");
        case SDL_SCANCODE_EQUALS:
        case SDL_SCANCODE_KP_EQUALS: return named("Equals");
        case SDL_SCANCODE_PERIOD:
        case SDL_SCANCODE_KP_PERIOD: return named("Period");
        case SDL_SCANCODE_COMMA: return named("Comma");
        case SDL_SCANCODE_SEMICOLON: return named("Semicolon");
        case SDL_SCANCODE_SLASH:
        case SDL_SCANCODE_KP_DIVIDE: return named("Slash");
        case SDL_SCANCODE_BACKSLASH:
        case SDL_SCANCODE_NONUSBACKSLASH: return named("Backslash");
        case SDL_SCANCODE_LEFTBRACKET: return named("OpenBracket");
        case SDL_SCANCODE_RIGHTBRACKET: return named("CloseBracket");
        case SDL_SCANCODE_GRAVE: return named("Backtick");
        case SDL_SCANCODE_APOSTROPHE: return named("Quote");
        default: return std::nullopt;
    }
}

}  // namespace qm
