// The control-message tag table: its size rules, the prefix safety of the tags matched by their
// leading bytes, and the file-side test.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "connection/control_frames.h"
#include "connection/control_tags.h"

namespace qm {
namespace {

using namespace control;

Bytes msg(std::string_view tag, std::size_t payload) {
    Bytes b(as_bytes(tag).begin(), as_bytes(tag).end());
    b.resize(tag.size() + payload, 0x41);
    return b;
}

TEST(ControlTags, TableIsWellFormed) {
    std::set<std::string_view> seen;
    for (const auto& t : kControlTags) {
        SCOPED_TRACE(std::string(t.tag));
        EXPECT_TRUE(seen.insert(t.tag).second) << "listed twice";
        EXPECT_TRUE(t.tag.starts_with("QM"));
        for (char c : t.tag) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        EXPECT_GE(t.min_size, t.tag.size());
        if (t.rule == SizeRule::Exact) {
            EXPECT_EQ(t.max_size, t.min_size);
        }
        if (t.rule == SizeRule::Range) {
            EXPECT_GT(t.max_size, t.min_size);
        }
    }
    for (auto t : kPrefixMatchedTags) EXPECT_NE(find_tag(t), nullptr) << t;
}

TEST(ControlTags, NoPrefixMatchedTagBeginsAnotherTag) {
    for (auto prefix : kPrefixMatchedTags) {
        for (const auto& t : kControlTags) {
            if (t.tag == prefix) continue;
            EXPECT_FALSE(t.tag.starts_with(prefix)) << t.tag << " begins with " << prefix;
        }
    }
}

TEST(ControlTags, SizeRules) {
    struct Case {
        std::string_view tag;
        std::size_t payload;
        bool match;
    };
    const Case cases[] = {
        {kPing, 8, true},          {kPing, 7, false},         {kPing, 9, false},
        {kPong, 8, true},          {kPong, 9, false},         {kScreenCaps3, 0, true},
        {kScreenCaps3, 1, false},  {kHostStop1, 0, true},     {kHostStop1, 1, false},
        {kKeyboard1, 1, false},    {kNoise1, 48, true},       {kNoise1, 47, false},
        {kNoise2, 80, true},       {kNoise2, 81, false},      {kClipCaps1, 1, true},
        {kClipCaps1, 0, false},    {kPermit1, 1, true},       {kInput1, 0, true},
        {kAvcErr1, 0, false},      {kAvcErr1, 1, true},       {kAvcErr1, 511, true},
        {kAvcErr1, 512, true},  {kAvcErr1, 513, false},    {kScreenErr1, 1024, true}, {kScreenErr1, 1025, false},
        {kVBase2, 12, false},      {kVBase2, 13, true},       {kLanSStart1, 16, true},
        {kLanSStop1, 16, true},    {kLanSStop1, 17, false},   {kFileC1, 7, false},
        {kFileC1, 8, true},        {kSourceRecFile1, 2047, true},
        {kSourceRecFile1, 2048, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches(msg(c.tag, c.payload), c.tag), c.match)
            << c.tag << " with " << c.payload << " payload bytes";
    }
    EXPECT_FALSE(matches(msg("QMPING0", 9), kPing));
    EXPECT_FALSE(matches(msg(kPing, 8), "QMNOTATAG1"));
}

TEST(ControlTags, FileSideMessages) {
    struct Case {
        Bytes message;
        bool file_side;
    };
    const Case cases[] = {
        {msg(kFileE1, 0), true},      {msg(kFileE1, 1), false},    {msg(kPaste1, 0), true},
        {msg(kFileAb1, 0), true},     {msg(kFileAb1, 1), false},   {msg(kDropEnd1, 0), true},
        {msg(kClipEnd1, 0), true},    {msg(kDropBegin1, 0), true}, {msg(kDropBegin1, 1), false},
        {msg(kClipFiles1, 0), true},  {msg(kCopyBegin1, 0), true}, {msg(kDropBegin2, 16), true},
        {msg(kDropBegin2, 0), true},  {msg(kFileO1, 5), true},     {msg(kFileO2, 5), true},
        {msg(kFileC1, 100), true},    {msg(kFileR2, 5), false},    {msg(kFileStop1, 3), false},
        {msg("QMFILE", 1), false},    {msg(kClip1, 0), false},     {Bytes{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_file_channel_message(c.message), c.file_side)
            << as_text(c.message) << " (" << c.message.size() << " bytes)";
    }
}

TEST(ControlFrames, MessageIsTagThenParts) {
    const std::uint8_t a[] = {1, 2};
    const std::uint8_t b[] = {3};
    const Bytes m = control_message(kPing, {ByteView(a), ByteView(b)});
    EXPECT_EQ(m, (Bytes{'Q', 'M', 'P', 'I', 'N', 'G', '0', '1', 1, 2, 3}));
    EXPECT_EQ(control_message(kRelayKick1).size(), 12u);
}

}  // namespace
}  // namespace qm
