#include "secure_session/e2e.h"

#include <gtest/gtest.h>

#include "secure_session/test_hex.h"

namespace qm {
namespace {

using test::to_hex;

Key32 counting_secret() {
    Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i + 1);
    return k;
}

// Both peers must derive the same bytes from the same secret, so the schedule is pinned by
// values computed outside this code base (HMAC-SHA256 HKDF over the labels).
TEST(KeySchedule, KnownAnswersForHostAndViewer) {
    const Key32 secret = counting_secret();
    auto host = derive_session_keys(secret, SessionRole::Host);
    auto viewer = derive_session_keys(secret, SessionRole::Viewer);
    ASSERT_TRUE(host && viewer);
    const std::string_view host_keys[] = {
        "475f408f4677203fb049d56e723712fa021fde3e7c244bb712f6e448c91ed527",
        "828ca214c36b5116f5cc5719b85095e5b2d6977d72029a415e3dc630af782011",
        "545735582f6f30cb6f9e04574577dc7ddd328efd84f71ea7cafa23aff12cbec1",
        "b8b9dd058733e4e8dc83f20702fe94f4395722799d8362a0b1ac927e85588d30",
    };
    const std::string_view viewer_keys[] = {
        "f30542285fc3861e6b9ea067b73b379840e99f68b368f84d3bf3b6eec02cdb89",
        "8ca03d85ef7406a574cca91c41b7eb48da7bb71535c7c96e30b63284780b7d90",
        "f36ffbe3bcd1889a3f69fc09d92fd654f1f262bccc3e0083dd67ad23665063e2",
        "1c9b6651442de31f841c5324ec170df4e2a8e0d42760d29c5d4216261d60897d",
    };
    for (std::size_t i = 0; i < secure_channel_count; ++i) {
        SCOPED_TRACE(channel_word(static_cast<SecureChannel>(i)));
        EXPECT_EQ(to_hex(host->channels[i].send_key.span()), host_keys[i]);
        EXPECT_EQ(to_hex(host->channels[i].receive_key.span()), viewer_keys[i]);
        EXPECT_EQ(to_hex(viewer->channels[i].send_key.span()), viewer_keys[i]);
        EXPECT_EQ(to_hex(viewer->channels[i].receive_key.span()), host_keys[i]);
        EXPECT_EQ(host->channels[i].send_counter, 0u);
        EXPECT_EQ(host->channels[i].highest_received, 0u);
        EXPECT_EQ(host->channels[i].replay_window, 0u);
    }
    const std::string_view direct = "53bf129cba0c3df14a0cbeeccb4ad8f3c64ab3268f5e37735090c6914850d79b";
    EXPECT_EQ(to_hex(host->direct_path_secret.span()), direct);
    EXPECT_EQ(to_hex(viewer->direct_path_secret.span()), direct);

    std::array<std::uint8_t, 16> offer_id;
    for (std::size_t i = 0; i < offer_id.size(); ++i) offer_id[i] = static_cast<std::uint8_t>(0xa0 + i);
    auto screen = derive_direct_screen_key(offer_id, host->direct_path_secret);
    ASSERT_TRUE(screen);
    EXPECT_EQ(to_hex(screen->span()),
              "72f2a6e5f83b0362aed7660f95b6cb95d24499d63843ddc12875fb902501621b");
    offer_id[15] ^= 1;
    auto other_screen = derive_direct_screen_key(offer_id, host->direct_path_secret);
    ASSERT_TRUE(other_screen);
    EXPECT_FALSE(*screen == *other_screen);
}

TEST(KeySchedule, EmptySecretOrLabelIsRefused) {
    const Bytes some(4, 1);
    for (auto [secret, label] : {std::pair<ByteView, ByteView>{{}, some}, {some, {}}, {{}, {}}}) {
        auto key = derive_e2e_key(secret, label);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), E2eError::EmptySecret);
        EXPECT_EQ(e2e_io_error(key.error()),
                  (Error{ErrorKind::Other, "pairing secret is empty"}));
    }
}

TEST(Envelope, RoundTripsAndRefusesBadFramesWithTheirText) {
    const Key32 key = counting_secret();
    auto sealed = seal_e2e_envelope(key, as_bytes("hello"));
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 1 + 24 + 5 + 16u);
    EXPECT_EQ((*sealed)[0], 1);
    auto opened = open_e2e_envelope(key, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_text(*opened), "hello");

    // Every envelope gets its own nonce.
    auto twice = seal_e2e_envelope(key, as_bytes("hello"));
    ASSERT_TRUE(twice);
    EXPECT_NE(*twice, *sealed);

    auto empty = seal_e2e_envelope(key, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 41u);
    EXPECT_TRUE(open_e2e_envelope(key, *empty).has_value());

    Bytes frame(60, 1);
    for (std::size_t len = 0; len <= 40; ++len) {
        SCOPED_TRACE(len);
        auto r = open_e2e_envelope(key, ByteView(frame).first(len));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(e2e_error_text(r.error()), len <= 25 ? "encrypted frame is invalid"
                                                       : "encrypted frame authentication failed");
    }
    Bytes wrong_version = *sealed;
    wrong_version[0] = 2;
    auto r = open_e2e_envelope(key, wrong_version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), E2eError::InvalidFrame);

    Key32 other = counting_secret();
    other.data()[0] ^= 1;
    auto foreign = open_e2e_envelope(other, *sealed);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), E2eError::AuthenticationFailed);
}

}  // namespace
}  // namespace qm
