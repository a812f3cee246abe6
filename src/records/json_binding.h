#pragma once
// Binding of the program's records to their JSON form. A record is a plain struct; one constexpr
// function `json_layout`, declared beside the type (found by argument-dependent lookup, so any
// namespace under qm and any folder will do), lists its JSON form once, and the one generic
// reader and writer below serve it in both layouts.
//
//   struct DropReceipt {
//       std::uint64_t saved = 0;
//       std::optional<std::string> last_path;   // optional: null or missing both read as absent
//       bool phone = false;
//   };
//   constexpr auto json_layout(const DropReceipt*) {
//       using namespace qm::json;
//       return record("struct DropReceipt",                     // expected-type text
//                     field<Usize>("saved", &DropReceipt::saved),  // codec chosen by hand
//                     field("last_path", &DropReceipt::last_path), // written as null when absent
//                     field("phone", &DropReceipt::phone, omit_default));  // skipped when false
//   }
//   ... qm::json::parse<DropReceipt>(bytes)  /  qm::json::append(receipt, buffer, Layout::compact)
//
// Field types with a built-in codec: bool, std::string (UTF-8), std::uint8_t/16/32/64 ("u8"...),
// std::int32_t, std::int64_t, float ("f32"), double, std::optional<T>, std::vector<T> (Bytes
// included), std::array<T, N> (fixed byte arrays), and every type with a json_layout: records,
// unit enums (an enum class with values 0..N-1 in order), and enums with data held in a
// std::variant of distinct alternative types (one of them from the layout's own namespace, so
// that the lookup finds the layout):
//
//   enum class Status { WaitingForPeer, Connected };
//   constexpr auto json_layout(const Status*) {
//       return qm::json::unit_enum<Status>("WaitingForPeer", "Connected");
//   }
//   struct Saved { std::string path; };
//   using Outcome = std::variant<std::uint64_t, Saved, Point>;
//   constexpr auto json_layout(const Outcome*) {              // {"Offset":0}, {"Saved":"..."}
//       using namespace qm::json;
//       return tagged_enum<Outcome>(newtype_case<std::uint64_t>("Offset"),  // payload is the alt
//                                  newtype_case("Saved", &Saved::path),    // payload is a member
//                                  struct_case<Point>("Point"));           // Point has a layout
//   }
//   adjacent_enum<V>("adjacently tagged enum X", "type", "data", cases...) gives the
//   {"type": name, "data": payload} form; unit_case<Alt>(name) is a variant without data.
//
// Field options: `defaulted` (a missing key, or a value cut off the end of the array form, keeps
// the member's default value), `omit_default` (not written while equal to its default; implies
// `defaulted`). Without them a field is required, except that an optional field may be missing
// from the object form (not from the array form). A field type of its own gets a codec: a struct
// with `using value_type`, `static std::string_view expecting()`, `static Status read(Reader&,
// value_type&)` and `static void write(Writer&, const value_type&)`, given as field<C>(...), or
// as a specialisation qm::json::Codec<T> to serve every field of type T.
//
// Reading follows one set of rules for every record: keys in any order, unknown keys skipped
// with their values, a key twice refused, the first missing required field named, the array form
// of the fields in declaration order, whitespace only after the value, 128 levels of nesting.
//
// Declare a type's json_layout right after the type, before any other record names it as a
// field type. For forms the layouts do not cover, a codec reads with the Reader's calls
// (capture_value/sub_reader to read a value twice or later, read_unit_choice, read_list_or_map)
// and writes with the Writer; read_variant_data and write_record_members help with members
// that belong to an embedded record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "records/json_reader.h"
#include "records/json_writer.h"

