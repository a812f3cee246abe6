#include "secure_session/hkdf.h"

#include <gtest/gtest.h>

#include "secure_session/test_hex.h"

namespace qm {
namespace {

using test::from_hex;
using test::to_hex;

// RFC 5869, appendix A.1 (test case 1, SHA-256).
TEST(Hkdf, Rfc5869Case1) {
    const Bytes ikm(22, 0x0b);
    const Bytes salt = from_hex("000102030405060708090a0b0c");
    const Bytes info = from_hex("f0f1f2f3f4f5f6f7f8f9");

    const auto prk = hkdf_extract(salt, ikm);
    EXPECT_EQ(to_hex(prk.span()),
              "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");

    Bytes okm(42);
    ASSERT_TRUE(hkdf_expand(prk.span(), info, okm));
    EXPECT_EQ(to_hex(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

    Bytes again(42);
    ASSERT_TRUE(hkdf_sha256(salt, ikm, info, again));
    EXPECT_EQ(again, okm);
}

TEST(Hkdf, ExpandRefusesOutOfRangeLengthsAndShortKeys) {
    const Bytes prk(32, 7);
    Bytes max_out(255 * 32);
    EXPECT_TRUE(hkdf_expand(prk, {}, max_out));
    Bytes too_long(255 * 32 + 1, 0xEE);
    EXPECT_FALSE(hkdf_expand(prk, {}, too_long));
    EXPECT_EQ(too_long, Bytes(255 * 32 + 1, 0xEE));  // untouched
    Bytes out(32);
    EXPECT_FALSE(hkdf_expand(ByteView(prk).first(31), {}, out));
}

}  // namespace
}  // namespace qm
