#include "records/stored_key.h"

#include <gtest/gtest.h>

#include "profile/fake_protector.h"

namespace qm {
namespace {

using test::FakeProtector;
using test::number_array;

Bytes key_bytes(std::uint8_t first = 0) {
    Key32 k = test::test_key(first);
    return Bytes(k.data(), k.data() + k.size());
}

std::string blob_of(ByteView data) {
    Bytes blob{250};
    blob.insert(blob.end(), data.begin(), data.end());
    blob.push_back(251);
    return number_array(blob);
}

Result<StoredKey> parse_key(const std::string& text, const KeyProtector& protector,
                            std::size_t* plain = nullptr) {
    KeyProtectorScope scope(protector);
    auto key = json::parse<StoredKey>(as_bytes(text));
    if (plain) *plain = scope.plain_keys_read();
    return key;
}

std::string message_of(const Error& e) {
    auto at = e.text.rfind(" at line ");
    return at == std::string::npos ? e.text : e.text.substr(0, at);
}

TEST(StoredKey, ReadsEveryFormAndRefusesTheRest) {
    const std::string key = number_array(key_bytes());
    const std::string blob = blob_of(key_bytes());
    const std::string variant = "data did not match any variant of untagged enum StoredKey";
    Bytes short_key = key_bytes();
    short_key.pop_back();
    Bytes long_key = key_bytes();
    long_key.push_back(0);

    struct Case {
        std::string json;
        std::optional<StoredKeyForm> form;  // none: fails with `error`
        std::string error;
    };
    const Case cases[] = {
        {" null ", StoredKeyForm::none, ""},
        {"{\"dpapi_v1\": " + blob + "}", StoredKeyForm::protected_blob, ""},
        {"{\"note\": {\"dpapi_v1\": 1}, \"dpapi_v1\": " + blob + ", \"x\": [null]}",
         StoredKeyForm::protected_blob, ""},
        {"[" + blob + "]", StoredKeyForm::protected_blob, ""},
        {key, StoredKeyForm::plain, ""},
        {number_array(short_key), std::nullopt, variant},
        {number_array(long_key), std::nullopt, variant},
        {key.substr(0, key.rfind(',') + 1) + "256]", std::nullopt, variant},
        {"{}", std::nullopt, variant},
        {"{\"dpapi_v1\": " + blob + ", \"dpapi_v1\": " + blob + "}", std::nullopt, variant},
        {"{\"dpapi_v1\": \"" + blob + "\"}", std::nullopt, variant},
        {"{\"dpapi_v1\": [250, 300, 251]}", std::nullopt, variant},
        {"[" + blob + ", " + blob + "]", std::nullopt, variant},
        {"[]", std::nullopt, variant},
        {"\"key\"", std::nullopt, variant},
        {"true", std::nullopt, variant},
        {"{\"dpapi_v1\": [250, 1, 2, 251]}", std::nullopt, "Invalid credential length"},
        {"{\"dpapi_v1\": [1, 2, 3]}", std::nullopt, "fake blob cannot be opened"},
        {"{\"dpapi_v1\": [1, 2,]}", std::nullopt, "trailing comma"},
        {"", std::nullopt, "EOF while parsing a value"},
    };
    FakeProtector protector;
    for (const auto& c : cases) {
        std::size_t plain = 0;
        auto read = parse_key(c.json, protector, &plain);
        if (c.form) {
            ASSERT_TRUE(read) << c.json << ": " << read.error().text;
            if (*c.form == StoredKeyForm::none) {
                EXPECT_FALSE(read->present()) << c.json;
            } else {
                EXPECT_EQ(*read, test::stored()) << c.json;
            }
            EXPECT_EQ(plain, *c.form == StoredKeyForm::plain ? 1u : 0u) << c.json;
        } else {
            ASSERT_FALSE(read) << c.json;
            EXPECT_EQ(message_of(read.error()), c.error) << c.json;
            EXPECT_NE(read.error().text.find(" at line 1 column "), std::string::npos);
        }
    }
}

TEST(StoredKey, BlobSizeLimitIsCheckedBeforeOpening) {
    FakeProtector protector;
    // 4096 bytes reach the protector (which opens 4094 bytes: no key); 4097 never do.
    auto at_limit = parse_key("{\"dpapi_v1\": " + blob_of(Bytes(4094, 7)) + "}", protector);
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(message_of(at_limit.error()), "Invalid credential length");
    EXPECT_EQ(protector.unprotect_calls, 1);

    auto over = parse_key("{\"dpapi_v1\": " + blob_of(Bytes(4095, 7)) + "}", protector);
    ASSERT_FALSE(over);
    EXPECT_EQ(message_of(over.error()), "Invalid protected credential");
    EXPECT_EQ(protector.unprotect_calls, 1);

    // A protector refusing to open stops the read: the plain form is not tried afterwards.
    protector.fail_unprotect = true;
    auto refused = parse_key("[" + blob_of(key_bytes()) + "]", protector);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message_of(refused.error()), "fake blob cannot be opened");
}

TEST(StoredKey, WritesNullOrTheProtectedFormOnly) {
    FakeProtector protector;
    KeyProtectorScope scope(protector);
    EXPECT_EQ(as_text(*json::to_bytes(StoredKey{}, json::Layout::compact)), "null");

    // A key read in plain form goes out protected.
    auto plain = json::parse<StoredKey>(as_bytes(number_array(key_bytes(9))));
    ASSERT_TRUE(plain);
    auto written = json::to_bytes(*plain, json::Layout::compact);
    ASSERT_TRUE(written);
    EXPECT_EQ(as_text(*written), "{\"dpapi_v1\":" + blob_of(key_bytes(9)) + "}");

    protector.fail_protect = true;
    Bytes out = {'x'};
    auto failed = json::append(*plain, out, json::Layout::pretty);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "fake protection refused");
    EXPECT_EQ(out, Bytes{'x'});
}

TEST(StoredKey, WithoutAProtectorNothingIsReadOrWritten) {
    auto read = json::parse<StoredKey>(as_bytes(number_array(key_bytes())));
    ASSERT_FALSE(read);
    auto written = json::to_bytes(test::stored(), json::Layout::compact);
    ASSERT_FALSE(written);
    // null needs no protector, but the rule is the same for every value: no scope, no keys.
    EXPECT_FALSE(json::to_bytes(StoredKey{}, json::Layout::compact));
}

}  // namespace
}  // namespace qm
