#include "records/server_records.h"

#include <optional>

namespace qm {
namespace {

// The members that a RelayRequest adds after the PresenceRequest members.
struct RelaySessionOptions {
    bool observe_paired_peer = false;
    std::uint8_t file_stream_version = 0;
};

constexpr auto json_layout(const RelaySessionOptions*) {
    using namespace json;
    return record(
        "struct RelayRequest",
        field("observe_paired_peer", &RelaySessionOptions::observe_paired_peer, omit_default),
        field("file_stream_version", &RelaySessionOptions::file_stream_version, omit_default));
}

Result<void> as_result(json::Reader& r, json::Status s) {
    if (s) s = r.finish();
    if (!s) return fail(ErrorKind::InvalidData, r.fix(std::move(s.error())).text());
    return {};
}

}  // namespace

void write_presence_request(const PresenceRequest& request, Bytes& out) {
    // Nothing in the record can fail to write.
    (void)json::append(request, out, json::Layout::compact);
}

Result<Bytes> relay_request_to_vec(const RelayRequest& request) {
    Bytes out;
    json::Writer w(out, json::Layout::compact);
    w.begin_object();
    json::write_record_members(w, request.request);
    json::write_record_members(
        w, RelaySessionOptions{request.observe_paired_peer, request.file_stream_version});
    w.end_object();
    if (w.error()) return fail(*w.error());
    return out;
}

Result<RelayResponse> read_relay_response(ByteView bytes) {
    return json::parse<RelayResponse>(bytes);
}

Result<RelayRequest> read_relay_request(ByteView bytes) {
    json::Reader r(bytes);
    RelayRequest out;
    json::Status s = [&]() -> json::Status {
        auto c = r.peek();
        if (!c) return json::fail(r.peek_error(json::ErrorCode::EofWhileParsingValue));
        if (*c != '{') return json::fail(r.invalid_type_here("struct RelayRequest"));
        // One object holds the members of two records: read it once for each, each pass
        // skipping the other's members.
        auto span = r.capture_value();
        if (!span) return json::fail(span.error());
        json::Reader presence = r.sub_reader(*span);
        if (auto p = json::Codec<PresenceRequest>::read(presence, out.request); !p)
            return json::fail(presence.fix(std::move(p.error())));
        RelaySessionOptions options;
        json::Reader rest = r.sub_reader(*span);
        if (auto o = json::Codec<RelaySessionOptions>::read(rest, options); !o)
            return json::fail(rest.fix(std::move(o.error())));
        out.observe_paired_peer = options.observe_paired_peer;
        out.file_stream_version = options.file_stream_version;
        return {};
    }();
    if (auto done = as_result(r, std::move(s)); !done) return fail(done.error());
    return out;
}

Result<PresenceRequest> read_presence_request(ByteView bytes) {
    return json::parse<PresenceRequest>(bytes);
}

void write_relay_response(const RelayResponse& response, Bytes& out) {
    (void)json::append(response, out, json::Layout::compact);
}

Result<Bytes> handshake_to_vec(const Handshake& handshake) {
    Bytes out;
    json::Writer w(out, json::Layout::compact);
    w.begin_object();
    std::visit(
        [&](const auto& alt) {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            if constexpr (std::is_same_v<Alt, RelayReady>) {
                w.key("type");
                w.string_value("ready");
                w.key("data");
                json::Codec<RelayReady>::write(w, alt);
            } else if constexpr (std::is_same_v<Alt, RelayReject>) {
                w.key("type");
                w.string_value("rejected");
                w.key("data");
                json::Codec<RelayReject>::write(w, alt);
            } else {
                w.key("type");
                w.string_value("hosts");
                w.key("data");
                json::Codec<std::vector<std::string>>::write(w, alt.numbers);
            }
        },
        handshake.response);
    w.key("file_stream_version");
    w.u64_value(handshake.file_stream_version);
    w.end_object();
    if (w.error()) return fail(*w.error());
    return out;
}

namespace {

// The held-aside `type` of a Handshake: a name, its position, or the one-member object form. A
// boolean, null, negative number or array there is a value of the wrong kind for a variant
// identifier, told as such after the value was read over (as a number out of range is).
json::Status read_response_type(json::Reader& tag, std::span<const std::string_view> names,
                                 std::size_t& index) {
    const auto c = tag.peek();
    if (c == std::optional<std::uint8_t>('[')) {
        if (auto k = tag.skip_value(); !k) return k;
        return json::fail(tag.fix(json::invalid_type("sequence", "variant identifier")));
    }
    if (c && (*c == 't' || *c == 'f' || *c == 'n' || *c == '-'))
        return json::fail(tag.invalid_type_here("variant identifier"));
    return json::read_unit_choice(tag, names, index);
}

}  // namespace

Result<Handshake> parse_handshake(ByteView bytes) {
    json::Reader r(bytes);
    Handshake out;
    std::optional<json::Span> type;
    std::optional<json::Span> data;
    bool version_seen = false;
    json::Status s = json::read_map(r, "struct Handshake", [&](json::MapCursor& cursor) {
        std::string key;
        for (;;) {
            auto more = r.next_key(cursor, &key);
            if (!more) return json::Status(json::fail(more.error()));
            if (!*more) break;
            if (auto c = r.parse_colon(); !c) return c;
            if (key == "file_stream_version") {
                if (version_seen) return json::Status(json::fail(json::duplicate_field(key)));
                version_seen = true;
                if (auto v = json::Codec<std::uint8_t>::read(r, out.file_stream_version); !v)
                    return v;
                continue;
            }
            std::optional<json::Span>* slot = key == "type"   ? &type
                                              : key == "data" ? &data
                                                              : nullptr;
            if (!slot) {
                if (auto k = r.skip_value(); !k) return k;
                continue;
            }
            if (*slot) return json::Status(json::fail(json::duplicate_field(key)));
            auto span = r.capture_value();
            if (!span) return json::Status(json::fail(span.error()));
            *slot = *span;
        }
        if (!type) return json::Status(json::fail(json::missing_field("type")));
        if (!data) return json::Status(json::fail(json::missing_field("data")));
        // Read from the members held aside, where enum values may also come as positions.
        json::ReaderOptions by_index = r.options();
        by_index.variant_index = true;
        static constexpr auto names = json::variant_names<RelayResponse>();
        std::size_t index = 0;
        json::Reader tag = r.sub_reader(*type, by_index);
        if (auto t = read_response_type(tag, names, index); !t)
            return json::Status(json::fail(tag.fix(std::move(t.error()))));
        json::Reader content = r.sub_reader(*data, by_index);
        if (auto d = json::read_variant_data(content, index, out.response); !d)
            return json::Status(json::fail(content.fix(std::move(d.error()))));
        return json::Status{};
    });
    if (auto done = as_result(r, std::move(s)); !done) return fail(done.error());
    return out;
}

}  // namespace qm
