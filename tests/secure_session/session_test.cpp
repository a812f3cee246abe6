#include "secure_session/secure_session.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm {
namespace {

void expect_refusal(const Error& error) {
    EXPECT_EQ(error.kind, ErrorKind::InvalidData);
    EXPECT_EQ(error.text, secure_session_refusal_text);
}

// A host and a viewer session keyed from one secret, as after a handshake.
struct Pair {
    Key32 secret = Key32::random();
    SessionKeys host_keys = *derive_session_keys(secret, SessionRole::Host);
    SessionKeys viewer_keys = *derive_session_keys(secret, SessionRole::Viewer);
    SecureSession host;
    SecureSession viewer;
    Pair() {
        host.install_keys(host_keys);
        viewer.install_keys(viewer_keys);
    }
    // An envelope from the host carrying number s on channel, as a relay could replay or reorder.
    Bytes from_host(SecureChannel channel, std::uint64_t s, std::string_view message = "m") {
        Bytes plain(8);
        store_u64_be(plain.data(), s);
        ByteWriter(plain).text(message);
        return *seal_e2e_envelope(host_keys.channels[static_cast<int>(channel)].send_key, plain);
    }
};

TEST(SecureSession, RefusesEverythingBeforeKeys) {
    SecureSession session;
    EXPECT_FALSE(session.has_keys());
    EXPECT_FALSE(session.direct_path_secret().has_value());
    EXPECT_FALSE(session.session_secret().has_value());
    auto sealed = session.seal(SecureChannel::Ordered, as_bytes("x"));
    ASSERT_FALSE(sealed);
    expect_refusal(sealed.error());
    Pair p;
    auto opened = session.open(SecureChannel::Ordered, p.from_host(SecureChannel::Ordered, 1));
    ASSERT_FALSE(opened);
    expect_refusal(opened.error());
}

// A new peer on the same link: the last peer's keys are forgotten, so nothing of it opens and
// nothing goes out until the next handshake installs fresh keys.
TEST(SecureSession, ForgottenKeysRefuseEverythingUntilNewOnes) {
    Pair p;
    const Bytes before_forget = p.from_host(SecureChannel::Ordered, 1);
    p.viewer.forget_keys();
    EXPECT_FALSE(p.viewer.has_keys());
    EXPECT_FALSE(p.viewer.direct_path_secret().has_value());
    EXPECT_FALSE(p.viewer.session_secret().has_value());
    for (std::size_t i = 0; i < secure_channel_count; ++i) {
        const auto channel = static_cast<SecureChannel>(i);
        SCOPED_TRACE(channel_word(channel));
        auto sealed = p.viewer.seal(channel, as_bytes("x"));
        ASSERT_FALSE(sealed);
        expect_refusal(sealed.error());
        auto opened = p.viewer.open(channel, p.from_host(channel, 2));
        ASSERT_FALSE(opened);
        expect_refusal(opened.error());
    }
    // The next peer's keys: its numbers start again at 1; the old peer's message opens no more.
    const Key32 next_secret = Key32::random();
    SessionKeys next_host = *derive_session_keys(next_secret, SessionRole::Host);
    p.viewer.install_keys(*derive_session_keys(next_secret, SessionRole::Viewer));
    EXPECT_FALSE(p.viewer.open(SecureChannel::Ordered, before_forget).has_value());
    Bytes plain(8);
    store_u64_be(plain.data(), 1);
    ByteWriter(plain).text("hello");
    auto fresh = p.viewer.open(SecureChannel::Ordered,
                               *seal_e2e_envelope(next_host.channels[0].send_key, plain));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(as_text(*fresh), "hello");
    p.viewer.forget_keys();
    p.viewer.forget_keys();  // twice is harmless
    EXPECT_FALSE(p.viewer.has_keys());
}

TEST(SecureSession, SealsOnEveryChannelForThePeerOnly) {
    Pair p;
    EXPECT_TRUE(*p.host.direct_path_secret() == *p.viewer.direct_path_secret());
    EXPECT_TRUE(*p.host.session_secret() == p.secret);
    for (std::size_t i = 0; i < secure_channel_count; ++i) {
        const auto channel = static_cast<SecureChannel>(i);
        SCOPED_TRACE(channel_word(channel));
        for (SecureSession* from : {&p.host, &p.viewer}) {
            SecureSession* to = from == &p.host ? &p.viewer : &p.host;
            auto sealed = from->seal(channel, as_bytes("QMPING01"));
            ASSERT_TRUE(sealed);
            EXPECT_EQ(sealed->size(), 8 + sealed_message_overhead);
            // The sender's own keys, or another channel's, do not open it.
            EXPECT_FALSE(from->open(channel, *sealed).has_value());
            const auto next = static_cast<SecureChannel>((i + 1) % secure_channel_count);
            auto crossed = to->open(next, *sealed);
            ASSERT_FALSE(crossed);
            EXPECT_EQ(crossed.error().text, "encrypted frame authentication failed");
            auto opened = to->open(channel, *sealed);
            ASSERT_TRUE(opened);
            EXPECT_EQ(as_text(*opened), "QMPING01");
        }
    }
}

TEST(SecureSession, NumbersCountFromOnePerChannel) {
    Pair p;
    for (std::uint64_t expected = 1; expected <= 3; ++expected) {
        auto sealed = p.host.seal(SecureChannel::Ordered, as_bytes("x"));
        ASSERT_TRUE(sealed);
        auto plain = open_e2e_envelope(p.host_keys.channels[0].send_key, *sealed);
        ASSERT_TRUE(plain);
        EXPECT_EQ(load_u64_be(plain->data()), expected);
    }
    auto audio = p.host.seal(SecureChannel::Audio, as_bytes("x"));
    ASSERT_TRUE(audio);
    auto plain = open_e2e_envelope(p.host_keys.channels[1].send_key, *audio);
    ASSERT_TRUE(plain);
    EXPECT_EQ(load_u64_be(plain->data()), 1u);
}

TEST(SecureSession, ReplayTable) {
    struct Case {
        const char* name;
        SecureChannel channel;
        std::vector<std::pair<std::uint64_t, bool>> steps;  // number, accepted
    };
    const auto O = SecureChannel::Ordered, F = SecureChannel::File, A = SecureChannel::Audio,
               V = SecureChannel::Video;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"ordered gaps allowed, past refused", O, {{3, true}, {5, true}, {4, false}, {5, false}, {6, true}}},
        {"ordered never accepts 0", O, {{0, false}, {1, true}, {1, false}}},
        {"file strictly increasing", F, {{1, true}, {1, false}, {2, true}, {1, false}, {max, true}, {max, false}}},
        {"video late once", V, {{10, true}, {8, true}, {9, true}, {8, false}, {10, false}}},
        {"video jump resets window", V, {{10, true}, {100, true}, {36, false}, {37, true}, {37, false}, {10, false}}},
        {"audio 0 first", A, {{0, false}, {1, true}, {0, false}}},
        {"audio window edge", A, {{70, true}, {6, false}, {7, true}, {7, false}, {69, true}}},
        {"audio jump of 63 keeps old bit", A, {{1, true}, {64, true}, {1, false}, {2, true}}},
        {"audio jump of 64 forgets", A, {{1, true}, {65, true}, {1, false}, {2, true}, {2, false}}},
        {"video huge jump", V, {{5, true}, {max, true}, {max - 63, true}, {max - 64, false}, {5, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        for (auto [number, accepted] : c.steps) {
            SCOPED_TRACE(number);
            auto opened = p.viewer.open(c.channel, p.from_host(c.channel, number, "payload"));
            EXPECT_EQ(opened.has_value(), accepted);
            if (opened) {
                EXPECT_EQ(as_text(*opened), "payload");
            } else {
                expect_refusal(opened.error());
            }
        }
    }
}

TEST(SecureSession, AFlippedBitAnywhereIsRefusedAndChangesNothing) {
    for (SecureChannel channel : {SecureChannel::Ordered, SecureChannel::Video}) {
        SCOPED_TRACE(channel_word(channel));
        Pair p;
        auto sealed = p.host.seal(channel, as_bytes("QMINPUT1 click"));
        ASSERT_TRUE(sealed);
        for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
            Bytes forged = *sealed;
            forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            auto opened = p.viewer.open(channel, forged);
            ASSERT_FALSE(opened.has_value()) << "bit " << bit;
            EXPECT_EQ(opened.error().text, bit < 8 ? "encrypted frame is invalid"
                                                   : "encrypted frame authentication failed");
        }
        // Truncated and extended envelopes fail the same way.
        EXPECT_FALSE(p.viewer.open(channel, ByteView(*sealed).first(sealed->size() - 1)));
        Bytes longer = *sealed;
        longer.push_back(0);
        EXPECT_FALSE(p.viewer.open(channel, longer));
        // None of the forgeries moved the receive state: the genuine message still opens.
        auto opened = p.viewer.open(channel, *sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(as_text(*opened), "QMINPUT1 click");
    }
}

TEST(SecureSession, ShortPlaintextAndSpentNumbersAreRefused) {
    Pair p;
    auto short_plain = seal_e2e_envelope(p.host_keys.channels[0].send_key, Bytes(7, 0));
    ASSERT_TRUE(short_plain);
    auto opened = p.viewer.open(SecureChannel::Ordered, *short_plain);
    ASSERT_FALSE(opened);
    expect_refusal(opened.error());

    SessionKeys nearly_spent = p.host_keys;
    nearly_spent.channels[2].send_counter = std::numeric_limits<std::uint64_t>::max() - 1;
    SecureSession sender;
    sender.install_keys(nearly_spent);
    auto last = sender.seal(SecureChannel::File, as_bytes("last"));
    ASSERT_TRUE(last);
    EXPECT_TRUE(p.viewer.open(SecureChannel::File, *last).has_value());
    auto beyond = sender.seal(SecureChannel::File, as_bytes("beyond"));
    ASSERT_FALSE(beyond);
    expect_refusal(beyond.error());
    EXPECT_TRUE(sender.seal(SecureChannel::Ordered, as_bytes("other channel")).has_value());
}

TEST(SecureSession, ConcurrentSealsNeverShareANumber) {
    Pair p;
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    std::vector<std::vector<Bytes>> sealed(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                sealed[t].push_back(*p.host.seal(SecureChannel::Ordered, as_bytes("x")));
        });
    for (auto& w : workers) w.join();

    std::vector<std::pair<std::uint64_t, Bytes*>> by_number;
    for (auto& list : sealed)
        for (Bytes& b : list) {
            auto plain = open_e2e_envelope(p.host_keys.channels[0].send_key, b);
            ASSERT_TRUE(plain);
            by_number.emplace_back(load_u64_be(plain->data()), &b);
        }
    std::sort(by_number.begin(), by_number.end());
    for (std::size_t i = 0; i < by_number.size(); ++i) {
        ASSERT_EQ(by_number[i].first, i + 1);
        ASSERT_TRUE(p.viewer.open(SecureChannel::Ordered, *by_number[i].second).has_value());
    }
}

}  // namespace
}  // namespace qm
