// The RemoteInput record on the wire: the exact compact bytes of every variant, the forms the
// reader accepts, and what it refuses with which message.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/remote_input.h"

namespace qm {
namespace {

std::string json_of(const RemoteInput& input) {
    return std::string(as_text(remote_input_json(input)));
}

std::string error_of(std::string_view text) {
    auto r = parse_remote_input(as_bytes(text));
    if (r) return "parsed";
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    return r.error().text;
}

TEST(InputRecord, WritesEveryVariantCompact) {
    const struct {
        RemoteInput input;
        const char* json;
    } cases[] = {
        {WheelInput{-120}, R"({"Wheel":-120})"},
        {PointerInput{0.5f, 0.25f}, R"({"Pointer":{"x":0.5,"y":0.25}})"},
        {PointerInput{1.0f, 0.0f}, R"({"Pointer":{"x":1.0,"y":0.0}})"},
        {ButtonInput{0.5f, 0.25f, 0, true}, R"({"Button":{"x":0.5,"y":0.25,"button":0,"down":true}})"},
        {TextInput{"Жук \"ok\"\t"}, R"({"Text":"Жук \"ok\"\t"})"},
        {KeyInput{"Enter", false, false, false},
         R"({"Key":{"name":"Enter","ctrl":false,"shift":false,"alt":false}})"},
        {KeyInput{"V", true, false, true}, R"({"Key":{"name":"V","ctrl":true,"shift":false,"alt":true}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_of(c.input), c.json);
        auto back = parse_remote_input(as_bytes(c.json));
        ASSERT_TRUE(back) << c.json << ": " << back.error().text;
        EXPECT_EQ(*back, c.input) << c.json;
    }
    // Appends after what the buffer holds (the tag).
    Bytes out{'Q', 'M', 'I', 'N', 'P', 'U', 'T', '1'};
    write_remote_input(WheelInput{120}, out);
    EXPECT_EQ(as_text(out), R"(QMINPUT1{"Wheel":120})");
    // A coordinate that is no number is written as null, which the host refuses.
    const std::string nan = json_of(PointerInput{std::numeric_limits<float>::quiet_NaN(), 0});
    EXPECT_EQ(nan, R"({"Pointer":{"x":null,"y":0.0}})");
    EXPECT_NE(error_of(nan), "parsed");
}

TEST(InputRecord, ReadsObjectAndArrayForms) {
    const struct {
        const char* json;
        RemoteInput expected;
    } cases[] = {
        {R"({"Pointer":[0.5,0.25]})", PointerInput{0.5f, 0.25f}},
        {R"({"Pointer":{"y":0.25,"x":0.5}})", PointerInput{0.5f, 0.25f}},
        {R"({"Pointer":{"x":1,"y":-2}})", PointerInput{1.0f, -2.0f}},  // integers are numbers too
        {R"({"Pointer":{"x":0.5,"extra":{"a":[1,{"b":2}]},"y":0.25,"extra":null}})",
         PointerInput{0.5f, 0.25f}},
        {R"({"Button":[0.5,0.25,2,false]})", ButtonInput{0.5f, 0.25f, 2, false}},
        {R"({"Button":{"down":true,"button":1,"y":0,"x":1}})", ButtonInput{1, 0, 1, true}},
        {R"({"Key":["Tab",false,true,false]})", KeyInput{"Tab", false, true, false}},
        {R"({"Key":{"alt":true,"shift":false,"ctrl":true,"name":"F4"}})", KeyInput{"F4", true, false, true}},
        {R"({"Text":""})", TextInput{""}},
        {R"({"Text":"\u0416\ud83d\ude00"})", TextInput{"Ж😀"}},
        {" \t{\"Wheel\" : 2147483647}\r\n", WheelInput{2147483647}},
        {R"({"Wheel":-2147483648})", WheelInput{-2147483647 - 1}},
    };
    for (const auto& c : cases) {
        auto r = parse_remote_input(as_bytes(c.json));
        ASSERT_TRUE(r) << c.json << ": " << r.error().text;
        EXPECT_EQ(*r, c.expected) << c.json;
    }
}

TEST(InputRecord, RefusesWithTheReadersMessage) {
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"Wheel":120} x)", "trailing characters at line 1 column 15"},
        {R"({"Wheel":120}{"Wheel":120})", "trailing characters at line 1 column 14"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"Scroll":1})", "unknown variant `Scroll`, expected one of `Wheel`, `Pointer`, `Button`, "
                            "`Text`, `Key` at line 1 column 9"},
        {R"("Pointer")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
        {R"("Wheel")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
        {R"({"Pointer":{"x":0.5}})", "missing field `y` at line 1 column 20"},
        {R"({"Pointer":[0.5]})", "invalid length 1, expected struct variant RemoteInput::Pointer "
                                 "with 2 elements at line 1 column 16"},
        {R"({"Pointer":[0.5,0.5,0.5]})", "trailing characters at line 1 column 21"},
        {R"({"Button":[0.5,0.5,0]})", "invalid length 3, expected struct variant RemoteInput::Button "
                                      "with 4 elements at line 1 column 21"},
        {R"({"Key":["A",true]})", "invalid length 2, expected struct variant RemoteInput::Key "
                                  "with 4 elements at line 1 column 17"},
        {R"({"Pointer":{"x":0.5,"y":0.5,"x":0.5}})", "duplicate field `x` at line 1 column 31"},
        {R"({"Pointer":7})", "invalid type: integer `7`, expected struct variant "
                             "RemoteInput::Pointer at line 1 column 12"},
        {R"({"Pointer":{"x":"0.5","y":0}})", "invalid type: string \"0.5\", expected f32 at line 1 "
                                             "column 21"},
        {R"({"Button":{"x":0,"y":0,"button":256,"down":true}})",
         "invalid value: integer `256`, expected u8 at line 1 column 35"},
        {R"({"Button":{"x":0,"y":0,"button":-1,"down":true}})",
         "invalid value: integer `-1`, expected u8 at line 1 column 34"},
        {R"({"Button":{"x":0,"y":0,"button":0,"down":1}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 42"},
        {R"({"Wheel":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 12"},
        {R"({"Wheel":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 "
                                    "column 19"},
        {R"({"Wheel":"120"})", "invalid type: string \"120\", expected i32 at line 1 column 14"},
        {R"({"Text":["a"]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"Key":{"name":null,"ctrl":false,"shift":false,"alt":false}})",
         "invalid type: null, expected a string at line 1 column 19"},
        {R"({"Wheel":120,"Text":"a"})", "expected value at line 1 column 12"},
        {R"({"Text":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.message) << c.json;

    // Nesting: an unknown member may hold 126 more levels, not 127.
    auto nested = [](int depth) {
        return std::string(R"({"Pointer":{"x":0,"y":0,"deep":)") + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    EXPECT_EQ(error_of(nested(126)), "parsed");
    EXPECT_NE(error_of(nested(127)).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace qm
