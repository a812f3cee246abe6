// The frame loop's clipboard port on the test's own X server: what the program writes reads
// back, and its own write is recognised by the change counter.
#include <gtest/gtest.h>

#include "interface/clipboard_port.h"

namespace qm {
namespace {

TEST(ClipboardPort, SystemClipboardRecognisesItsOwnWrite) {
    auto clipboard = make_system_clipboard();
    ASSERT_TRUE(clipboard->available());
    const std::uint32_t before = clipboard->sequence();
    ASSERT_TRUE(clipboard->write_text("с другого ПК"));
    const auto read = clipboard->read_text();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "с другого ПК");
    EXPECT_GT(read->sequence, before);
    EXPECT_EQ(clipboard->own_sequence(), read->sequence);
}

TEST(ClipboardPort, NoClipboardGivesNothing) {
    NoClipboard none;
    EXPECT_FALSE(none.available());
    EXPECT_FALSE(none.write_text("x"));
    EXPECT_FALSE(none.read_text());
    EXPECT_EQ(none.sequence(), 0u);
}

}  // namespace
}  // namespace qm
