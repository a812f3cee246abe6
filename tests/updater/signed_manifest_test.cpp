// The signed manifest: the signature over the payload's exact text, the records' reading rules,
// and the rules a release for this platform must meet.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "update_test_kit.h"
#include "updater/signed_manifest.h"

namespace qm {
namespace {

using ::testing::HasSubstr;

std::string json_list(ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
}

Release good_release() {
    return Release{"1.0.55", std::string(kUpdatePlatform), "quillmarch-1.0.55", 1234, std::string(64, 'a')};
}

TEST(SignedManifest, TheSignatureCoversThePayloadsUnescapedTextOnly) {
    const test::TestSigner signer;
    const test::TestSigner stranger;
    const Catalog catalog{{good_release()}};
    const std::string payload(as_text(json::to_bytes(catalog, json::Layout::compact).value()));
    const std::string signature = json_list(signer.sign(payload));
    ASSERT_EQ(payload.find("\\"), std::string::npos);

    std::string tampered = payload;
    tampered[tampered.find("1.0.55")] = '2';
    std::string escaped = payload;  // the same text with its first letter written as \u0072
    escaped.replace(escaped.find("releases"), 1, "\\u0072");
    std::string short_signature = signature;
    short_signature.erase(short_signature.rfind(','));
    short_signature += "]";

    auto escaped_payload = [](std::string text) {  // JSON string escaping of quotes
        std::string out;
        for (char c : text) {
            if (c == '"') out += '\\';
            out += c;
        }
        return out;
    };
    auto envelope = [&](const std::string& body, const std::string& sig) {
        return "{\"payload\":\"" + escaped_payload(body) + "\",\"signature\":" + sig + "}";
    };

    struct Case {
        const char* name;
        std::string manifest;
        const char* error;  // nullptr: it verifies and reads back the catalog
        const UpdatePublicKey* key = nullptr;
    };
    const std::vector<Case> cases = {
        {"as signed", envelope(payload, signature), nullptr},
        {"escaped differently", envelope(escaped, signature), nullptr},
        {"unknown key skipped", "{\"note\":[1,{}],\"payload\":\"" + escaped_payload(payload) + "\",\"signature\":" + signature + "}", nullptr},
        {"array form", "[\"" + escaped_payload(payload) + "\"," + signature + "]  \r\n", nullptr},
        {"one character changed", envelope(tampered, signature), kBadSignatureText},
        {"63-byte signature", envelope(payload, short_signature), kBadSignatureText},
        {"empty signature", envelope(payload, "[]"), kBadSignatureText},
        {"another key", envelope(payload, signature), kBadSignatureText, &stranger.public_key()},
        {"signature missing", "{\"payload\":\"x\"}", "missing field `signature`"},
        {"payload twice", "{\"payload\":\"x\",\"payload\":\"x\",\"signature\":[]}", "duplicate field `payload`"},
        {"byte out of range", "{\"payload\":\"x\",\"signature\":[256]}", "u8"},
        {"text after the value", envelope(payload, signature) + " x", "trailing characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = verify_signed_manifest(as_bytes(c.manifest), c.key ? *c.key : signer.public_key());
        if (c.error == nullptr) {
            ASSERT_TRUE(read.has_value()) << read.error().text;
            EXPECT_EQ(*read, catalog);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_THAT(read.error().text, HasSubstr(c.error));
        }
    }

    // The payload is read only once it verified, and then with the record rules.
    const std::string not_a_catalog = R"({"release":[]})";
    auto read = verify_signed_manifest(signer.envelope(not_a_catalog), signer.public_key());
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().text, HasSubstr("missing field `releases`"));
}

TEST(SignedManifest, OnlyTheFirstReleaseOfThisPlatformCountsAndMustMeetTheRules) {
    auto with = [](auto change) {
        Release r = good_release();
        change(r);
        return r;
    };
    struct Case {
        const char* name;
        Release release;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"as given", good_release(), nullptr},
        {"leading zeros and plus", with([](Release& r) { r.version = "01.+0.0055"; }), nullptr},
        {"two parts", with([](Release& r) { r.version = "1.0"; }), kBadVersionText},
        {"four parts", with([](Release& r) { r.version = "1.0.0.1"; }), kBadVersionText},
        {"empty part", with([](Release& r) { r.version = "1..0"; }), kBadVersionText},
        {"above 32 bits", with([](Release& r) { r.version = "4294967296.0.0"; }), kBadVersionText},
        {"blank in a part", with([](Release& r) { r.version = "1.0. 5"; }), kBadVersionText},
        {"smallest size", with([](Release& r) { r.size = 1; }), nullptr},
        {"largest size", with([](Release& r) { r.size = 67108864; }), nullptr},
        {"empty file", with([](Release& r) { r.size = 0; }), kBadReleaseText},
        {"over the size limit", with([](Release& r) { r.size = 67108865; }), kBadReleaseText},
        {"name of only a suffix", with([](Release& r) { r.filename = ".exe"; }), nullptr},
        {"name with every allowed kind", with([](Release& r) { r.filename = "Quill_march-1.0.55.X64"; }), nullptr},
        {"empty name", with([](Release& r) { r.filename = ""; }), kBadReleaseText},
        {"current folder", with([](Release& r) { r.filename = "."; }), kBadReleaseText},
        {"parent folder", with([](Release& r) { r.filename = ".."; }), kBadReleaseText},
        {"slash", with([](Release& r) { r.filename = "bin/quillmarch"; }), kBadReleaseText},
        {"backslash", with([](Release& r) { r.filename = "bin\\quillmarch"; }), kBadReleaseText},
        {"space", with([](Release& r) { r.filename = "quill march"; }), kBadReleaseText},
        {"non-ASCII letter", with([](Release& r) { r.filename = "квилм"; }), kBadReleaseText},
        {"upper-case digest", with([](Release& r) { r.sha256 = std::string(64, 'F'); }), nullptr},
        {"digest one short", with([](Release& r) { r.sha256 = std::string(63, 'a'); }), kBadReleaseText},
        {"digest one long", with([](Release& r) { r.sha256 = std::string(65, 'a'); }), kBadReleaseText},
        {"digest not hexadecimal", with([](Release& r) { r.sha256 = std::string(63, 'a') + "g"; }), kBadReleaseText},
    };
    const Release elsewhere = with([](Release& r) { r.platform = "windows10-11-x64"; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another platform's entry before it is passed over; a valid later one cannot save it.
        auto checked = check_release_entry(Catalog{{elsewhere, c.release, good_release()}});
        if (c.error == nullptr) {
            ASSERT_TRUE(checked.has_value()) << checked.error().text;
            EXPECT_EQ(*checked, c.release);
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().text, c.error);
        }
    }

