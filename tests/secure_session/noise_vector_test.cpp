// The published Noise test vector for Noise_NNpsk0_25519_ChaChaPoly_SHA256 (cacophony format):
// with both sides' ephemerals fixed, our handshake and transport must match it byte for byte.

#include <gtest/gtest.h>

#include "secure_session/test_hex.h"
#include "secure_session/noise.h"
#include "secure_session/noise_testing.h"

namespace qm {
namespace {

using test::from_hex;
using test::to_hex;

struct VectorMessage {
    std::string_view payload;
    std::string_view ciphertext;
};

constexpr std::string_view prologue = "4a6f686e2047616c74";
constexpr std::string_view psk = "54686973206973206d7920417573747269616e20706572737065637469766521";
constexpr std::string_view init_ephemeral =
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr std::string_view resp_ephemeral =
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr std::string_view handshake_hash =
    "f4d03dc34495c95729ea6de9e1b59004b59733102488b3e24bc441e0be208eaf";
constexpr VectorMessage messages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794479b962b8aff8485742ac32f905ba"
     "45369e2465fb59e138a93d67a0d1266b6a54"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843d6062704d5a9c422a8e834423f8c"
     "1feada7e8d0d910a1a2cd030fb584221e3"},
    {"462e20412e20486179656b", "e632c3763d7669067383433197a3baddf146e9e70ad4b4e9e59e0f"},
    {"4361726c204d656e676572", "64c6bee32ea91c8474bb4c21d7a700109ad45af77b29764ba5eb1e"},
    {"4a65616e2d426170746973746520536179",
     "e2fa0bed0603b62d3ccac2ecabbf3fe33f3e86514909b323361626266cb2471cc8"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "0c01dc9cec1fe4ddd692e8dd32188aa351088dc91183639a53b57aa4692b5ebdef8b8ca111"},
};

TEST(NoiseVector, ReproducesEveryCiphertextAndTheHandshakeHash) {
    const Key32 key = test::secret_from_hex<32>(psk);
    const Bytes pro = from_hex(prologue);
    NoiseHandshakeState initiator(NoiseRole::Initiator, key, pro);
    NoiseHandshakeState responder(NoiseRole::Responder, key, pro);
    noise_testing::use_fixed_ephemeral(initiator, test::secret_from_hex<32>(init_ephemeral));
    noise_testing::use_fixed_ephemeral(responder, test::secret_from_hex<32>(resp_ephemeral));

    // Handshake: initiator writes message 0, responder message 1.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        NoiseHandshakeState& writer = i == 0 ? initiator : responder;
        NoiseHandshakeState& reader = i == 0 ? responder : initiator;
        auto ct = writer.write_message(from_hex(messages[i].payload));
        ASSERT_TRUE(ct.has_value());
        EXPECT_EQ(to_hex(*ct), messages[i].ciphertext);
        auto pt = reader.read_message(*ct);
        ASSERT_TRUE(pt.has_value());
        EXPECT_EQ(to_hex(*pt), messages[i].payload);
    }
    ASSERT_TRUE(initiator.is_finished());
    ASSERT_TRUE(responder.is_finished());
    EXPECT_EQ(to_hex(initiator.handshake_hash()), handshake_hash);
    EXPECT_EQ(to_hex(responder.handshake_hash()), handshake_hash);

    // Transport: alternating initiator, responder, with empty associated data.
    auto init_t = initiator.split();
    auto resp_t = responder.split();
    ASSERT_TRUE(init_t && resp_t);
    for (std::size_t i = 2; i < std::size(messages); ++i) {
        SCOPED_TRACE(i);
        const bool from_initiator = i % 2 == 0;
        NoiseCipherState& send = from_initiator ? init_t->send : resp_t->send;
        NoiseCipherState& receive = from_initiator ? resp_t->receive : init_t->receive;
        auto ct = send.encrypt_with_ad({}, from_hex(messages[i].payload));
        ASSERT_TRUE(ct.has_value());
        EXPECT_EQ(to_hex(*ct), messages[i].ciphertext);
        auto pt = receive.decrypt_with_ad({}, *ct);
        ASSERT_TRUE(pt.has_value());
        EXPECT_EQ(to_hex(*pt), messages[i].payload);
    }
}

TEST(NoiseState, RefusesMessagesOutOfTurnAndAfterAFailure) {
    Key32 key;
    NoiseHandshakeState initiator(NoiseRole::Initiator, key, {});
    NoiseHandshakeState responder(NoiseRole::Responder, key, {});
    NoiseHandshakeState eager(NoiseRole::Responder, key, {});
    EXPECT_FALSE(eager.write_message({}).has_value());  // the initiator speaks first
    EXPECT_FALSE(responder.split().has_value());         // nothing to split yet

    auto first = initiator.write_message({});
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(initiator.write_message({}).has_value());  // not its turn any more
    Bytes forged = *first;
    forged.back() ^= 1;
    EXPECT_FALSE(responder.read_message(forged).has_value());
    EXPECT_FALSE(responder.read_message(*first).has_value());  // a failed state stays failed
}

}  // namespace
}  // namespace qm
