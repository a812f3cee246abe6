#include "records/remote_input.h"

#include "records/json_binding.h"

namespace qm {

// The layouts stay here: the type is used far more widely than its JSON form.
constexpr auto json_layout(const PointerInput*) {
    using namespace json;
    return record("struct variant RemoteInput::Pointer", field("x", &PointerInput::x),
                  field("y", &PointerInput::y));
}

constexpr auto json_layout(const ButtonInput*) {
    using namespace json;
    return record("struct variant RemoteInput::Button", field("x", &ButtonInput::x),
                  field("y", &ButtonInput::y), field("button", &ButtonInput::button),
                  field("down", &ButtonInput::down));
}

constexpr auto json_layout(const KeyInput*) {
    using namespace json;
    return record("struct variant RemoteInput::Key", field("name", &KeyInput::name),
                  field("ctrl", &KeyInput::ctrl), field("shift", &KeyInput::shift),
                  field("alt", &KeyInput::alt));
}

constexpr auto json_layout(const RemoteInput*) {
    using namespace json;
    return tagged_enum<RemoteInput>(
        newtype_case("Wheel", &WheelInput::delta), struct_case<PointerInput>("Pointer"),
        struct_case<ButtonInput>("Button"), newtype_case("Text", &TextInput::text),
        struct_case<KeyInput>("Key"));
}

void write_remote_input(const RemoteInput& input, Bytes& out) {
    json::Writer w(out, json::Layout::compact);
    json::Codec<RemoteInput>::write(w, input);
}

Bytes remote_input_json(const RemoteInput& input) {
    Bytes out;
    write_remote_input(input, out);
    return out;
}

json::Status read_remote_input(json::Reader& reader, RemoteInput& out) {
    return json::Codec<RemoteInput>::read(reader, out);
}

Result<RemoteInput> parse_remote_input(ByteView bytes) {
    return json::parse<RemoteInput>(bytes);
}

}  // namespace qm
