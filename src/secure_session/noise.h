#pragma once
// The Noise handshake Noise_NNpsk0_25519_ChaChaPoly_SHA256 as a pure state machine: bytes in,
// bytes out, no I/O. Pattern:  -> psk, e   <- e, ee.  Both sides prove the pre-shared key,
// exchange fresh X25519 ephemerals and end with a pair of transport cipher states.
// Every failure is the secure-session refusal; after one, the state refuses everything.

#include <array>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"

namespace qm {

inline constexpr std::string_view noise_protocol_name = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t noise_max_message = 65535;
inline constexpr std::size_t noise_key_size = 32;
inline constexpr std::size_t noise_tag_size = 16;

enum class NoiseRole { Initiator, Responder };

// One direction of ChaCha20-Poly1305 (IETF) with the Noise nonce: 32 zero bits and a 64-bit
// little-endian counter that advances on every successful operation.
class NoiseCipherState {
public:
    NoiseCipherState() = default;
    explicit NoiseCipherState(const Key32& key) : key_(key), has_key_(true) {}
    // Move-only: a copy could encrypt twice under the same nonce.
    NoiseCipherState(NoiseCipherState&&) = default;
    NoiseCipherState& operator=(NoiseCipherState&&) = default;
    NoiseCipherState(const NoiseCipherState&) = delete;
    NoiseCipherState& operator=(const NoiseCipherState&) = delete;

    bool has_key() const { return has_key_; }
    std::uint64_t nonce() const { return nonce_; }

    // Ciphertext and tag of plaintext under ad; without a key the plaintext itself. Fails when
    // the nonce space is spent.
    Result<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext);
    // Plaintext of ciphertext under ad; fails (nonce unchanged) when the tag does not verify.
    Result<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);

private:
    Key32 key_;
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
};

// The two transport directions after a finished handshake.
struct NoiseTransport {
    NoiseCipherState send;
    NoiseCipherState receive;
};

class NoiseHandshakeState {
public:
    // A state for the given side, with the 32-byte PSK at position 0 and the prologue that both
    // sides must share.
    NoiseHandshakeState(NoiseRole role, const Key32& psk, ByteView prologue);
    NoiseHandshakeState(NoiseHandshakeState&&) = default;
    NoiseHandshakeState& operator=(NoiseHandshakeState&&) = default;
    NoiseHandshakeState(const NoiseHandshakeState&) = delete;
    NoiseHandshakeState& operator=(const NoiseHandshakeState&) = delete;

    NoiseRole role() const { return role_; }
    // True after both handshake messages were written or read.
    bool is_finished() const { return step_ == 2 && !failed_; }
    // True when it is this side's turn to write.
    bool is_my_turn_to_write() const;

    // Writes the next handshake message carrying payload (encrypted when a key exists).
    Result<Bytes> write_message(ByteView payload);
    // Reads the peer's next handshake message and returns its decrypted payload.
    Result<Bytes> read_message(ByteView message);

    // The transcript hash; after the handshake it is the same on both sides.
    std::array<std::uint8_t, 32> handshake_hash() const { return h_; }

    // The transport cipher states of this side; only after the handshake finished.
    Result<NoiseTransport> split() const;

private:
    friend struct NoiseTestAccess;

    void mix_hash(ByteView data);
    void mix_key(ByteView ikm);
    void mix_key_and_hash(ByteView ikm);
    Result<Bytes> encrypt_and_hash(ByteView plaintext);
    Result<Bytes> decrypt_and_hash(ByteView ciphertext);
    Result<void> write_e(Bytes& out);
    Result<void> read_e(ByteReader& in);
    Result<void> mix_ee();
    std::unexpected<Error> refuse();

    NoiseRole role_;
    int step_ = 0;  // messages done: 0, 1, 2
    bool failed_ = false;
    std::array<std::uint8_t, 32> h_{};
    Secret<32> ck_;
    NoiseCipherState cipher_;
    Key32 psk_;
    Secret<32> e_private_;
    std::array<std::uint8_t, 32> e_public_{};
    std::array<std::uint8_t, 32> re_{};
    std::optional<Secret<32>> fixed_ephemeral_;  // set only through the testing hook
};

}  // namespace qm
