// The H.264 stream messages and the Annex B checks: layouts byte for byte, and every refusal.

#include <gtest/gtest.h>

#include <string>

#include "avc_stream/avc_messages.h"

namespace qm {
namespace {

const std::string kBadAnnexB = "Некорректный формат H.264 Annex B";
const std::string kBadFormat = "Неподдерживаемый размер или частота кадров H.264";
const std::string kShortHeader = "Неполный заголовок кадра H.264";
const std::string kIncomplete = "Неполный кадр H.264";

// Annex B units made of NAL headers only: each type after a 4-byte start code, one payload byte.
Bytes units(std::initializer_list<std::uint8_t> types, bool short_codes = false) {
    Bytes out;
    for (std::uint8_t t : types) {
        if (!short_codes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1, static_cast<std::uint8_t>(0x60 | t), 0x88});
    }
    return out;
}

Bytes header(std::uint16_t width, std::uint16_t height, std::uint8_t fps, std::uint64_t ts) {
    Bytes out;
    ByteWriter(out).text("QMSCREENH").u16(width).u16(height).u8(fps).u64(ts);
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AvcMessages, FrameMessageLayoutAndRoundTrip) {
    const Bytes unit = units({7, 8, 5});
    auto message = build_h264_frame_message(1920, 1080, 30, unit, 0x0102030405060708);
    ASSERT_TRUE(message) << message.error().text;
    const Bytes expected = concat(header(1920, 1080, 30, 0x0102030405060708), unit);
    EXPECT_EQ(*message, expected);

    auto parsed = parse_h264_frame_message(*message);
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->format, (AvcFormat{1920, 1080, 30}));
    EXPECT_EQ(parsed->timestamp, 0x0102030405060708);
    EXPECT_EQ(Bytes(parsed->access_unit.begin(), parsed->access_unit.end()), unit);
}

TEST(AvcMessages, FrameMessageParseRefusals) {
    const Bytes good_unit = units({1});
    struct Case {
        const char* name;
        Bytes message;
        const std::string& text;
    };
    Bytes short_header = header(640, 480, 30, 1);
    short_header.pop_back();
    Bytes wrong_tag = concat(header(640, 480, 30, 1), good_unit);
    wrong_tag[8] = 'X';
    const Case cases[] = {
        {"21 bytes", short_header, kShortHeader},
        {"another tag", wrong_tag, kShortHeader},
        {"width 46", concat(header(46, 480, 30, 1), good_unit), kBadFormat},
        {"width 4098", concat(header(4098, 480, 30, 1), good_unit), kBadFormat},
        {"odd width", concat(header(641, 480, 30, 1), good_unit), kBadFormat},
        {"height 2306", concat(header(640, 2306, 30, 1), good_unit), kBadFormat},
        {"odd height", concat(header(640, 481, 30, 1), good_unit), kBadFormat},
        {"fps 0", concat(header(640, 480, 0, 1), good_unit), kBadFormat},
        {"fps 121", concat(header(640, 480, 121, 1), good_unit), kBadFormat},
        {"exactly the header", header(640, 480, 30, 1), kBadAnnexB},
        {"timestamp top bit", concat(header(640, 480, 30, 1ULL << 63), good_unit), kBadAnnexB},
        {"4-byte unit", concat(header(640, 480, 30, 1), Bytes{0, 0, 1, 0x41}), kBadAnnexB},
        {"no start code", concat(header(640, 480, 30, 1), Bytes{0, 1, 0, 1, 0x41, 0}), kBadAnnexB},
    };
    for (const Case& c : cases) {
        auto parsed = parse_h264_frame_message(c.message);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().text, c.text) << c.name;
    }
    // The edges of the ranges pass.
    EXPECT_TRUE(parse_h264_frame_message(concat(header(48, 48, 1, 0), good_unit)));
    EXPECT_TRUE(parse_h264_frame_message(concat(header(4096, 2304, 120, 0), good_unit)));
}

