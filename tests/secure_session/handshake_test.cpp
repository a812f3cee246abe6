#include "secure_session/handshake.h"

#include <gtest/gtest.h>

#include "secure_session/access_key.h"
#include "secure_session/refusal.h"

namespace qm {
namespace {

Key32 key_of(std::uint8_t fill) {
    Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(fill + i);
    return k;
}

ByteView body(const Bytes& tagged) { return ByteView(tagged).subspan(8); }

void expect_refusal(const Error& error) {
    EXPECT_EQ(error.kind, ErrorKind::InvalidData);
    EXPECT_EQ(error.text, secure_session_refusal_text);
}

// Both sides hold mirrored keys: what one seals on a channel, the other opens.
void expect_matching(const SessionKeys& host, const SessionKeys& viewer) {
    for (std::size_t i = 0; i < secure_channel_count; ++i) {
        EXPECT_TRUE(host.channels[i].send_key == viewer.channels[i].receive_key);
        EXPECT_TRUE(host.channels[i].receive_key == viewer.channels[i].send_key);
        EXPECT_FALSE(host.channels[i].send_key == host.channels[i].receive_key);
    }
    EXPECT_TRUE(host.direct_path_secret == viewer.direct_path_secret);
    EXPECT_TRUE(host.session_secret == viewer.session_secret);
}

TEST(Handshake, BothSidesDeriveMirroredKeysFromMessagesOfFixedSize) {
    const Key32 psk = key_of(1);
    auto start = start_secure_initiator(psk);
    ASSERT_TRUE(start.has_value());
    ASSERT_EQ(start->first_message.size(), 56u);
    EXPECT_EQ(as_text(ByteView(start->first_message).first(8)), noise_first_tag);

    auto answer = answer_secure_responder(psk, body(start->first_message));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->second_message.size(), 88u);
    EXPECT_EQ(as_text(ByteView(answer->second_message).first(8)), noise_second_tag);

    auto viewer = finish_secure_initiator(std::move(start->initiator), body(answer->second_message));
    ASSERT_TRUE(viewer.has_value());
    expect_matching(answer->keys, *viewer);
}

TEST(Handshake, EachHandshakeHasItsOwnSecret) {
    const Key32 psk = key_of(1);
    std::optional<SessionKeys> previous;
    for (int i = 0; i < 2; ++i) {
        auto start = start_secure_initiator(psk);
        ASSERT_TRUE(start);
        auto answer = answer_secure_responder(psk, body(start->first_message));
        ASSERT_TRUE(answer);
        if (previous) {
            EXPECT_FALSE(previous->session_secret == answer->keys.session_secret);
            EXPECT_FALSE(previous->channels[0].send_key == answer->keys.channels[0].send_key);
            EXPECT_FALSE(previous->direct_path_secret == answer->keys.direct_path_secret);
        }
        previous = answer->keys;
    }
}

TEST(Handshake, RefusesMessagesOfTheWrongLength) {
    const Key32 psk = key_of(1);
    auto start = start_secure_initiator(psk);
    ASSERT_TRUE(start);
    Bytes first(body(start->first_message).begin(), body(start->first_message).end());
    Bytes shorter(first.begin(), first.end() - 1);
    Bytes longer = first;
    longer.push_back(0);
    for (const Bytes* m : {&shorter, &longer}) {
        auto answer = answer_secure_responder(psk, *m);
        ASSERT_FALSE(answer.has_value());
        expect_refusal(answer.error());
    }

    // A responder that seals 31 or 33 bytes in place of the 32-byte secret.
    for (std::size_t payload : {31u, 33u}) {
        SCOPED_TRACE(payload);
        auto viewer = start_secure_initiator(psk);
        ASSERT_TRUE(viewer);
        auto host = build_noise_state(psk, NoiseRole::Responder);
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->read_message(body(viewer->first_message)));
        auto second = host->write_message(Bytes(payload, 0x42));
        ASSERT_TRUE(second);
        auto keys = finish_secure_initiator(std::move(viewer->initiator), *second);
        ASSERT_FALSE(keys.has_value());
        expect_refusal(keys.error());
    }
}

