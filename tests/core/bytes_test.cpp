#include "core/bytes.h"
#include "core/secret.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Bytes, WriterAndReaderRoundTripBigEndian) {
    ByteWriter w;
    w.u8(0xAB).u16(0x0102).u32(0x03040506).u64(0x0708090A0B0C0D0EULL).i32(-2).text("QM");
    const Bytes expected = {0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                            0x0C, 0x0D, 0x0E, 0xFF, 0xFF, 0xFF, 0xFE, 'Q',  'M'};
    Bytes bytes = w.take();
    EXPECT_EQ(bytes, expected);

    ByteReader r(bytes);
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_EQ(r.u32(), 0x03040506u);
    EXPECT_EQ(r.u64(), 0x0708090A0B0C0D0EULL);
    EXPECT_EQ(r.i32(), -2);
    EXPECT_TRUE(r.skip_prefix(as_bytes("QM")));
    EXPECT_TRUE(r.empty());
}

TEST(Bytes, ShortReadsConsumeNothing) {
    const Bytes bytes = {1, 2, 3};
    ByteReader r(bytes);
    EXPECT_FALSE(r.u32().has_value());
    EXPECT_FALSE(r.take(4).has_value());
    EXPECT_FALSE(r.skip_prefix(as_bytes("\x01\x02\x04")));
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_FALSE(r.u16().has_value());
    EXPECT_EQ(r.u8(), 3);
}

TEST(Secret, MoveWipesSourceAndComparesByValue) {
    Key32 a = Key32::random();
    Key32 copy = a;
    EXPECT_EQ(copy, a);
    Key32 b = std::move(a);
    EXPECT_TRUE(a.is_zero());
    EXPECT_EQ(b, copy);
    b.wipe();
    EXPECT_TRUE(b.is_zero());
}

}  // namespace
}  // namespace qm
