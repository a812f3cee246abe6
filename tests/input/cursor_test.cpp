// Cursor kinds: names to kinds, the "QMCURSOR1" message, the viewer's acceptance rule and the
// host's sending rule.

#include <gtest/gtest.h>

#include <string>

#include "platform/x11_cursor.h"
#include "screen/cursor_message.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

struct Record {
    std::uint64_t sequence = 0;
    std::uint8_t shape = 0;
};

TEST(CursorKinds, NamesOfEveryKind) {
    const struct {
        const char* name;
        std::uint8_t kind;
    } cases[] = {
        {"", 0}, {"left_ptr", 0}, {"default", 0}, {"no-such-cursor", 0}, {"Xterm", 0},
        {"hand2", 1}, {"pointer", 1}, {"xterm", 2}, {"text", 2}, {"crosshair", 3}, {"cross", 3},
        {"fleur", 4}, {"all-scroll", 4}, {"watch", 5}, {"wait", 5}, {"left_ptr_watch", 6},
        {"progress", 6}, {"sb_h_double_arrow", 7}, {"ew-resize", 7}, {"col-resize", 7},
        {"sb_v_double_arrow", 8}, {"ns-resize", 8}, {"fd_double_arrow", 9}, {"nesw-resize", 9},
        {"size_bdiag", 9}, {"top_right_corner", 9}, {"bd_double_arrow", 10}, {"nwse-resize", 10},
        {"size_fdiag", 10}, {"bottom_right_corner", 10}, {"not-allowed", 11},
        {"crossed_circle", 11}, {"question_arrow", 12}, {"help", 12},
    };
    for (const auto& c : cases) EXPECT_EQ(cursor_kind_for_name(c.name), c.kind) << c.name;
}

TEST(CursorMessages, Format) {
    const auto m = build_cursor_message(0x0102030405060708ULL, 12);
    EXPECT_EQ(std::string(as_text(m)), std::string("QMCURSOR1\x01\x02\x03\x04\x05\x06\x07\x08\x0c", 18));
    EXPECT_EQ(parse_cursor_message(m), (CursorUpdate{0x0102030405060708ULL, 12}));

    Bytes longer(m.begin(), m.end());
    longer.push_back(0);
    EXPECT_EQ(parse_cursor_message(longer), std::nullopt);
    EXPECT_EQ(parse_cursor_message(ByteView(m).first(17)), std::nullopt);
    EXPECT_EQ(parse_cursor_message(build_cursor_message(1, 13)), std::nullopt);
    auto wrong_tag = build_cursor_message(1, 1);
    wrong_tag[8] = '2';
    EXPECT_EQ(parse_cursor_message(wrong_tag), std::nullopt);
}

TEST(CursorMessages, ViewerTakesOnlyNewerSequences) {
    Record r;
    EXPECT_TRUE(accept_cursor_message(r, build_cursor_message(5, 2)));
    EXPECT_FALSE(accept_cursor_message(r, build_cursor_message(3, 4)));
    EXPECT_EQ(r.shape, 2);
    EXPECT_TRUE(accept_cursor_message(r, build_cursor_message(6, 4)));
    // The control-stream copy of a datagram already taken.
    EXPECT_FALSE(accept_cursor_message(r, build_cursor_message(6, 4)));
    // Malformed ones change nothing.
    EXPECT_FALSE(accept_cursor_message(r, build_cursor_message(7, 13)));
    EXPECT_FALSE(accept_cursor_message(r, ByteView(build_cursor_message(8, 1)).first(17)));
    EXPECT_EQ(r.sequence, 6u);
    EXPECT_EQ(r.shape, 4);
    // Sequence 0 is never above the initial state.
    Record fresh;
    EXPECT_FALSE(accept_cursor_message(fresh, build_cursor_message(0, 1)));
}

TEST(CursorMessages, HostSendsOnChangeAndEvery250Ms) {
    const auto t0 = CursorSender::Clock::time_point{} + 10s;
    CursorSender s(t0);
    EXPECT_EQ(s.poll(255, t0), std::nullopt);  // unreadable: nothing, no number used
    auto first = s.poll(0, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(parse_cursor_message(*first), (CursorUpdate{1, 0}));
    s.delivered(0, t0);
    EXPECT_EQ(s.poll(0, t0 + 249ms), std::nullopt);
    auto repeat = s.poll(0, t0 + 250ms);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(parse_cursor_message(*repeat), (CursorUpdate{2, 0}));
    s.delivered(0, t0 + 250ms);
    // A change goes at once; one that could not be delivered is tried again with a new number.
    EXPECT_EQ(parse_cursor_message(*s.poll(2, t0 + 266ms)), (CursorUpdate{3, 2}));
    EXPECT_EQ(parse_cursor_message(*s.poll(2, t0 + 282ms)), (CursorUpdate{4, 2}));
    s.delivered(2, t0 + 282ms);
    EXPECT_EQ(s.poll(2, t0 + 298ms), std::nullopt);
}

}  // namespace
}  // namespace qm