TEST(AvcMessages, FrameMessageBuildRefusals) {
    const Bytes unit = units({1});
    EXPECT_EQ(build_h264_frame_message(640, 480, 30, Bytes{0, 0, 1, 0x41}, 0).error().text,
              kBadAnnexB);
    EXPECT_EQ(build_h264_frame_message(640, 480, 30, Bytes{1, 0, 0, 1, 0x41}, 0).error().text,
              kBadAnnexB);
    EXPECT_EQ(build_h264_frame_message(640, 480, 30, unit, -1).error().text, kBadAnnexB);
    Bytes huge(kMaxAccessUnitSize + 1, 0);
    huge[2] = 1;
    huge[3] = 0x41;
    EXPECT_EQ(build_h264_frame_message(640, 480, 30, huge, 0).error().text, kBadAnnexB);
    huge.pop_back();
    EXPECT_TRUE(build_h264_frame_message(640, 480, 30, huge, 0));
    // Sizes that the 16-bit header fields cannot carry are refused rather than truncated.
    EXPECT_EQ(build_h264_frame_message(65536 + 640, 480, 30, unit, 0).error().text, kBadFormat);
    EXPECT_EQ(build_h264_frame_message(640, 480, 256 + 30, unit, 0).error().text, kBadFormat);
}

TEST(AvcMessages, AnnexBCheck) {
    struct Case {
        const char* name;
        Bytes unit;
        bool ok;
        bool key;          // when ok
        std::string text;  // when not ok
    };
    const Case cases[] = {
        {"IDR with both parameter sets", units({7, 8, 5}), true, true, ""},
        {"IDR, 3-byte start codes", units({7, 8, 6, 5}, true), true, true, ""},
        {"IDR with a leading SEI", units({6, 7, 8, 5, 5}), true, true, ""},
        {"coded slice", units({1}), true, false, ""},
        {"coded slice after an AUD", units({9, 1}), true, false, ""},
        {"IDR without parameter sets", units({5}), false, false, kIncomplete},
        {"IDR without PPS", units({7, 5}), false, false, kIncomplete},
        {"IDR without SPS", units({8, 5}), false, false, kIncomplete},
        {"parameter sets only", units({7, 8}), false, false, kIncomplete},
        {"SEI only", units({6, 6}), false, false, kIncomplete},
        {"no start code", Bytes{0x41, 0, 0, 1, 0x41, 0}, false, false, kBadAnnexB},
        {"too short", Bytes{0, 0, 1, 0x41}, false, false, kBadAnnexB},
        {"empty", Bytes{}, false, false, kBadAnnexB},
    };
    for (const Case& c : cases) {
        auto checked = check_annex_b_access_unit(c.unit);
        ASSERT_EQ(checked.has_value(), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(*checked, c.key) << c.name;
        else
            EXPECT_EQ(checked.error().text, c.text) << c.name;
    }
    EXPECT_EQ(annex_b_nal_types(units({7, 8, 5})), (std::vector<std::uint8_t>{7, 8, 5}));
}

TEST(AvcMessages, FormatMessageLayoutAndRefusals) {
    const AvcAnnouncement a{0x1112131415161718, {1920, 1080, 60}};
    auto message = build_avc_format_message(kAvcFormatTag, a);
    ASSERT_TRUE(message);
    Bytes expected;
    ByteWriter(expected).text("QMAVCFMT1").u64(0x1112131415161718).u16(1920).u16(1080).u8(60);
    EXPECT_EQ(*message, expected);
    EXPECT_EQ(message->size(), 22u);
    const ByteView payload = ByteView(*message).subspan(9);
    EXPECT_EQ(parse_avc_format_message(payload), a);

    auto ready = build_avc_format_message(kAvcReadyTag, a);
    ASSERT_TRUE(ready);
    EXPECT_EQ(as_text(ByteView(*ready).first(9)), "QMAVCRDY1");

    const auto payload_of = [](std::uint16_t w, std::uint16_t h, std::uint8_t fps) {
        Bytes out;
        ByteWriter(out).u64(7).u16(w).u16(h).u8(fps);
        return out;
    };
    Bytes twelve(payload.begin(), payload.end() - 1);
    Bytes fourteen(payload.begin(), payload.end());
    fourteen.push_back(0);
    const Bytes ignored[] = {twelve,
                             fourteen,
                             payload_of(1921, 1080, 60),
                             payload_of(1920, 1081, 60),
                             payload_of(46, 1080, 60),
                             payload_of(1920, 2306, 60),
                             payload_of(1920, 1080, 0),
                             payload_of(1920, 1080, 121)};
    for (const Bytes& p : ignored) EXPECT_FALSE(parse_avc_format_message(p)) << p.size();
    EXPECT_TRUE(parse_avc_format_message(payload_of(48, 48, 1)));
    EXPECT_TRUE(parse_avc_format_message(payload_of(4096, 2304, 120)));
    EXPECT_FALSE(build_avc_format_message(kAvcFormatTag, {1, {4100, 1080, 30}}));
}

}  // namespace
}  // namespace qm
