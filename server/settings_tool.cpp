#include "server/settings_tool.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/json_binding.h"
#include "records/settings.h"

namespace qm::server {
namespace {

// Any JSON value, kept as read so that it can be written back unchanged.
struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    json::Number number;
    std::string text;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
};

json::Status read_value(json::Reader& r, Value& out) {
    auto c = r.peek();
    if (!c) return json::fail(r.peek_error(json::ErrorCode::EofWhileParsingValue));
    switch (*c) {
        case 'n': out.kind = Value::Kind::Null; return r.read_null("a value");
        case 't':
        case 'f': out.kind = Value::Kind::Bool; return r.read_bool(out.boolean, "a value");
        case '"': out.kind = Value::Kind::String; return r.read_string(out.text, "a value");
        case '[':
            out.kind = Value::Kind::Array;
            return json::read_list(r, "a value", [&](json::ListCursor& cursor) -> json::Status {
                for (;;) {
                    auto more = r.next_element(cursor);
                    if (!more) return json::fail(more.error());
                    if (!*more) return {};
                    if (auto s = read_value(r, out.items.emplace_back()); !s) return s;
                }
            });
        case '{':
            out.kind = Value::Kind::Object;
            return json::read_map(r, "a value", [&](json::MapCursor& cursor) -> json::Status {
                for (;;) {
                    std::string key;
                    auto more = r.next_key(cursor, &key);
                    if (!more) return json::fail(more.error());
                    if (!*more) return {};
                    if (auto s = r.parse_colon(); !s) return s;
                    auto& m = out.members.emplace_back(std::move(key), Value{});
                    if (auto s = read_value(r, m.second); !s) return s;
                }
            });
        default: out.kind = Value::Kind::Number; return r.read_number(out.number, "a value");
    }
}

void write_value(json::Writer& w, const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: w.null_value(); break;
        case Value::Kind::Bool: w.bool_value(v.boolean); break;
        case Value::Kind::String: w.string_value(v.text); break;
        case Value::Kind::Number:
            if (v.number.kind == json::Number::Kind::unsigned_integer)
                w.u64_value(v.number.u);
            else if (v.number.kind == json::Number::Kind::negative_integer)
                w.i64_value(v.number.i);
            else
                w.f64_value(v.number.f);
            break;
        case Value::Kind::Array:
            w.begin_array();
            for (const auto& item : v.items) write_value(w, item);
            w.end_array();
            break;
        case Value::Kind::Object:
            w.begin_object();
            for (const auto& [key, value] : v.members) {
                w.key(key);
                write_value(w, value);
            }
            w.end_object();
            break;
    }
}

// Never asked to seal: the start values hold no access key.
class NoKeyProtector final : public KeyProtector {
public:
    Result<Bytes> protect_key(ByteView, bool) const override {
        return fail(ErrorKind::Other, "the start values hold no key");
    }
};

// The settings a program writes at its first start, as one JSON object in the file's key order.
Result<Value> start_values() {
    auto bytes = serialize_settings(default_settings(), NoKeyProtector{});
    if (!bytes) return fail(bytes.error());
    json::Reader r(*bytes);
    Value v;
    json::Status s = read_value(r, v);
    if (s) s = r.finish();
    if (!s) return fail(ErrorKind::InvalidData, r.fix(std::move(s.error())).text());
    return v;
}

}  // namespace

Result<void> update_settings_file(const SettingsUpdate& update) {
    namespace fs = std::filesystem;
    Value root;
    root.kind = Value::Kind::Object;
    std::error_code ec;
    if (fs::exists(update.file, ec)) {
        std::ifstream in(update.file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            return fail(ErrorKind::Other, fmt::format("cannot read {}", update.file.string()));
        json::Reader r(as_bytes(bytes));
        root = Value{};
        json::Status s = r.peek() == std::optional<std::uint8_t>('{')
                             ? read_value(r, root)
                             : json::Status(json::fail(r.invalid_type_here("an object")));
        if (s) s = r.finish();
        if (!s)
            return fail(ErrorKind::InvalidData, fmt::format("{}: {}", update.file.string(),
                                                            r.fix(std::move(s.error())).text()));
    }
    // A fresh file, or one of an older build that lacks members, gets the start values for every
    // member it does not have, so the program accepts it as it would its own.
    auto defaults = start_values();
    if (!defaults) return fail(defaults.error());
    for (auto& [key, value] : defaults->members) {
        const bool present = std::any_of(root.members.begin(), root.members.end(),
                                         [&](const auto& m) { return m.first == key; });
        if (!present) root.members.emplace_back(key, std::move(value));
    }
    for (const auto& [key, text] : update.values) {
        Value v;
        v.kind = Value::Kind::String;
        v.text = text;
        auto it = std::find_if(root.members.begin(), root.members.end(),
                               [&](const auto& m) { return m.first == key; });
        if (it != root.members.end())
            it->second = std::move(v);
        else
            root.members.emplace_back(key, std::move(v));
    }
    Bytes out;
    json::Writer w(out, json::Layout::pretty);
    write_value(w, root);
    if (w.error()) return fail(*w.error());

    const fs::path folder = update.file.has_parent_path() ? update.file.parent_path() : ".";
    fs::create_directories(folder, ec);
    if (ec)
        return fail(ErrorKind::Other,
                    fmt::format("cannot create {}: {}", folder.string(), ec.message()));
    const fs::path temporary = update.file.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size()));
        file.close();
        if (!file)
            return fail(ErrorKind::Other, fmt::format("cannot write {}", temporary.string()));
    }
    fs::rename(temporary, update.file, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return fail(ErrorKind::Other, fmt::format("cannot replace {}", update.file.string()));
    }
    return {};
}

}  // namespace qm::server
