#include "secure_session/access_key.h"

#include <string>

#include <gtest/gtest.h>

#include "secure_session/test_hex.h"

namespace qm {
namespace {

using test::to_hex;

// Computed outside this code base with two independent Argon2id implementations (the reference
// library and OpenSSL's), salt = SHA-256("Quillmarch access key v1" + "1234")[0..16].
constexpr std::string_view known_password = "correct horse battery";
constexpr std::string_view known_key =
    "dd84eff5b3a6e0285e218713cd4ddd00d82f84931cceafa7e0b56011e9115a78";
// SHA-256("Quillmarch access auth v1" + "1234" + key), computed the same way.
constexpr std::string_view known_proof =
    "38950aacfb601ce774c5c91eaaf13d30485c7a5ac00945e2a4caff924eeafe23";

TEST(AccessKey, KnownAnswer) {
    auto key = derive_access_key(known_password, "1234");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(to_hex(key->span()), known_key);
    EXPECT_EQ(to_hex(compute_access_proof(*key, "1234").span()), known_proof);
}

TEST(AccessKey, RefusesBadNumbersAndPasswordsWithTheirReason) {
    struct Case {
        std::string password;
        std::string number;
        std::optional<AccessKeyError> error;
    };
    const std::string ascii_256(256, 'a');
    const Case cases[] = {
        {"password", "0000", AccessKeyError::InvalidNumber},
        {"password", "0123", std::nullopt},
        {"password", "12a4", AccessKeyError::InvalidNumber},
        {"password", "12345", AccessKeyError::InvalidNumber},
        {"password", "123", AccessKeyError::InvalidNumber},
        {"password", "", AccessKeyError::InvalidNumber},
        {"passwor", "1234", AccessKeyError::UnacceptablePassword},  // 7 characters
        {"абвгдежз", "1234", std::nullopt},                          // 8 characters, 16 bytes
        {"абвг", "1234", AccessKeyError::UnacceptablePassword},      // 8 bytes, 4 characters
        {ascii_256, "1234", std::nullopt},
        {ascii_256 + "a", "1234", AccessKeyError::UnacceptablePassword},
        {"passw\xC3", "1234", AccessKeyError::UnacceptablePassword},        // cut sequence
        {"passw\xC0\xAFord", "1234", AccessKeyError::UnacceptablePassword},  // overlong
        {" pass word ", "1234", std::nullopt},  // spaces count and are kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password + " / " + c.number);
        auto key = derive_access_key(c.password, c.number);
        if (c.error) {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), *c.error);
        } else {
            EXPECT_TRUE(key.has_value());
        }
    }
}

TEST(AccessKey, DependsOnNumberAndPasswordOnly) {
    auto a = derive_access_key("same password", "4321");
    auto b = derive_access_key("same password", "4321");
    auto other_number = derive_access_key("same password", "4322");
    auto untrimmed = derive_access_key("same password ", "4321");
    ASSERT_TRUE(a && b && other_number && untrimmed);
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(*a == *other_number);
    EXPECT_FALSE(*a == *untrimmed);
}

TEST(AccessProof, ChangesWithIdentifierAndKey) {
    Key32 key;
    key.data()[0] = 1;
    Key32 other_key;
    other_key.data()[0] = 2;
    const auto proof = compute_access_proof(key, "1234");
    EXPECT_FALSE(proof == compute_access_proof(key, "1235"));
    EXPECT_FALSE(proof == compute_access_proof(other_key, "1234"));
    EXPECT_TRUE(proof == compute_access_proof(key, "1234"));
}

}  // namespace
}  // namespace qm
