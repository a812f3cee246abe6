// The reader's messages and positions, one table for all of them, and the rules that need
// generated input (nesting depth, long texts in messages).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/session_records.h"
#include "test_records.h"

namespace qm::records_test {
namespace {

using Check = std::string (*)(std::string_view);

struct MessageCase {
    const char* what;
    Check check;
    std::string input;
    std::string expected;
};

std::string knobs(std::string_view in) {
    return error_of<Knobs>(in);
}
std::string offer(std::string_view in) {
    return error_of<FileOffer>(in);
}
std::string reply(std::string_view in) {
    return error_of<Reply>(in);
}
std::string lan(std::string_view in) {
    return error_of<LanOffer>(in);
}
std::string drop(std::string_view in) {
    return error_of<DropDestination>(in);
}
std::string addr(std::string_view in) {
    return error_of<Addresses>(in);
}
std::string response(std::string_view in) {
    return error_of<Response>(in);
}
std::string input(std::string_view in) {
    return error_of<Input>(in);
}

const MessageCase kMessages[] = {
    // End of input.
    {"empty", knobs, "", "EOF while parsing a value at line 1 column 0"},
    {"only spaces", knobs, "   ", "EOF while parsing a value at line 1 column 3"},
    {"only a line feed", knobs, "\n", "EOF while parsing a value at line 2 column 0"},
    {"object cut after key", knobs, "{\"a8\"", "EOF while parsing an object at line 1 column 5"},
    {"object cut after colon", knobs, "{\"a8\":", "EOF while parsing a value at line 1 column 6"},
    {"object cut after value", knobs, "{\"a8\":1",
     "EOF while parsing an object at line 1 column 7"},
    {"list cut", knobs, "{\"list\":[\"a\"", "EOF while parsing a list at line 1 column 12"},
    {"string cut", knobs, "{\"s\":\"ab", "EOF while parsing a string at line 1 column 8"},
    {"literal cut", knobs, "{\"flag\":nul", "EOF while parsing a value at line 1 column 11"},
    // Malformed JSON.
    {"text after the object", knobs, "{} x", "trailing characters at line 1 column 4"},
    {"second object", knobs, "{}{}", "trailing characters at line 1 column 3"},
    {"comma before brace", knobs, "{\"a8\":1,}", "trailing comma at line 1 column 9"},
    {"comma before bracket", knobs, "{\"list\":[\"a\",]}", "trailing comma at line 1 column 14"},
    {"no value", knobs, "{\"a8\":x}", "expected value at line 1 column 7"},
    {"no colon", knobs, "{\"a8\" 1}", "expected `:` at line 1 column 7"},
    {"no comma in list", knobs, "{\"list\":[\"a\" \"b\"]}",
     "expected `,` or `]` at line 1 column 14"},
    {"no comma in object", knobs, "{\"a8\":1 \"a16\":2}", "expected `,` or `}` at line 1 column 9"},
    {"number as key", knobs, "{1:2}", "key must be a string at line 1 column 2"},
    {"broken true", knobs, "{\"flag\":tru}", "expected ident at line 1 column 12"},
    {"broken null", knobs, "{\"s\":nil}", "expected ident at line 1 column 7"},
    // Malformed strings.
    {"unknown escape", knobs, R"({"s":"\x"})", "invalid escape at line 1 column 8"},
    {"bad hex escape", knobs, R"({"s":"\uZZZZ"})", "invalid escape at line 1 column 12"},
    {"trailing surrogate alone", knobs, R"({"s":"\uDC00"})",
     "lone leading surrogate in hex escape at line 1 column 12"},
    {"leading surrogate before a letter escape", knobs, R"({"s":"\uD800\u0041"})",
     "lone leading surrogate in hex escape at line 1 column 18"},
    {"leading surrogate then text", knobs, R"({"s":"\uD800x"})",
     "unexpected end of hex escape at line 1 column 13"},
    {"leading surrogate then other escape", knobs, R"({"s":"\uD800\n"})",
     "unexpected end of hex escape at line 1 column 14"},
    {"raw control character", knobs,
     std::string("{\"s\":\"a\x01"
                 "b\"}"),
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
    {"invalid UTF-8", knobs, std::string("{\"s\":\"\xff\"}"),
     "invalid unicode code point at line 1 column 8"},
    {"surrogate encoded in UTF-8", knobs, std::string("{\"s\":\"\xed\xa0\x80\"}"),
     "invalid unicode code point at line 1 column 10"},
    // Malformed numbers.
    {"leading zero", knobs, "{\"a8\":01}", "invalid number at line 1 column 8"},
    {"lone minus", knobs, "{\"a8\":-}", "invalid number at line 1 column 8"},
    {"no fraction digits", knobs, "{\"a8\":1.}", "invalid number at line 1 column 9"},
    {"no exponent digits", knobs, "{\"a8\":1e}", "invalid number at line 1 column 9"},
    {"too large for a double", knobs, "{\"f\":1e400}", "number out of range at line 1 column 10"},
    {"too large negative", knobs, "{\"f\":-1e400}", "number out of range at line 1 column 11"},
    // Wrong types and values.
    {"string for u64", offer, R"({"total_bytes":"5"})",
     "invalid type: string \"5\", expected u64 at line 1 column 18"},
    {"fraction for u64", offer, R"({"total_bytes":1.0})",
     "invalid type: floating point `1.0`, expected u64 at line 1 column 18"},
    {"negative for u64", offer, R"({"total_bytes":-1})",
     "invalid value: integer `-1`, expected u64 at line 1 column 17"},
    {"too large for u64", offer, R"({"total_bytes":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 35"},
    {"minus zero for u64", offer, R"({"total_bytes":-0})",
     "invalid type: floating point `-0.0`, expected u64 at line 1 column 17"},
    {"too large for u16", knobs, R"({"a16":65536})",
     "invalid value: integer `65536`, expected u16 at line 1 column 12"},
    {"negative count", knobs, R"({"count":-1})",
     "invalid value: integer `-1`, expected usize at line 1 column 11"},
    {"too large for i32", knobs, R"({"i":2147483648})",
     "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
    {"too small for i32", knobs, R"({"i":-2147483649})",
     "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
    {"fraction for i32", knobs, R"({"i":1.5})",
     "invalid type: floating point `1.5`, expected i32 at line 1 column 8"},
    {"string for f32", knobs, R"({"f":"x"})",
     "invalid type: string \"x\", expected f32 at line 1 column 8"},
    {"number for bool", knobs, R"({"flag":0})",
     "invalid type: integer `0`, expected a boolean at line 1 column 9"},
    {"boolean for string", offer, R"({"transfer_id":true})",
     "invalid type: boolean `true`, expected a string at line 1 column 19"},
    {"null for string", offer, R"({"transfer_id":null})",
     "invalid type: null, expected a string at line 1 column 19"},
    {"array for string", offer, R"({"transfer_id":[]})",
     "invalid type: sequence, expected a string at line 1 column 15"},
    {"object for byte array", offer, R"({"sha256":{}})",
     "invalid type: map, expected an array of length 32 at line 1 column 10"},
    {"string for list", knobs, R"({"list":"x"})",
     "invalid type: string \"x\", expected a sequence at line 1 column 11"},
    {"string for record", offer, R"("x")",
     "invalid type: string \"x\", expected struct FileOffer at line 1 column 3"},
    {"number for record", drop, "5",
     "invalid type: integer `5`, expected struct DropDestination at line 1 column 1"},
    // Record members.
    {"missing field", offer, R"({"transfer_id":"t"})",
     "missing field `display_name` at line 1 column 19"},
    {"duplicate field", offer, R"({"transfer_id":"a","transfer_id":"a"})",
     "duplicate field `transfer_id` at line 1 column 32"},
    {"array one short", offer, R"(["t","a",1,1])",
     "invalid length 4, expected struct FileOffer with 5 elements at line 1 column 13"},
    {"array one long", offer, R"(["t","a",1,1,null,2])", "trailing characters at line 1 column 19"},
    {"byte 256", drop, R"({"ticket":[256]})",
     "invalid value: integer `256`, expected u8 at line 1 column 14"},
    {"15 bytes for 16", drop, R"({"ticket":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
     "invalid length 15, expected an array of length 16 at line 1 column 41"},
    {"17 bytes for 16", drop, R"({"ticket":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
     "trailing characters at line 1 column 44"},
    {"LanOffer payload as Offer", [](std::string_view in) { return error_of<Offer>(in); },
     R"({"id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"address":"10.0.0.1:9"})",
     "missing field `bytes` at line 1 column 63"},
    // Addresses.
    {"IPv6 for IPv4", lan, R"({"address":"[::1]:80"})",
     "invalid IPv4 socket address syntax at line 1 column 21"},
    {"host name for IPv4", lan, R"({"address":"pc:80"})",
     "invalid IPv4 socket address syntax at line 1 column 18"},
    {"host name for any address", addr, R"({"any":"host:80"})",
     "invalid socket address syntax at line 1 column 16"},
    {"number for address", lan, R"({"address":5})",
     "invalid type: integer `5`, expected IPv4 socket address at line 1 column 12"},
    // Unit enums.
    {"unknown of three", knobs, R"({"color":"Purple"})",
     "unknown variant `Purple`, expected one of `Red`, `Green`, `Blue` at line 1 column 17"},
    {"unknown of two", knobs, R"({"pair":"X"})",
     "unknown variant `X`, expected `WaitingForPeer` or `Connected` at line 1 column 11"},
    {"unit given data", knobs, R"({"color":{"Green":1}})",
     "invalid type: integer `1`, expected unit at line 1 column 19"},
    {"number for unit enum", knobs, R"({"color":1})", "expected value at line 1 column 10"},
    // Enums with data.
    {"bare name for newtype", reply, R"({"id":"x","result":"Saved"})",
     "invalid type: unit variant, expected newtype variant at line 1 column 27"},
    {"unknown case", reply, R"({"id":"x","result":{"Moved":1}})",
     "unknown variant `Moved`, expected one of `Offset`, `Saved`, `Rejected` at line 1 column 27"},
    {"two cases", reply, R"({"id":"x","result":{"Offset":0,"Saved":"x"}})",
     "expected value at line 1 column 30"},
    {"number as case name", reply, R"({"id":"x","result":{5:1}})",
     "invalid type: integer `5`, expected variant identifier at line 1 column 21"},
    {"bare name for struct case", input, R"("Pointer")",
     "invalid type: unit variant, expected struct variant at line 1 column 9"},
    {"struct case missing member", input, R"({"Pointer":{"x":1}})",
     "missing field `y` at line 1 column 18"},
    {"struct case short array", input, R"({"Pointer":[0.5]})",
     "invalid length 1, expected struct variant Input::Pointer with 2 elements at line 1 column "
     "16"},
    {"string for struct case", input, R"({"Pointer":"x"})",
     "invalid type: string \"x\", expected struct variant Input::Pointer at line 1 column 14"},
    // Adjacently tagged enums.
    {"string for adjacent", response, R"("x")",
     "invalid type: string \"x\", expected adjacently tagged enum RelayResponse at line 1 column "
     "3"},
    {"unknown tag", response, R"({"type":"gone","data":1})",
     "unknown variant `gone`, expected one of `ready`, `rejected`, `hosts` at line 1 column 14"},
    {"number as tag", response, R"({"type":0,"data":[]})", "expected value at line 1 column 9"},
    {"no tag", response, R"({"data":[]})", "missing field `type` at line 1 column 11"},
    {"no content", response, R"({"type":"hosts"})", "missing field `data` at line 1 column 16"},
    {"tag twice", response, R"({"type":"hosts","type":"hosts","data":[]})",
     "duplicate field `type` at line 1 column 22"},
    {"content twice", response, R"({"type":"hosts","data":[],"data":[]})",
     "duplicate field `data` at line 1 column 32"},
    {"content before tag, bad", response,
     R"({"data":{"code":"Nope","message":"m"},"type":"rejected"})",
     "unknown variant `Nope`, expected one of `Red`, `Green`, `Blue` at line 1 column 22"},
    {"content of the other case", response,
     R"({"type":"ready","data":{"code":"Red","message":"m"}})",
     "missing field `protocol_version` at line 1 column 51"},
    {"short adjacent array", response, R"(["hosts"])",
     "invalid length 1, expected adjacently tagged enum RelayResponse at line 1 column 9"},
    // Text from the input is shown in safe form.
    {"escape sequence in a string", knobs, R"({"a8":"\u001b[31m"})",
     "invalid type: string \"\\u{1b}[31m\", expected u8 at line 1 column 18"},
    {"line break in a variant name", knobs, R"({"pair":"a\nb"})",
     "unknown variant `a\\nb`, expected `WaitingForPeer` or `Connected` at line 1 column 14"},
};

TEST(RecordsReader, MessageTable) {
    for (const auto& c : kMessages) EXPECT_EQ(c.check(c.input), c.expected) << c.what;
}

TEST(RecordsReader, AcceptedForms) {
    struct Accepted {
        Check check;
        std::string input;
    } cases[] = {
        {knobs, " \t\r\n{}\r\n"},
        {knobs, R"({"f":1e-400,"i":-2147483648,"a8":255,"count":18446744073709551615})"},
        {knobs, R"({"s":"\ud83d\ude00 \u00e9 \/"})"},
        {knobs, R"({"color":{"Green":null},"pair":"Connected"})"},
        {knobs, R"({"unknown":{"deep":[1,{"x":[true,null,"\uDC00"]}],"n":-1.5e300},"unknown":0})"},
        {lan, R"({"id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"address":"10.0.0.1:9","bytes":5})"},
        {addr, R"({"v4":"0.0.0.0:0","any":"[fe80::1%3]:65535"})"},
        {response, R"({"data":{"code":"Blue","message":"m"},"type":"rejected","extra":1})"},
        {response, R"({"type":{"hosts":null},"data":[]})"},
        {response, R"(["hosts",["1234"]])"},
        {input, R"({"Wheel":-120})"},
        {input, R"("Stop")"},
        {input, R"({"Stop":null})"},
        {input, R"({"Pointer":[0.5,1]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.check(c.input), "ok") << c.input;
}

TEST(RecordsReader, NumbersAsEnumPositionsOnlyWhenAsked) {
    const std::string in =
        R"({"type":0,"data":{"protocol_version":2,"relay_role":"r","status":1}})";
    json::ReaderOptions by_index;
    by_index.variant_index = true;
    auto r = json::parse<Response>(as_bytes(in), by_index);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, Response(ReadyLike{2, "r", Pair::Connected}));
    EXPECT_EQ(error_of<Response>(in), "expected value at line 1 column 9");
    EXPECT_EQ(error_of<Response>(R"({"type":7,"data":[]})", by_index),
              "invalid value: integer `7`, expected variant index 0 <= i < 3 at line 1 column 9");
}

TEST(RecordsReader, NestingLimitIs128Levels) {
    // The record itself is the first level.
    auto nested = [](int levels) {
        return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_EQ(knobs(nested(128)), "ok");
    EXPECT_EQ(knobs(nested(129)), "recursion limit exceeded at line 1 column 133");
    // Far deeper input stops at the limit instead of exhausting the stack.
    EXPECT_EQ(knobs("{\"x\":" + std::string(100000, '[')),
              "recursion limit exceeded at line 1 column 133");
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_EQ(knobs(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(RecordsReader, LongInputTextIsCutInMessages) {
    const std::string name(5000, 'A');
    const std::string text = knobs("{\"pair\":\"" + name + "\"}");
    EXPECT_EQ(text.rfind("unknown variant `" + std::string(256, 'A') + "...`, expected", 0), 0u)
        << text;
    // A cut never splits a character: 2-byte letters, 256 bytes kept.
    std::string cyrillic;
    for (int i = 0; i < 300; ++i) cyrillic += "ж";
    const std::string cut = knobs("{\"a8\":\"" + cyrillic + "\"}");
    std::string kept;
    for (int i = 0; i < 128; ++i) kept += "ж";
    EXPECT_NE(cut.find("string \"" + kept + "...\", expected u8"), std::string::npos) << cut;
}

TEST(RecordsReader, MessagesCarryNoControlOrDirectionCharacters) {
    const std::string tricky = "\\u0000\\r\\n\\t\\u007f\\u0085\\u2028\\u202e\\u2066\\\\\\\"";
    for (const std::string& in : {"{\"pair\":\"" + tricky + "\"}", "{\"a8\":\"" + tricky + "\"}"}) {
        const std::string text = knobs(in);
        for (unsigned char ch : text) EXPECT_GE(ch, 0x20) << text;
        for (const char* bad : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xae", "\xe2\x81\xa6"})
            EXPECT_EQ(text.find(bad), std::string::npos) << text;
        EXPECT_NE(text.find("\\0\\r\\n\\t\\u{7f}\\u{85}\\u{2028}\\u{202e}\\u{2066}\\\\\\\""),
                  std::string::npos)
            << text;
    }
}

TEST(RecordsReader, PositionsCountLines) {
    EXPECT_EQ(knobs("{\n  \"a8\": 1,\n  \"a16\": x\n}"), "expected value at line 3 column 10");
    EXPECT_EQ(knobs("{\n}\n\n  ]"), "trailing characters at line 4 column 3");
}

}  // namespace
}  // namespace qm::records_test

namespace qm::records_test {
namespace {

// A record that embeds another's members at its own level, read and written by hand with the
// binding's pieces: the shape of the server's handshake frame.
struct Framed {
    Response response;
    std::uint8_t version = 0;
    ReadyLike extra;
};

Result<Framed> read_framed(std::string_view in) {
    json::Reader r(as_bytes(in));
    Framed out;
    std::optional<json::Span> type, data;
    json::Status s =
        json::read_map(r, "struct Framed", [&](json::MapCursor& cursor) -> json::Status {
            std::string key;
            for (;;) {
                auto more = r.next_key(cursor, &key);
                if (!more) return json::fail(more.error());
                if (!*more) break;
                if (auto c = r.parse_colon(); !c) return c;
                std::optional<json::Span>* slot = key == "type"   ? &type
                                                  : key == "data" ? &data
                                                                  : nullptr;
                if (key == "version") {
                    if (auto v = json::Codec<std::uint8_t>::read(r, out.version); !v) return v;
                } else if (slot) {
                    if (*slot) return json::fail(json::duplicate_field(key));
                    auto span = r.capture_value();
                    if (!span) return json::fail(span.error());
                    *slot = *span;
                } else if (auto k = r.skip_value(); !k) {
                    return k;
                }
            }
            if (!type) return json::fail(json::missing_field("type"));
            if (!data) return json::fail(json::missing_field("data"));
            json::ReaderOptions by_index;
            by_index.variant_index = true;
            static constexpr auto names = json::variant_names<Response>();
            std::size_t index = 0;
            json::Reader tag = r.sub_reader(*type, by_index);
            if (auto t = json::read_unit_choice(tag, names, index); !t) return t;
            json::Reader content = r.sub_reader(*data, by_index);
            if (auto d = json::read_variant_data(content, index, out.response); !d)
                return json::fail(content.fix(std::move(d.error())));
            return {};
        });
    if (s) s = r.finish();
    if (!s) return qm::fail(ErrorKind::InvalidData, r.fix(std::move(s.error())).text());
    return out;
}

TEST(RecordsReader, PiecesForHandWrittenRecords) {
    auto f = read_framed(R"({"data":{"protocol_version":2,"relay_role":"r","status":1},"x":[],)"
                         R"("type":0,"version":1})");
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->response, Response(ReadyLike{2, "r", Pair::Connected}));
    EXPECT_EQ(f->version, 1);
    EXPECT_EQ(read_framed(R"({"type":"ready","data":{"code":"Red","message":"m"}})").error().text,
              "missing field `protocol_version` at line 1 column 51");
    EXPECT_EQ(read_framed(R"(["ready",{}])").error().text,
              "invalid type: sequence, expected struct Framed at line 1 column 0");

    Bytes out;
    json::Writer w(out, json::Layout::compact);
    w.begin_object();
    json::write_record_members(w, ReadyLike{2, "r", Pair::Connected});
    w.key("version");
    w.u64_value(1);
    w.end_object();
    EXPECT_EQ(as_text(out),
              R"({"protocol_version":2,"relay_role":"r","status":"Connected","version":1})");
}

}  // namespace
}  // namespace qm::records_test
