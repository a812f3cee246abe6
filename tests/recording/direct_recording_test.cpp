// The direct hand-over over loopback: the loopback policy stands in for the private-address
// rule, everything else (sockets, handshake, sealed chunks, verification) is the real thing.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "direct_recording/direct_recording.h"
#include "file_transfer/file_names.h"
#include "records/hex_lower.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "qm-handover-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

DirectAddressPolicy loopback_policy() {
    return {[]() -> Result<std::array<std::uint8_t, 4>> { return std::array<std::uint8_t, 4>{127, 0, 0, 1}; },
            [](const std::array<std::uint8_t, 4>& a) { return a[0] == 127; }};
}

Bytes pattern_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    return b;
}

fs::path write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

const std::array<std::uint8_t, 16> kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Fixture {
    TempFolder source;
    TempFolder viewer;
    Key32 secret = Key32::random();
};

// A raw client that connects to the listener and sends bytes, then closes.
void garbage_client(const Ipv4SocketAddress& address, ByteView bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address.port);
    std::memcpy(&sa.sin_addr, address.octets.data(), 4);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(DirectRecording, FilesOfOneChunkAndJustOverArriveWhole) {
    for (std::size_t size : {std::size_t{262144}, std::size_t{262145}, std::size_t{1}}) {
        SCOPED_TRACE(size);
        Fixture f;
        const Bytes content = pattern_bytes(size);
        const fs::path mp4 = write_file(f.source.path() / "rec.mp4", content);
        auto route = offer_recording_direct_job(mp4, kId, loopback_policy());
        ASSERT_TRUE(route) << route.error().text;
        EXPECT_EQ(route->offer.bytes, size);
        const Offer offer = route->offer;
        auto sender = std::async(std::launch::async, [&, listener = std::move(route->listener)]() mutable {
            return send_recording_direct_job(std::move(listener), mp4, offer, f.secret);
        });
        const HandoverReport received =
            receive_recording_direct_job(offer, f.viewer.path(), f.secret, loopback_policy());
        const HandoverReport sent = sender.get();
        EXPECT_TRUE(sent.ok);
        EXPECT_EQ(sent.text, kHandoverSentText);
        ASSERT_TRUE(received.ok) << received.text;
        EXPECT_EQ(received.text, kHandoverReceivedText);
        ASSERT_TRUE(received.file);
        EXPECT_EQ(received.file->filename(), "Quillmarch-" + hex_lower(kId) + ".mp4");
        EXPECT_EQ(read_all(*received.file), content);
        EXPECT_TRUE(fs::exists(mp4));  // the source keeps its file
    }
}

TEST(DirectRecording, WrongDigestIsNeitherKeptNorConfirmed) {
    Fixture f;
    const fs::path mp4 = write_file(f.source.path() / "rec.mp4", pattern_bytes(300000));
    auto route = choose_direct_route(mp4, kId, loopback_policy());
    ASSERT_TRUE(route);
    Offer told = route->offer;
    told.digest[0] ^= 1;
    auto sender = std::async(std::launch::async, [&, listener = std::move(route->listener)]() mutable {
        return send_recording_direct(std::move(listener), mp4, told, f.secret);
    });
    auto received = receive_recording_direct(told, f.viewer.path(), f.secret, loopback_policy());
    EXPECT_FALSE(received);
    auto sent = sender.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "Получатель не подтвердил запись");
    EXPECT_TRUE(fs::is_empty(f.viewer.path()));
}

TEST(DirectRecording, GarbageFirstThenTheViewerStillGetsTheFile) {
    Fixture f;
    const Bytes content = pattern_bytes(5000);
    const fs::path mp4 = write_file(f.source.path() / "rec.mp4", content);
    auto route = choose_direct_route(mp4, kId, loopback_policy());
    ASSERT_TRUE(route);
    const Offer offer = route->offer;
    auto sender = std::async(std::launch::async, [&, listener = std::move(route->listener)]() mutable {
        return send_recording_direct(std::move(listener), mp4, offer, f.secret);
    });
    const std::uint8_t short_frame[] = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
    const std::uint8_t huge_frame[] = {0, 0, 1, 0, 'x'};
    garbage_client(offer.address, short_frame);
    garbage_client(offer.address, huge_frame);
    // A viewer keyed with another secret fails its handshake and changes nothing either.
    auto stranger = receive_recording_direct(offer, f.viewer.path(), Key32::random(), loopback_policy());
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().text, "Прямой сеанс не подтверждён");
    auto received = receive_recording_direct(offer, f.viewer.path(), f.secret, loopback_policy());
    ASSERT_TRUE(received) << received.error().text;
    EXPECT_EQ(read_all(*received), content);
    EXPECT_TRUE(sender.get());
}