TEST(Handshake, AFlippedBitInEitherMessageIsRefused) {
    const Key32 psk = key_of(1);
    auto probe = start_secure_initiator(psk);
    ASSERT_TRUE(probe);
    for (std::size_t i = 0; i < noise_first_size; ++i) {
        Bytes m(body(probe->first_message).begin(), body(probe->first_message).end());
        m[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
        auto answer = answer_secure_responder(psk, m);
        ASSERT_FALSE(answer.has_value()) << "byte " << i;
        expect_refusal(answer.error());
    }
    for (std::size_t i = 0; i < noise_second_size; ++i) {
        auto start = start_secure_initiator(psk);
        ASSERT_TRUE(start);
        auto answer = answer_secure_responder(psk, body(start->first_message));
        ASSERT_TRUE(answer);
        Bytes m(body(answer->second_message).begin(), body(answer->second_message).end());
        m[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
        auto keys = finish_secure_initiator(std::move(start->initiator), m);
        ASSERT_FALSE(keys.has_value()) << "byte " << i;
        expect_refusal(keys.error());
    }
}

// The relayed session keys the handshake with a key derived from the access key and the host's
// number; a viewer who typed the wrong password cannot complete it, and neither side can tell
// the user more than the one text.
TEST(Handshake, WrongPasswordFailsOnBothSidesWithTheOneText) {
    const std::string_view number = "4821";
    auto host_access = derive_access_key("right password", number);
    auto viewer_access = derive_access_key("wrong password", number);
    ASSERT_TRUE(host_access && viewer_access);
    auto host_psk = derive_e2e_key(host_access->span(), as_bytes(number));
    auto viewer_psk = derive_e2e_key(viewer_access->span(), as_bytes(number));
    ASSERT_TRUE(host_psk && viewer_psk);

    SecureHandshake viewer = SecureHandshake::viewer(*viewer_psk);
    SecureHandshake host = SecureHandshake::host(*host_psk);
    auto first = viewer.start();
    ASSERT_TRUE(first && first->has_value());

    // Host: the first message does not authenticate; nothing goes back.
    auto host_step = host.receive(**first);
    ASSERT_FALSE(host_step.has_value());
    expect_refusal(host_step.error());

    // Viewer: whatever second message reaches it was made under the host's key for some other
    // handshake, and cannot be finished under the viewer's key.
    auto other = start_secure_initiator(*host_psk);
    ASSERT_TRUE(other);
    auto reply = answer_secure_responder(*host_psk, body(other->first_message));
    ASSERT_TRUE(reply);
    auto viewer_step = viewer.receive(reply->second_message);
    ASSERT_FALSE(viewer_step.has_value());
    expect_refusal(viewer_step.error());
    EXPECT_FALSE(viewer.awaiting_answer());
}

TEST(SecureHandshake, DrivesBothSidesFromMessages) {
    const Key32 psk = key_of(9);
    SecureHandshake viewer = SecureHandshake::viewer(psk);
    SecureHandshake host = SecureHandshake::host(psk);

    auto host_start = host.start();
    ASSERT_TRUE(host_start);
    EXPECT_FALSE(host_start->has_value());  // the host waits for the viewer

    auto first = viewer.start();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_TRUE(viewer.awaiting_answer());
    auto again = viewer.start();
    ASSERT_FALSE(again.has_value());
    expect_refusal(again.error());

    // A forged first message leaves the host waiting; the genuine one is answered after it.
    Bytes forged = **first;
    forged[20] ^= 0x10;
    ASSERT_FALSE(host.receive(forged).has_value());
    Bytes wrong_tag = **first;
    wrong_tag[7] = '2';
    ASSERT_FALSE(host.receive(wrong_tag).has_value());
    auto host_step = host.receive(**first);
    ASSERT_TRUE(host_step.has_value());
    ASSERT_TRUE(host_step->reply.has_value());

    auto viewer_step = viewer.receive(*host_step->reply);
    ASSERT_TRUE(viewer_step.has_value());
    EXPECT_FALSE(viewer_step->reply.has_value());
    expect_matching(host_step->keys, viewer_step->keys);

    // The pending state is spent: a repeated answer finds none.
    auto repeated = viewer.receive(*host_step->reply);
    ASSERT_FALSE(repeated.has_value());
    expect_refusal(repeated.error());
}

}  // namespace
}  // namespace qm