namespace qm::json {

// The codec of a field type; specialise it for a type of your own (see above).
template <class T>
struct Codec;

// ---- number helpers (json_binding.cpp) -------------------------------------------------------

// Reads a non-negative integer no larger than max; other numbers fail naming `expecting`.
Status read_unsigned(Reader& r, std::uint64_t& out, std::uint64_t max, std::string_view expecting);
// Reads an integer within [min, max].
Status read_signed(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view expecting);
// Reads any number as a double; as a float it is rounded, and saturates to infinity.
Status read_double(Reader& r, double& out, std::string_view expecting);
Status read_float(Reader& r, float& out, std::string_view expecting);
// Reads a unit enum value: its name as a string, or an object with the name as its only key and
// null as its value (and, with ReaderOptions::variant_index, its position as a number).
Status read_unit_choice(Reader& r, std::span<const std::string_view> names, std::size_t& index);

// ---- containers -------------------------------------------------------------------------------

namespace detail {

template <class Body>
Status list_body(Reader& r, Body& body) {
    if (auto s = r.enter(); !s) return s;
    r.eat();
    ListCursor cursor;
    Status ret = body(cursor);
    r.leave();
    // The list is closed even after a failed member: an unpositioned error then points past it.
    Status end = r.end_list();
    if (!ret) return fail(r.fix(std::move(ret.error())));
    if (!end) return fail(r.fix(std::move(end.error())));
    return {};
}

template <class Body>
Status map_body(Reader& r, Body& body) {
    if (auto s = r.enter(); !s) return s;
    r.eat();
    MapCursor cursor;
    Status ret = body(cursor);
    r.leave();
    Status end = r.end_object();
    if (!ret) return fail(r.fix(std::move(ret.error())));
    if (!end) return fail(r.fix(std::move(end.error())));
    return {};
}

}  // namespace detail

// Reads a JSON array; body(ListCursor&) reads the elements with r.next_element().
template <class Body>
Status read_list(Reader& r, std::string_view expecting, Body&& body) {
    auto c = r.peek();
    if (!c) return fail(r.peek_error(ErrorCode::EofWhileParsingValue));
    if (*c != '[') return fail(r.invalid_type_here(expecting));
    return detail::list_body(r, body);
}

// Reads a JSON object; body(MapCursor&) reads the members with r.next_key() and r.parse_colon().
template <class Body>
Status read_map(Reader& r, std::string_view expecting, Body&& body) {
    auto c = r.peek();
    if (!c) return fail(r.peek_error(ErrorCode::EofWhileParsingValue));
    if (*c != '{') return fail(r.invalid_type_here(expecting));
    return detail::map_body(r, body);
}

// Reads a record given either as an array of its values or as an object.
template <class ListBody, class MapBody>
Status read_list_or_map(Reader& r, std::string_view expecting, ListBody&& on_list, MapBody&& on_map,
                        bool allow_list = true) {
    auto c = r.peek();
    if (!c) return fail(r.peek_error(ErrorCode::EofWhileParsingValue));
    if (*c == '[' && allow_list) return detail::list_body(r, on_list);
    if (*c == '{') return detail::map_body(r, on_map);
    return fail(r.invalid_type_here(expecting));
}

// ---- built-in codecs --------------------------------------------------------------------------

template <>
struct Codec<bool> {
    using value_type = bool;
    static std::string_view expecting() { return "a boolean"; }
    static Status read(Reader& r, bool& v) { return r.read_bool(v, expecting()); }
    static void write(Writer& w, bool v) { w.bool_value(v); }
};

template <>
struct Codec<std::string> {
    using value_type = std::string;
    static std::string_view expecting() { return "a string"; }
    static Status read(Reader& r, std::string& v) { return r.read_string(v, expecting()); }
    static void write(Writer& w, const std::string& v) { w.string_value(v); }
};

namespace detail {
template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(T) == 1)
        return "u8";
    else if constexpr (sizeof(T) == 2)
        return "u16";
    else if constexpr (sizeof(T) == 4)
        return "u32";
    else
        return "u64";
}
}  // namespace detail

template <class T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
         std::is_integral_v<T>) struct Codec<T> {
    using value_type = T;
    static std::string_view expecting() { return detail::unsigned_name<T>(); }
    static Status read(Reader& r, T& v) {
        std::uint64_t u = 0;
        if (auto s = read_unsigned(r, u, static_cast<std::uint64_t>(T(~T{0})), expecting()); !s)
            return s;
        v = static_cast<T>(u);
        return {};
    }
    static void write(Writer& w, T v) { w.u64_value(v); }
};

// A count: an unsigned 64-bit integer whose messages name "usize".
struct Usize {
    using value_type = std::uint64_t;
    static std::string_view expecting() { return "usize"; }
    static Status read(Reader& r, std::uint64_t& v) {
        return read_unsigned(r, v, ~std::uint64_t{0}, expecting());
    }
    static void write(Writer& w, std::uint64_t v) { w.u64_value(v); }
};

