// Files whose sizes sit on the 31-bit and 32-bit boundaries, reached by resuming from a sparse
// partial file a few bytes short of the end. Each case hashes its sparse prefix once on open, at
// the hash library's own speed (a few seconds per GiB); the expected digests were computed
// independently.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "file_transfer/file_names.h"
#include "file_transfer/partial_file_receiver.h"
#include "test_files.h"

namespace qm {
namespace {

std::optional<Sha256Digest> from_hex(const char* hex) {
    if (hex == nullptr) return std::nullopt;
    Sha256Digest out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return out;
}

struct LargeCase {
    const char* name;
    std::uint64_t total;
    std::size_t tail;    // bytes sent after the sparse prefix
    const char* sha256;  // of the prefix's zeros and the tail; none for an unverified offer
};

void PrintTo(const LargeCase& c, std::ostream* out) { *out << c.name; }

// The tail's bytes; the digests below depend on this exact pattern.
Bytes tail_bytes(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
}

class LargeFile : public testing::TestWithParam<LargeCase> {};

TEST_P(LargeFile, ArrivesVerifiedAfterResumingNearTheEnd) {
    const LargeCase& c = GetParam();
    test::TempFolder folder;
    const OfferedFile offer{"r-large", "big.bin", c.total, 1, from_hex(c.sha256)};
    const std::uint64_t prefix = c.total - c.tail;
    {
        const int fd = ::open((folder / partial_file_name(offer.transfer_id)).c_str(),
                              O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(prefix)), 0);
        ::close(fd);
    }
    auto receiver = PartialFileReceiver::open(folder.path(), offer);
    ASSERT_TRUE(receiver) << receiver.error().text;
    ASSERT_EQ(receiver->confirmed(), prefix);

    // Sender-sized chunks; the last one crosses (or ends on) the boundary.
    const Bytes tail = tail_bytes(c.tail);
    for (std::size_t pos = 0; pos < tail.size();) {
        const std::size_t n = std::min<std::size_t>(8192, tail.size() - pos);
        const std::uint64_t offset = prefix + pos;
        auto next =
            write_received_chunk(test::chunk_message(offset, ByteView(tail).subspan(pos, n)),
                                 offset, std::move(*receiver));
        ASSERT_TRUE(next) << next.error().text;
        receiver = std::move(next);
        pos += n;
    }
    ASSERT_EQ(receiver->confirmed(), c.total);
    auto path = std::move(*receiver).finish();
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, folder / "big.bin");
    EXPECT_EQ(std::filesystem::file_size(*path), c.total);

    // The tail landed at its 64-bit offset, not at a truncated one.
    const int fd = ::open(path->c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes back(tail.size() + 1);
    const off_t from = static_cast<off_t>(prefix) - (prefix > 0 ? 1 : 0);
    const ssize_t n = ::pread(fd, back.data(), back.size(), from);
    ::close(fd);
    if (prefix > 0) {
        ASSERT_EQ(n, static_cast<ssize_t>(back.size()));
        EXPECT_EQ(back[0], 0);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), back.begin() + 1));
    } else {
        EXPECT_EQ(n, 0);
    }
}

// A partial file with holes inside its prefix and data after them hashes to what its bytes are.
TEST(SparsePartialFile, HolesInsideThePrefixHashAsZeros) {
    test::TempFolder folder;
    Bytes data = test::pattern_bytes(9 * 1048576 + 333, 31);
    const std::size_t zeros_from = 1048576 + 100, zeros_to = 5 * 1048576 + 7;
    std::fill(data.begin() + zeros_from, data.begin() + zeros_to, 0);
    const std::size_t prefix = 7 * 1048576 + 4097;
    const OfferedFile offer = test::offer_for("holes", "h.bin", data);
    {
        // Only the non-zero stretches are written, leaving a hole between them.
        const int fd = ::open((folder / partial_file_name(offer.transfer_id)).c_str(),
                              O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, data.data(), zeros_from, 0), static_cast<ssize_t>(zeros_from));
        ASSERT_EQ(::pwrite(fd, data.data() + zeros_to, prefix - zeros_to, zeros_to),
                  static_cast<ssize_t>(prefix - zeros_to));
        ::close(fd);
    }
    auto receiver = PartialFileReceiver::open(folder.path(), offer);
    ASSERT_TRUE(receiver) << receiver.error().text;
    ASSERT_EQ(receiver->confirmed(), prefix);
    ASSERT_TRUE(receiver->write_chunk(prefix, ByteView(data).subspan(prefix)));
    auto path = std::move(*receiver).finish();
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(test::read_file(*path), data);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, LargeFile,
    testing::Values(LargeCase{"empty", 0, 0,
                              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    LargeCase{"two_gib_plus_one", (1ull << 31) + 1, 8199,
                              "56b05bebc016f9f308eeeac41d2180277112d4c7d089fb95c2abc92205be62b7"},
                    LargeCase{"four_gib", 1ull << 32, 8199,
                              "82877664554558d827cd9a425884ed420e9fe327d7a6b94f4916f3ce19705436"},
                    // Without a digest nothing is hashed, so crossing 2^32 itself costs nothing.
                    LargeCase{"past_four_gib_unverified", (1ull << 32) + 5, 8199, nullptr}),
    [](const testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