TEST(DirectRecording, StalePartialFileIsReplaced) {
    Fixture f;
    const Bytes content = pattern_bytes(70000);
    const fs::path mp4 = write_file(f.source.path() / "rec.mp4", content);
    // Left by an earlier attempt: other bytes, one of them longer than the whole offer.
    for (std::size_t stale_size : {std::size_t{1000}, std::size_t{90000}}) {
        SCOPED_TRACE(stale_size);
        write_file(f.viewer.path() / partial_file_name(hex_lower(kId)), Bytes(stale_size, 0xEE));
        auto route = choose_direct_route(mp4, kId, loopback_policy());
        ASSERT_TRUE(route);
        const Offer offer = route->offer;
        auto sender = std::async(std::launch::async, [&, listener = std::move(route->listener)]() mutable {
            return send_recording_direct(std::move(listener), mp4, offer, f.secret);
        });
        auto received = receive_recording_direct(offer, f.viewer.path(), f.secret, loopback_policy());
        ASSERT_TRUE(received) << received.error().text;
        EXPECT_EQ(read_all(*received), content);
        EXPECT_TRUE(sender.get());
        EXPECT_FALSE(fs::exists(f.viewer.path() / partial_file_name(hex_lower(kId))));
    }
    // The second copy took a free name instead of replacing the first.
    EXPECT_TRUE(fs::exists(f.viewer.path() / ("Quillmarch-" + hex_lower(kId) + " (2).mp4")));
}

TEST(DirectRecording, ShrunkFileIsAnErrorNotEmptyChunks) {
    Fixture f;
    const fs::path mp4 = write_file(f.source.path() / "rec.mp4", pattern_bytes(600000));
    auto route = choose_direct_route(mp4, kId, loopback_policy());
    ASSERT_TRUE(route);
    fs::resize_file(mp4, 300000);
    const Offer offer = route->offer;
    auto sender = std::async(std::launch::async, [&, listener = std::move(route->listener)]() mutable {
        return send_recording_direct(std::move(listener), mp4, offer, f.secret);
    });
    auto received = receive_recording_direct(offer, f.viewer.path(), f.secret, loopback_policy());
    EXPECT_FALSE(received);
    auto sent = sender.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "Файл записи укоротился во время передачи");
    EXPECT_TRUE(fs::is_empty(f.viewer.path()));
}

TEST(DirectRecording, RoutesAndOffersThatAreRefused) {
    Fixture f;
    const fs::path mp4 = write_file(f.source.path() / "rec.mp4", pattern_bytes(10));
    DirectAddressPolicy public_route = loopback_policy();
    public_route.local_address = []() -> Result<std::array<std::uint8_t, 4>> {
        return std::array<std::uint8_t, 4>{203, 0, 113, 7};
    };
    auto route = choose_direct_route(mp4, kId, public_route);
    ASSERT_FALSE(route);
    EXPECT_EQ(route.error().text, "Прямой локальный маршрут недоступен");

    Offer empty{kId, {{127, 0, 0, 1}, 9}, 0, {}};
    auto refused = receive_recording_direct_job(empty, f.viewer.path(), f.secret, loopback_policy());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, kHandoverReceiveFailedText);
    Offer public_offer{kId, {{8, 8, 8, 8}, 9}, 10, {}};
    auto not_private = receive_recording_direct(public_offer, f.viewer.path(), f.secret);
    ASSERT_FALSE(not_private);
    EXPECT_EQ(not_private.error().text, "Прямой локальный маршрут недоступен");

    for (auto [a, ok] : std::vector<std::pair<std::array<std::uint8_t, 4>, bool>>{
             {{10, 1, 2, 3}, true}, {{172, 16, 0, 1}, true}, {{172, 31, 255, 255}, true},
             {{172, 32, 0, 1}, false}, {{192, 168, 1, 1}, true}, {{192, 169, 0, 1}, false},
             {{127, 0, 0, 1}, false}, {{8, 8, 8, 8}, false}})
        EXPECT_EQ(is_private_ipv4(a), ok) << int(a[0]) << "." << int(a[1]);

    // Nobody comes: the sender gives up at its deadline with its text.
    auto lonely = choose_direct_route(mp4, kId, loopback_policy());
    ASSERT_TRUE(lonely);
    DirectSendTimeouts quick;
    quick.accept_deadline = 200ms;
    auto sent = send_recording_direct(std::move(lonely->listener), mp4, lonely->offer, f.secret, quick);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "Получатель недоступен напрямую. MP4 сохранён на исходном ПК.");
}

TEST(DirectRecording, PreSharedKeyDependsOnSecretAndId) {
    const Key32 secret = Key32::random();
    auto a = derive_recording_psk(secret, kId);
    auto again = derive_recording_psk(secret, kId);
    std::array<std::uint8_t, 16> other = kId;
    other[15] ^= 1;
    auto b = derive_recording_psk(secret, other);
    auto c = derive_recording_psk(Key32::random(), kId);
    ASSERT_TRUE(a && again && b && c);
    EXPECT_TRUE(*a == *again);
    EXPECT_FALSE(*a == *b);
    EXPECT_FALSE(*a == *c);
}

}  // namespace
}  // namespace qm
