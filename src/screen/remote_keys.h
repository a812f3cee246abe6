#pragma once
// The key names that remote input speaks, shared by both ends: the viewer names the keys its
// user presses (the toolkit's names: "A".."Z", "Num0".."Num9", "F1".."F24", "Enter", "Escape",
// "Tab", "Backspace", "Delete", "Insert", "Space", "Home", "End", "PageUp", "PageDown", the four
// arrows and punctuation such as "Minus", "Period", "Comma"), and the host turns the names it
// knows into virtual keys and ignores the rest.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// A virtual key and whether it is one of the extended keys (the navigation block, arrows).
struct HostKey {
    std::uint16_t virtual_key = 0;
    bool extended = false;
    bool operator==(const HostKey&) const = default;
};

// The key a Key input's name stands for on the host, matched exactly: "F1".."F12", "Tab",
// "End", "Home", "Enter", "Space", "Escape", "PageUp", "PageDown", "Delete", "Backspace", the
// four "Arrow..." names, and one-character names of a letter (either case, the key of the
// capital) or a digit. None for every other name, which the host ignores ("Insert", "Num5",
// "F13", "Minus", and one-character names such as "." that would name unrelated keys).
std::optional<HostKey> host_key_for_name(std::string_view name);

// The viewer's name of a key by its position on the keyboard (an SDL scancode), so that
// shortcuts keep their keys under any layout; none for keys without a name (modifiers, ...).
std::optional<std::string_view> key_name_for_scancode(std::int32_t scancode);

}  // namespace qm