template <>
struct Codec<std::int32_t> {
    using value_type = std::int32_t;
    static std::string_view expecting() { return "i32"; }
    static Status read(Reader& r, std::int32_t& v) {
        std::int64_t i = 0;
        if (auto s = read_signed(r, i, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max(), expecting());
            !s)
            return s;
        v = static_cast<std::int32_t>(i);
        return {};
    }
    static void write(Writer& w, std::int32_t v) { w.i64_value(v); }
};

template <>
struct Codec<std::int64_t> {
    using value_type = std::int64_t;
    static std::string_view expecting() { return "i64"; }
    static Status read(Reader& r, std::int64_t& v) {
        return read_signed(r, v, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max(), expecting());
    }
    static void write(Writer& w, std::int64_t v) { w.i64_value(v); }
};

template <>
struct Codec<float> {
    using value_type = float;
    static std::string_view expecting() { return "f32"; }
    static Status read(Reader& r, float& v) { return read_float(r, v, expecting()); }
    static void write(Writer& w, float v) { w.f32_value(v); }
};

template <>
struct Codec<double> {
    using value_type = double;
    static std::string_view expecting() { return "f64"; }
    static Status read(Reader& r, double& v) { return read_double(r, v, expecting()); }
    static void write(Writer& w, double v) { w.f64_value(v); }
};

// An optional value in the codec C: null (or a missing key in the object form) is absent.
template <class C>
struct OptionalOf {
    using value_type = std::optional<typename C::value_type>;
    static constexpr bool may_be_absent = true;
    static std::string_view expecting() { return "option"; }
    static Status read(Reader& r, value_type& v) {
        auto null = r.take_null();
        if (!null) return fail(null.error());
        if (*null) {
            v.reset();
            return {};
        }
        return C::read(r, v.emplace());
    }
    static void write(Writer& w, const value_type& v) {
        if (v)
            C::write(w, *v);
        else
            w.null_value();
    }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

// A list of any length with elements in the codec C.
template <class C>
struct ListOf {
    using value_type = std::vector<typename C::value_type>;
    static std::string_view expecting() { return "a sequence"; }
    static Status read(Reader& r, value_type& v) {
        v.clear();
        return read_list(r, expecting(), [&](ListCursor& cursor) -> Status {
            for (;;) {
                auto more = r.next_element(cursor);
                if (!more) return fail(more.error());
                if (!*more) return {};
                if (auto s = C::read(r, v.emplace_back()); !s) return s;
            }
        });
    }
    static void write(Writer& w, const value_type& v) {
        w.begin_array();
        for (const auto& e : v) C::write(w, e);
        w.end_array();
    }
};

template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

// Exactly N elements in the codec C: fewer fail with "invalid length", more with "trailing
// characters".
template <class C, std::size_t N>
struct ArrayOf {
    using value_type = std::array<typename C::value_type, N>;
    static std::string_view expecting() {
        static const std::string text = "an array of length " + std::to_string(N);
        return text;
    }
    static Status read(Reader& r, value_type& v) {
        return read_list(r, expecting(), [&](ListCursor& cursor) -> Status {
            for (std::size_t i = 0; i < N; ++i) {
                auto more = r.next_element(cursor);
                if (!more) return fail(more.error());
                if (!*more) return fail(invalid_length(i, expecting()));
                if (auto s = C::read(r, v[i]); !s) return s;
            }
            return {};
        });
    }
    static void write(Writer& w, const value_type& v) {
        w.begin_array();
        for (const auto& e : v) C::write(w, e);
        w.end_array();
    }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> : ArrayOf<Codec<T>, N> {};

// ---- layouts ----------------------------------------------------------------------------------

struct Defaulted {};
inline constexpr Defaulted defaulted{};
struct OmitDefault {};
inline constexpr OmitDefault omit_default{};
struct AutoCodec {};

template <class C>
concept MayBeAbsent = requires {
    requires C::may_be_absent;
};

template <class Owner, class Member, class C, bool Default, bool Omit>
struct Field {
    using owner_type = Owner;
    using member_type = Member;
    using codec = C;
    static constexpr bool is_defaulted = Default || Omit;
    static constexpr bool omit_when_default = Omit;
    std::string_view name;
    Member Owner::*member;
};

// One member of a record: its JSON key, the struct member, options (defaulted, omit_default);
// the codec is Codec<Member> unless given as the first template argument.
template <class C = AutoCodec, class Owner, class Member, class... Options>
constexpr auto field(std::string_view name, Member Owner::*member, Options...) {
    using Chosen = std::conditional_t<std::is_same_v<C, AutoCodec>, Codec<Member>, C>;
    static_assert(std::is_same_v<typename Chosen::value_type, Member>,
                  "the codec does not read the member's type");
    constexpr bool is_default = (std::is_same_v<Options, Defaulted> || ...);
    constexpr bool omit = (std::is_same_v<Options, OmitDefault> || ...);
    return Field<Owner, Member, Chosen, is_default, omit>{name, member};
}

template <class T, class... Fields>
struct RecordLayout {
    std::string_view name;  // expected-type text: "struct FileOffer"
    std::tuple<Fields...> fields;
    bool object_only = false;

