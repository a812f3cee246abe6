// The writer's two layouts, its string escapes and number texts, and hex_lower.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>

#include "records/hex_lower.h"
#include "test_records.h"

namespace qm::records_test {
namespace {

template <class T>
std::string written(const T& v, json::Layout layout) {
    auto bytes = json::to_bytes(v, layout);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(as_text(*bytes)) : std::string();
}

Doc sample_doc() {
    Doc d;
    d.text = "q\"b\\s\tt\nn\x01\x1f/é€";
    d.items = {{"x", true}};
    d.bytes = {1, 255};
    d.f = 1.0f;
    d.delta = -120;
    return d;
}

TEST(RecordsWriter, CompactGolden) {
    EXPECT_EQ(written(sample_doc(), json::Layout::compact),
              R"({"text":"q\"b\\s\tt\nn\u0001\u001f/é€","items":[{"name":"x","on":true}],)"
              R"("none_yet":[],"bytes":[1,255],"missing":null,"empty":{},"f":1.0,"delta":-120})");
}

TEST(RecordsWriter, PrettyGolden) {
    EXPECT_EQ(written(sample_doc(), json::Layout::pretty),
              "{\n"
              "  \"text\": \"q\\\"b\\\\s\\tt\\nn\\u0001\\u001f/é€\",\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"name\": \"x\",\n"
              "      \"on\": true\n"
              "    }\n"
              "  ],\n"
              "  \"none_yet\": [],\n"
              "  \"bytes\": [\n"
              "    1,\n"
              "    255\n"
              "  ],\n"
              "  \"missing\": null,\n"
              "  \"empty\": {},\n"
              "  \"f\": 1.0,\n"
              "  \"delta\": -120\n"
              "}");
}

TEST(RecordsWriter, WrittenDocumentsReadBack) {
    for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
        auto bytes = json::to_bytes(sample_doc(), layout);
        ASSERT_TRUE(bytes);
        auto back = json::parse<Doc>(*bytes);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, sample_doc());
    }
}

TEST(RecordsWriter, EnumsAndOmittedFields) {
    Knobs k;
    EXPECT_EQ(written(k, json::Layout::compact),
              R"({"a8":0,"a16":0,"count":0,"i":0,"f":0.0,"list":[],"color":"Red",)"
              R"("pair":"WaitingForPeer"})");
    k.s = "";
    k.flag = true;
    k.color = Color::Blue;
    EXPECT_EQ(written(k, json::Layout::compact),
              R"({"a8":0,"a16":0,"count":0,"i":0,"f":0.0,"s":"","flag":true,"list":[],)"
              R"("color":"Blue","pair":"WaitingForPeer"})");
    EXPECT_EQ(written(Input{std::int32_t{-120}}, json::Layout::compact), R"({"Wheel":-120})");
    EXPECT_EQ(written(Input{PointerIn{0.5f, 0.25f}}, json::Layout::compact),
              R"({"Pointer":{"x":0.5,"y":0.25}})");
    EXPECT_EQ(written(Input{Stop{}}, json::Layout::compact), R"("Stop")");
    EXPECT_EQ(written(Response{std::vector<std::string>{"1234"}}, json::Layout::compact),
              R"({"type":"hosts","data":["1234"]})");
    EXPECT_EQ(written(Response{ReadyLike{2, "host", Pair::Connected}}, json::Layout::pretty),
              "{\n  \"type\": \"ready\",\n  \"data\": {\n    \"protocol_version\": 2,\n"
              "    \"relay_role\": \"host\",\n    \"status\": \"Connected\"\n  }\n}");
}

TEST(RecordsWriter, FloatTexts) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {0.1f, "0.1"},
        {-0.0f, "-0.0"},
        {0.0f, "0.0"},
        {123456.7f, "123456.7"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1.5e-7f, "1.5e-7"},
        {0.00001f, "0.00001"},
        {FLT_MAX, "3.4028235e38"},
        {-2.5f, "-2.5"},
        {1e-45f, "1e-45"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_f32(c.value), c.text) << c.value;
    EXPECT_EQ(json::format_f64(1e16), "1e16");
    EXPECT_EQ(json::format_f64(1e15), "1000000000000000.0");
    EXPECT_EQ(json::format_f64(0.0001), "0.0001");
    EXPECT_EQ(json::format_f64(0.00001), "0.00001");
    EXPECT_EQ(json::format_f64(0.000001), "1e-6");
    EXPECT_EQ(json::format_f32(0.000001f), "0.000001");
    EXPECT_EQ(json::format_f32(1e-7f), "1e-7");

    Doc d;
    d.f = NAN;
    EXPECT_NE(written(d, json::Layout::compact).find("\"f\":null"), std::string::npos);
}

TEST(RecordsWriter, FloatsRoundTripBitForBit) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (!std::isfinite(f)) continue;
        PointerIn p{f, -f};
        auto bytes = json::to_bytes(p, json::Layout::compact);
        ASSERT_TRUE(bytes);
        auto back = json::parse<PointerIn>(*bytes);
        ASSERT_TRUE(back) << as_text(*bytes);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back->x), std::bit_cast<std::uint32_t>(f))
            << as_text(*bytes);
    }
}

TEST(RecordsWriter, HexLower) {
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xAB};
    EXPECT_EQ(hex_lower(bytes), "000fab");
    EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace qm::records_test
