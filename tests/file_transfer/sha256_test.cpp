#include "file_transfer/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace qm {
namespace {

std::string hex(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

TEST(Sha256File, MatchesKnownDigests) {
    test::TempFolder folder;
    struct Case {
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.size());
        test::write_file(folder / "f", as_bytes(c.content));
        auto digest = sha256_file(folder / "f");
        ASSERT_TRUE(digest) << digest.error().text;
        EXPECT_EQ(hex(*digest), c.digest);
    }
}

// Several read blocks, a short last one, and a running hash fed in uneven pieces and read
// part-way must all agree.
TEST(Sha256File, AgreesWithRunningHashAcrossBlocks) {
    test::TempFolder folder;
    const Bytes data = test::pattern_bytes(3 * kHashBlockBytes + 5, 7);
    test::write_file(folder / "big", data);

    Sha256 running;
    std::size_t pos = 0;
    for (std::size_t piece = 1; pos < data.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, data.size() - pos);
        running.update(ByteView(data).subspan(pos, n));
        pos += n;
        (void)running.digest();  // reading the digest must leave the state usable
    }
    EXPECT_EQ(running.length(), data.size());
    auto digest = sha256_file(folder / "big");
    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, running.digest());
}

TEST(Sha256File, MissingFileGivesTheSystemError) {
    test::TempFolder folder;
    auto digest = sha256_file(folder / "absent");
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text, "No such file or directory");
}

}  // namespace
}  // namespace qm
