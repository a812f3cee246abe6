#pragma once
// One remote mouse or keyboard input, viewer to host. Its JSON form (externally tagged:
// {"Wheel":-120}, {"Pointer":{"x":0.5,"y":0.25}}, ...) is bound where the input is read and
// injected.

#include <cstdint>
#include <string>
#include <variant>

namespace qm {

// Wheel delta in Windows units, 120 per notch.
struct WheelInput {
    std::int32_t delta = 0;
    bool operator==(const WheelInput&) const = default;
};

// Position normalised to the remote picture: 0 is the left or top edge, 1 the right or bottom.
struct PointerInput {
    float x = 0;
    float y = 0;
    bool operator==(const PointerInput&) const = default;
};

// button: 0 primary, 1 secondary, 2 middle; down: pressed.
struct ButtonInput {
    float x = 0;
    float y = 0;
    std::uint8_t button = 0;
    bool down = false;
    bool operator==(const ButtonInput&) const = default;
};

// Characters to type.
struct TextInput {
    std::string text;
    bool operator==(const TextInput&) const = default;
};

// A named key with its modifiers.
struct KeyInput {
    std::string name;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool operator==(const KeyInput&) const = default;
};

// The variants in their wire order: Wheel, Pointer, Button, Text, Key.
using RemoteInput = std::variant<WheelInput, PointerInput, ButtonInput, TextInput, KeyInput>;

}  // namespace qm