    auto none = check_release_entry(Catalog{{elsewhere, with([](Release& r) { r.platform = std::string(kUpdatePlatform) + " "; })}});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text, kNoPlatformReleaseText);
    EXPECT_FALSE(pick_platform_release(Catalog{}).has_value());
}

TEST(SignedManifest, OnlyAStrictlyNewerVersionIsOffered) {
    EXPECT_EQ(parse_release_version("1.2.3").value(), (ReleaseVersion{1, 2, 3}));
    struct Case {
        const char* version;
        bool newer;
    };
    for (const Case& c : {Case{"1.0.54", false}, Case{"1.0.053", false}, Case{"0.99.99", false}, Case{"1.0.55", true},
                          Case{"1.1.0", true}, Case{"2.0.0", true}}) {
        SCOPED_TRACE(c.version);
        Release r = good_release();
        r.version = c.version;
        auto newer = is_newer_release(r);
        ASSERT_TRUE(newer.has_value());
        EXPECT_EQ(*newer, c.newer);
    }
    Release broken = good_release();
    broken.version = "1.0";
    EXPECT_EQ(is_newer_release(broken).error().text, kBadVersionText);
}

TEST(SignedManifest, AFileMustHaveTheReleasesSizeAndDigest) {
    const Bytes file = {'n', 'e', 'w', ' ', 'b', 'u', 'i', 'l', 'd'};
    Release release = test::release_of(file);
    for (char& c : release.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_update_file(file, release).has_value());

    // One byte short fails on the size even where the digest is that of the shorter bytes.
    const Bytes shorter(file.begin(), file.end() - 1);
    Release claims_more = test::release_of(shorter);
    claims_more.size = file.size();
    Bytes changed = file;
    changed[0] = 'N';
    for (const auto& [bytes, r] : {std::pair{shorter, claims_more}, std::pair{changed, release}}) {
        auto checked = verify_update_file(bytes, r);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().text, kFileCheckFailedText);
    }
}

TEST(SignedManifest, TheBuiltInKeyIsTheBuildSetting) {
    // The project's default key has no private half anywhere, so no test manifest passes it.
    const test::TestSigner signer;
    auto read = verify_signed_manifest(signer.manifest(Catalog{{good_release()}}));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, kBadSignatureText);
    EXPECT_NE(builtin_update_public_key(), UpdatePublicKey{});
}

}  // namespace
}  // namespace qm
