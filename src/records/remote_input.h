#pragma once
// One remote mouse or keyboard input, viewer to host, and its JSON form: externally tagged and
// compact, {"Wheel":-120}, {"Pointer":{"x":0.5,"y":0.25}}, {"Text":"..."}, ... The struct
// variants may also be read as arrays of their members in declaration order.

#include <cstdint>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "core/error.h"
#include "records/json_reader.h"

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

// Appends the compact JSON of input to out. A coordinate that is not finite is written as null,
// which no reader takes back.
void write_remote_input(const RemoteInput& input, Bytes& out);
// The compact JSON of input as a new buffer.
Bytes remote_input_json(const RemoteInput& input);

// Reads one RemoteInput value at the reader's position (the value only: what follows is the
// caller's business).
json::Status read_remote_input(json::Reader& reader, RemoteInput& out);

// Reads the whole payload as one RemoteInput (whitespace around it allowed, nesting at most 128
// levels); anything else fails with the reader's text, kind InvalidData.
Result<RemoteInput> parse_remote_input(ByteView bytes);

}  // namespace qm
