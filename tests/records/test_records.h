#pragma once
// Records used only by the tests: each field type and each kind of enum the binding offers, so
// the reader's rules can be checked apart from the program's own records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json_binding.h"
#include "records/socket_address.h"

namespace qm::records_test {

enum class Color { Red, Green, Blue };
enum class Pair { WaitingForPeer, Connected };

constexpr auto json_layout(const Color*) {
    return json::unit_enum<Color>("Red", "Green", "Blue");
}
constexpr auto json_layout(const Pair*) {
    return json::unit_enum<Pair>("WaitingForPeer", "Connected");
}

// Every member may be missing, so syntax cases can use the smallest documents.
struct Knobs {
    std::uint8_t a8 = 0;
    std::uint16_t a16 = 0;
    std::uint64_t count = 0;
    std::int32_t i = 0;
    float f = 0;
    std::optional<std::string> s;
    bool flag = false;
    std::vector<std::string> list;
    Color color = Color::Red;
    Pair pair = Pair::WaitingForPeer;
    bool operator==(const Knobs&) const = default;
};

constexpr auto json_layout(const Knobs*) {
    using namespace json;
    return record("struct Knobs", field("a8", &Knobs::a8, defaulted),
                  field("a16", &Knobs::a16, defaulted),
                  field<Usize>("count", &Knobs::count, defaulted), field("i", &Knobs::i, defaulted),
                  field("f", &Knobs::f, defaulted), field("s", &Knobs::s, omit_default),
                  field("flag", &Knobs::flag, omit_default), field("list", &Knobs::list, defaulted),
                  field("color", &Knobs::color, defaulted), field("pair", &Knobs::pair, defaulted));
}

struct Addresses {
    Ipv4SocketAddress v4;
    SocketAddress any;
    bool operator==(const Addresses&) const = default;
};

constexpr auto json_layout(const Addresses*) {
    using namespace json;
    return record("struct Addresses", field("v4", &Addresses::v4, defaulted),
                  field("any", &Addresses::any, defaulted));
}

// An adjacently tagged enum shaped like a server answer.
struct ReadyLike {
    std::uint16_t protocol_version = 0;
    std::string relay_role;
    Pair status = Pair::WaitingForPeer;
    bool operator==(const ReadyLike&) const = default;
};
struct RejectLike {
    Color code = Color::Red;
    std::string message;
    bool operator==(const RejectLike&) const = default;
};
using Response = std::variant<ReadyLike, RejectLike, std::vector<std::string>>;

constexpr auto json_layout(const ReadyLike*) {
    using namespace json;
    return record("struct RelayReady", field("protocol_version", &ReadyLike::protocol_version),
                  field("relay_role", &ReadyLike::relay_role), field("status", &ReadyLike::status));
}
constexpr auto json_layout(const RejectLike*) {
    using namespace json;
    return record("struct RelayReject", field("code", &RejectLike::code),
                  field("message", &RejectLike::message));
}
constexpr auto json_layout(const Response*) {
    using namespace json;
    return adjacent_enum<Response>(
        "adjacently tagged enum RelayResponse", "type", "data", newtype_case<ReadyLike>("ready"),
        newtype_case<RejectLike>("rejected"), newtype_case<std::vector<std::string>>("hosts"));
}

// An externally tagged enum with each kind of case, shaped like pointer input.
struct PointerIn {
    float x = 0;
    float y = 0;
    bool operator==(const PointerIn&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
using Input = std::variant<std::int32_t, PointerIn, std::string, Stop>;

constexpr auto json_layout(const PointerIn*) {
    using namespace json;
    return record("struct variant Input::Pointer", field("x", &PointerIn::x),
                  field("y", &PointerIn::y));
}
constexpr auto json_layout(const Input*) {
    using namespace json;
    return tagged_enum<Input>(newtype_case<std::int32_t>("Wheel"),
                              struct_case<PointerIn>("Pointer"), newtype_case<std::string>("Text"),
                              unit_case<Stop>("Stop"));
}

// Nesting of every container kind, for the writer's layouts.
struct Inner {
    std::string name;
    bool on = false;
    bool operator==(const Inner&) const = default;
};
struct Empty {
    bool operator==(const Empty&) const = default;
};
struct Doc {
    std::string text;
    std::vector<Inner> items;
    std::vector<std::string> none_yet;
    std::array<std::uint8_t, 2> bytes{};
    std::optional<Inner> missing;
    Empty empty;
    float f = 0;
    std::int32_t delta = 0;
    bool operator==(const Doc&) const = default;
};

constexpr auto json_layout(const Inner*) {
    using namespace json;
    return record("struct Inner", field("name", &Inner::name), field("on", &Inner::on));
}
constexpr auto json_layout(const Empty*) {
    return json::record<Empty>("struct Empty");
}
constexpr auto json_layout(const Doc*) {
    using namespace json;
    return record("struct Doc", field("text", &Doc::text), field("items", &Doc::items),
                  field("none_yet", &Doc::none_yet), field("bytes", &Doc::bytes),
                  field("missing", &Doc::missing), field("empty", &Doc::empty), field("f", &Doc::f),
                  field("delta", &Doc::delta));
}

// The error text of reading `input` as T, or "ok".
template <class T>
std::string error_of(std::string_view input, json::ReaderOptions options = {}) {
    auto r = json::parse<T>(as_bytes(input), options);
    return r ? std::string("ok") : r.error().text;
}

}  // namespace qm::records_test