    // The record is read from an object only; an array fails as a wrong type.
    constexpr RecordLayout only_object() const {
        RecordLayout copy = *this;
        copy.object_only = true;
        return copy;
    }
};

namespace detail {
// Not a constant expression: a layout that calls it fails to compile.
inline void duplicate_name_in_layout() {
    std::abort();
}

template <std::size_t N>
constexpr void check_unique(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (names[i] == names[j]) duplicate_name_in_layout();
}

template <class... Fs>
struct FirstOwner {
    using type = void;
};
template <class F, class... Fs>
struct FirstOwner<F, Fs...> {
    using type = typename F::owner_type;
};
}  // namespace detail

// A record: its expected-type text and its fields in declaration order.
template <class T = void, class... Fields>
constexpr auto record(std::string_view name, Fields... fields) {
    using Owner =
        std::conditional_t<std::is_void_v<T>, typename detail::FirstOwner<Fields...>::type, T>;
    static_assert(!std::is_void_v<Owner>, "give the record type: record<T>(name)");
    static_assert((std::is_same_v<typename Fields::owner_type, Owner> && ...),
                  "every field must belong to the record");
    detail::check_unique(std::array<std::string_view, sizeof...(Fields)>{fields.name...});
    return RecordLayout<Owner, Fields...>{name, std::tuple<Fields...>{fields...}};
}

template <class E, std::size_t N>
struct UnitEnumLayout {
    std::array<std::string_view, N> names;
};

// A unit enum: the names of its values 0, 1, ... in order.
template <class E, class... Names>
constexpr auto unit_enum(Names... names) {
    static_assert(std::is_enum_v<E>);
    UnitEnumLayout<E, sizeof...(Names)> layout{{std::string_view(names)...}};
    detail::check_unique(layout.names);
    return layout;
}

enum class CaseKind { unit, newtype, member, structure };

template <class Alt, CaseKind Kind, class C = void, class M = void>
struct Case {
    using alt = Alt;
    using codec = C;
    static constexpr CaseKind kind = Kind;
    std::string_view name;
    M Alt::*member = nullptr;
};
template <class Alt, CaseKind Kind, class C>
struct Case<Alt, Kind, C, void> {
    using alt = Alt;
    using codec = C;
    static constexpr CaseKind kind = Kind;
    std::string_view name;
};

// A variant without data: the alternative is an empty struct.
template <class Alt>
constexpr auto unit_case(std::string_view name) {
    return Case<Alt, CaseKind::unit>{name};
}
// A variant whose data is the alternative itself, in Codec<Alt> (or the codec C).
template <class Alt, class C = AutoCodec>
constexpr auto newtype_case(std::string_view name) {
    using Chosen = std::conditional_t<std::is_same_v<C, AutoCodec>, Codec<Alt>, C>;
    return Case<Alt, CaseKind::newtype, Chosen>{name};
}
// A variant whose data is one member of the alternative (a wrapper struct).
template <class C = AutoCodec, class Alt, class M>
constexpr auto newtype_case(std::string_view name, M Alt::*member) {
    using Chosen = std::conditional_t<std::is_same_v<C, AutoCodec>, Codec<M>, C>;
    return Case<Alt, CaseKind::member, Chosen, M>{name, member};
}
// A variant whose data is a record: the alternative has its own json_layout record, whose name
// is the expected-type text ("struct variant RemoteInput::Pointer").
template <class Alt>
constexpr auto struct_case(std::string_view name) {
    return Case<Alt, CaseKind::structure>{name};
}

template <class V, class... Cases>
struct TaggedLayout {
    std::tuple<Cases...> cases;
};
template <class V, class... Cases>
struct AdjacentLayout {
    std::string_view name;
    std::string_view tag;
    std::string_view content;
    std::tuple<Cases...> cases;
};

// An enum with data, externally tagged: {"Name": data}; a unit case is written as "Name".
template <class V, class... Cases>
constexpr auto tagged_enum(Cases... cases) {
    detail::check_unique(std::array<std::string_view, sizeof...(Cases)>{cases.name...});
    return TaggedLayout<V, Cases...>{std::tuple<Cases...>{cases...}};
}
// An enum with data, adjacently tagged: {"<tag>": "Name", "<content>": data}, or the array form
// [name, data]. `name` is its expected-type text ("adjacently tagged enum RelayResponse").
template <class V, class... Cases>
constexpr auto adjacent_enum(std::string_view name, std::string_view tag, std::string_view content,
                             Cases... cases) {
    detail::check_unique(std::array<std::string_view, sizeof...(Cases)>{cases.name...});
    return AdjacentLayout<V, Cases...>{name, tag, content, std::tuple<Cases...>{cases...}};
}

template <class T>
concept HasLayout = requires {
    json_layout(static_cast<const T*>(nullptr));
};

template <class T>
inline constexpr auto layout_of = json_layout(static_cast<const T*>(nullptr));

// ---- reading and writing layouts --------------------------------------------------------------

namespace detail {

template <class Tuple, class F>
constexpr void for_each_index(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Calls f(std::get<I>(tuple)) for the first I where it fails, and returns that failure.
template <class Tuple, class F>
Status until_failure(const Tuple& tuple, F&& f) {
    Status result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((!(result = f(std::get<I>(tuple), std::integral_constant<std::size_t, I>{}))) ||
               ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
    return result;
}

template <class L>
std::string record_length_text(const L& layout) {
    constexpr std::size_t n = std::tuple_size_v<decltype(layout.fields)>;
    return std::string(layout.name) + " with " + std::to_string(n) +
           (n == 1 ? " element" : " elements");
}

template <class Tuple>
constexpr auto case_names(const Tuple& cases) {
    return std::apply(
        [](const auto&... c) { return std::array<std::string_view, sizeof...(c)>{c.name...}; },
        cases);
}

}  // namespace detail

template <class T, class... Fs>
Status read_record_members(Reader& r, const RecordLayout<T, Fs...>& layout, T& out,
                           MapCursor& cursor) {
    constexpr std::size_t n = sizeof...(Fs);
    std::array<bool, n> seen{};
    std::string key;
    for (;;) {
        auto more = r.next_key(cursor, &key);
        if (!more) return fail(more.error());
        if (!*more) break;
        Status st;
        bool known = false;
        detail::for_each_index<std::tuple<Fs...>>([&](auto i) {
            const auto& f = std::get<decltype(i)::value>(layout.fields);
            using F = std::remove_cvref_t<decltype(f)>;
            if (known || f.name != key) return;
            known = true;
            if (seen[decltype(i)::value]) {
                st = fail(duplicate_field(f.name));
                return;
            }
            seen[decltype(i)::value] = true;
            st = r.parse_colon();
            if (st) st = F::codec::read(r, out.*(f.member));
        });
        if (!known) {
            st = r.parse_colon();
            if (st) st = r.skip_value();
        }
        if (!st) return st;
    }
    return detail::until_failure(layout.fields, [&](const auto& f, auto i) -> Status {
        using F = std::remove_cvref_t<decltype(f)>;
        if (seen[decltype(i)::value] || F::is_defaulted) return {};
        if constexpr (MayBeAbsent<typename F::codec>) {
            out.*(f.member) = {};
            return {};
        } else {
            return fail(missing_field(f.name));
        }
    });
}

template <class T, class... Fs>
Status read_record_elements(Reader& r, const RecordLayout<T, Fs...>& layout, T& out,
                            ListCursor& cursor) {
    return detail::until_failure(layout.fields, [&](const auto& f, auto i) -> Status {
        using F = std::remove_cvref_t<decltype(f)>;
        auto more = r.next_element(cursor);
        if (!more) return fail(more.error());
        if (!*more) {
            if (F::is_defaulted) return {};
            return fail(invalid_length(decltype(i)::value, detail::record_length_text(layout)));
        }
        return F::codec::read(r, out.*(f.member));
    });
}

template <class T, class... Fs>
Status read_layout(Reader& r, const RecordLayout<T, Fs...>& layout, T& out) {
    return read_list_or_map(
        r, layout.name, [&](ListCursor& c) { return read_record_elements(r, layout, out, c); },
        [&](MapCursor& c) { return read_record_members(r, layout, out, c); }, !layout.object_only);
}

template <class T, class... Fs>
void write_members(Writer& w, const RecordLayout<T, Fs...>& layout, const T& v) {
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                using F = std::remove_cvref_t<decltype(fd)>;
                if constexpr (F::omit_when_default) {
                    if (v.*(fd.member) == typename F::member_type{}) return;
                }
                w.key(fd.name);
                F::codec::write(w, v.*(fd.member));
            };
            (void)one;
            (one(f), ...);
        },
        layout.fields);
}

template <class T, class... Fs>
void write_layout(Writer& w, const RecordLayout<T, Fs...>& layout, const T& v) {
    w.begin_object();
    write_members(w, layout, v);
    w.end_object();
}

template <class E, std::size_t N>
Status read_layout(Reader& r, const UnitEnumLayout<E, N>& layout, E& out) {
    std::size_t index = 0;
    if (auto s = read_unit_choice(r, layout.names, index); !s) return s;
    out = static_cast<E>(index);
    return {};
}

template <class E, std::size_t N>
void write_layout(Writer& w, const UnitEnumLayout<E, N>& layout, const E& v) {
    auto index = static_cast<std::size_t>(v);
    w.string_value(index < N ? layout.names[index] : std::string_view{});
}

namespace detail {

template <class V, class C>
Status read_case_data(Reader& r, const C& c, V& out) {
    auto& alt = out.template emplace<typename C::alt>();
    if constexpr (C::kind == CaseKind::unit) {
        return r.read_null("unit");
    } else if constexpr (C::kind == CaseKind::newtype) {
        return C::codec::read(r, alt);
    } else if constexpr (C::kind == CaseKind::member) {
        return C::codec::read(r, alt.*(c.member));
    } else {
        return read_layout(r, layout_of<typename C::alt>, alt);
    }
}

template <class C>
void write_case_data(Writer& w, const C& c, const typename C::alt& alt) {
    if constexpr (C::kind == CaseKind::unit) {
        w.null_value();
    } else if constexpr (C::kind == CaseKind::newtype) {
        C::codec::write(w, alt);
    } else if constexpr (C::kind == CaseKind::member) {
        C::codec::write(w, alt.*(c.member));
    } else {
        write_layout(w, layout_of<typename C::alt>, alt);
    }
}

template <class Tuple, class F>
Status with_case(const Tuple& cases, std::size_t index, F&& f) {
    Status result;
    for_each_index<Tuple>([&](auto i) {
        if (decltype(i)::value == index) result = f(std::get<decltype(i)::value>(cases));
    });
    return result;
}

template <class V, class Tuple, class F>
void with_held_case(const Tuple& cases, const V& v, F&& f) {
    bool done = false;
    for_each_index<Tuple>([&](auto i) {
        const auto& c = std::get<decltype(i)::value>(cases);
        using C = std::remove_cvref_t<decltype(c)>;
        if (!done && std::holds_alternative<typename C::alt>(v)) {
            done = true;
            f(c, std::get<typename C::alt>(v));
        }
    });
}

}  // namespace detail

template <class V, class... Cs>
Status read_layout(Reader& r, const TaggedLayout<V, Cs...>& layout, V& out) {
    static constexpr auto names = detail::case_names(layout_of<V>.cases);
    auto c = r.peek();
    if (!c) return fail(r.peek_error(ErrorCode::EofWhileParsingValue));
    std::size_t index = 0;
    if (*c == '"') {
        if (auto s = r.read_variant_name(names, index); !s) return s;
        return detail::with_case(layout.cases, index, [&](const auto& cs) -> Status {
            using C = std::remove_cvref_t<decltype(cs)>;
            if constexpr (C::kind == CaseKind::unit) {
                out.template emplace<typename C::alt>();
                return {};
            } else {
                return fail(invalid_type("unit variant", C::kind == CaseKind::structure
                                                             ? "struct variant"
                                                             : "newtype variant"));
            }
        });
    }
    if (*c != '{') return fail(r.peek_error(ErrorCode::ExpectedSomeValue));
    if (auto s = r.enter(); !s) return s;
    r.eat();
    Status st = r.read_variant_name(names, index);
    if (st) st = r.parse_colon();
    if (st) {
        st = detail::with_case(layout.cases, index,
                               [&](const auto& cs) { return detail::read_case_data(r, cs, out); });
    }
    r.leave();
    if (!st) return st;
    auto close = r.peek();
    if (close == std::optional<std::uint8_t>('}')) {
        r.eat();
        return {};
    }
    if (close) return fail(r.error(ErrorCode::ExpectedSomeValue));
    return fail(r.error(ErrorCode::EofWhileParsingObject));
}

template <class V, class... Cs>
void write_layout(Writer& w, const TaggedLayout<V, Cs...>& layout, const V& v) {
    detail::with_held_case(layout.cases, v, [&](const auto& c, const auto& alt) {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (C::kind == CaseKind::unit) {
            w.string_value(c.name);
        } else {
            w.begin_object();
            w.key(c.name);
            detail::write_case_data(w, c, alt);
            w.end_object();
        }
    });
}

template <class V, class... Cs>
Status read_data_unit(V& out, const AdjacentLayout<V, Cs...>& layout, std::size_t index) {
    return detail::with_case(layout.cases, index, [&](const auto& cs) -> Status {
        using C = std::remove_cvref_t<decltype(cs)>;
        if constexpr (C::kind == CaseKind::unit) out.template emplace<typename C::alt>();
        return {};
    });
}

template <class V, class... Cs>
Status read_layout(Reader& r, const AdjacentLayout<V, Cs...>& layout, V& out) {
    static constexpr auto names = detail::case_names(layout_of<V>.cases);
    auto read_data = [&](Reader& from, std::size_t index) {
        return detail::with_case(layout.cases, index, [&](const auto& cs) {
            return detail::read_case_data(from, cs, out);
        });
    };
    auto is_unit = [&](std::size_t index) {
        bool unit = false;
        detail::for_each_index<std::tuple<Cs...>>([&](auto i) {
            if (decltype(i)::value == index)
                unit = std::tuple_element_t<decltype(i)::value, std::tuple<Cs...>>::kind ==
                       CaseKind::unit;
        });
        return unit;
    };
    auto on_list = [&](ListCursor& cursor) -> Status {
        std::size_t index = 0;
        auto more = r.next_element(cursor);
        if (!more) return fail(more.error());
        if (!*more) return fail(invalid_length(0, layout.name));
        if (auto s = read_unit_choice(r, names, index); !s) return s;
        more = r.next_element(cursor);
        if (!more) return fail(more.error());
        if (!*more) return fail(invalid_length(1, layout.name));
        return read_data(r, index);
    };
    auto on_map = [&](MapCursor& cursor) -> Status {
        std::string key;
        // 0: end of the object, 1: the tag, 2: the content; other members are skipped.
        auto next_relevant = [&]() -> ReadResult<int> {
            for (;;) {
                auto more = r.next_key(cursor, &key);
                if (!more) return fail(more.error());
                if (!*more) return 0;
                if (key == layout.tag) return 1;
                if (key == layout.content) return 2;
                if (auto s = r.parse_colon(); !s) return fail(s.error());
                if (auto s = r.skip_value(); !s) return fail(s.error());
            }
        };
        auto rest_must_be_empty = [&]() -> Status {
            auto k = next_relevant();
            if (!k) return fail(k.error());
            if (*k == 1) return fail(duplicate_field(layout.tag));
            if (*k == 2) return fail(duplicate_field(layout.content));
            return {};
        };
        std::size_t index = 0;
        auto first = next_relevant();
        if (!first) return fail(first.error());
        if (*first == 0) return fail(missing_field(layout.tag));
        if (auto s = r.parse_colon(); !s) return s;
        if (*first == 1) {
            if (auto s = read_unit_choice(r, names, index); !s) return s;
            auto second = next_relevant();
            if (!second) return fail(second.error());
            if (*second == 1) return fail(duplicate_field(layout.tag));
            if (*second == 0) {
                if (is_unit(index)) return read_data_unit(out, layout, index);
                return fail(missing_field(layout.content));
            }
            if (auto s = r.parse_colon(); !s) return s;
            if (auto s = read_data(r, index); !s) return s;
            return rest_must_be_empty();
        }
        // The content came first: hold it aside until the tag says how to read it.
        auto span = r.capture_value();
        if (!span) return fail(span.error());
        auto second = next_relevant();
        if (!second) return fail(second.error());
        if (*second == 0) return fail(missing_field(layout.tag));
        if (*second == 2) return fail(duplicate_field(layout.content));
        if (auto s = r.parse_colon(); !s) return s;
        if (auto s = read_unit_choice(r, names, index); !s) return s;
        Reader held = r.sub_reader(*span);
        if (auto s = read_data(held, index); !s) return fail(held.fix(std::move(s.error())));
        return rest_must_be_empty();
    };
    return read_list_or_map(r, layout.name, on_list, on_map);
}

template <class V, class... Cs>
void write_layout(Writer& w, const AdjacentLayout<V, Cs...>& layout, const V& v) {
    detail::with_held_case(layout.cases, v, [&](const auto& c, const auto& alt) {
        using C = std::remove_cvref_t<decltype(c)>;
        w.begin_object();
        w.key(layout.tag);
        w.string_value(c.name);
        if constexpr (C::kind != CaseKind::unit) {
            w.key(layout.content);
            detail::write_case_data(w, c, alt);
        }
        w.end_object();
    });
}

template <class T, class... Fs>
constexpr std::string_view layout_expecting(const RecordLayout<T, Fs...>& layout) {
    return layout.name;
}
template <class V, class... Cs>
constexpr std::string_view layout_expecting(const AdjacentLayout<V, Cs...>& layout) {
    return layout.name;
}
template <class L>
constexpr std::string_view layout_expecting(const L&) {
    return "enum";
}

template <HasLayout T>
struct Codec<T> {
    using value_type = T;
    static std::string_view expecting() { return layout_expecting(layout_of<T>); }
    static Status read(Reader& r, T& v) { return read_layout(r, layout_of<T>, v); }
    static void write(Writer& w, const T& v) { write_layout(w, layout_of<T>, v); }
};

// ---- pieces for hand-written readers and writers ---------------------------------------------

// Writes the members of record v into the object being written, without its braces: for a
// record whose object holds another record's members at its own level.
template <HasLayout T>
void write_record_members(Writer& w, const T& v) {
    write_members(w, layout_of<T>, v);
}

// The value names of an enum with data (tagged_enum or adjacent_enum), in declaration order.
template <HasLayout V>
constexpr auto variant_names() {
    return detail::case_names(layout_of<V>.cases);
}

// Reads the data of case `index` of an enum with data into out (which then holds that case):
// for readers that find the name and the data apart.
template <HasLayout V>
Status read_variant_data(Reader& r, std::size_t index, V& out) {
    if (index >= variant_names<V>().size()) {
        return fail(
            r.fix(invalid_value("integer `" + std::to_string(index) + "`", "a variant index")));
    }
    return detail::with_case(layout_of<V>.cases, index,
                             [&](const auto& c) { return detail::read_case_data(r, c, out); });
}

// ---- whole documents --------------------------------------------------------------------------

// Reads one value of type T that must fill the whole input (whitespace aside). The error is of
// kind InvalidData with the reader's text, " at line L column C" included.
template <class T>
Result<T> parse(ByteView bytes, ReaderOptions options = {}) {
    Reader r(bytes, options);
    T value{};
    Status s = Codec<T>::read(r, value);
    if (s) s = r.finish();
    if (!s) return qm::fail(ErrorKind::InvalidData, r.fix(std::move(s.error())).text());
    return value;
}

// Appends the JSON of v to out. When a codec fails, out is left as it was and the error returned.
template <class T>
Result<void> append(const T& v, Bytes& out, Layout layout) {
    const std::size_t mark = out.size();
    Writer w(out, layout);
    Codec<T>::write(w, v);
    if (w.error()) {
        out.resize(mark);
        return std::unexpected<Error>(*w.error());
    }
    return {};
}

// The JSON of v as a new buffer.
template <class T>
Result<Bytes> to_bytes(const T& v, Layout layout) {
    Bytes out;
    if (auto r = append(v, out, layout); !r) return std::unexpected<Error>(r.error());
    return out;
}

}  // namespace qm::json
