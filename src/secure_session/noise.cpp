#include "secure_session/noise.h"

#include <algorithm>
#include <limits>

#include <sodium.h>

#include "secure_session/hkdf.h"
#include "secure_session/refusal.h"
#include "secure_session/sodium_ready.h"

namespace qm {

namespace {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == noise_key_size);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == noise_tag_size);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_scalarmult_BYTES == 32 && crypto_scalarmult_SCALARBYTES == 32);

constexpr std::size_t dh_len = 32;

std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

std::unexpected<Error> refusal() { return std::unexpected(secure_session_refusal()); }

// The Noise HKDF: HKDF-SHA256 with the chaining key as salt and no info, two or three outputs.
template <std::size_t N>
Secret<N * 32> noise_hkdf(const Secret<32>& ck, ByteView ikm) {
    Secret<N * 32> out;
    hkdf_sha256(ck.span(), ikm, {}, out.span());  // a 32-byte salt and 96 bytes at most: no limit hit
    return out;
}

}  // namespace

Result<Bytes> NoiseCipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
    if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
    // The largest nonce is reserved; a state this old must never encrypt again.
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return refusal();
    Bytes out(plaintext.size() + noise_tag_size);
    const auto nonce = noise_nonce(nonce_);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(),
                                                  plaintext.size(), ad.data(), ad.size(), nullptr,
                                                  nonce.data(), key_.data()) != 0)
        return refusal();
    out.resize(static_cast<std::size_t>(len));
    ++nonce_;
    return out;
}

Result<Bytes> NoiseCipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
    if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return refusal();
    if (ciphertext.size() < noise_tag_size) return refusal();
    Bytes out(ciphertext.size() - noise_tag_size);
    const auto nonce = noise_nonce(nonce_);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                  ciphertext.size(), ad.data(), ad.size(),
                                                  nonce.data(), key_.data()) != 0)
        return refusal();
    out.resize(static_cast<std::size_t>(len));
    ++nonce_;
    return out;
}

NoiseHandshakeState::NoiseHandshakeState(NoiseRole role, const Key32& psk, ByteView prologue)
    : role_(role), psk_(psk) {
    detail::ensure_sodium();
    // A protocol name longer than the hash is hashed to form the initial transcript.
    static_assert(noise_protocol_name.size() > 32);
    h_ = sha256(as_bytes(noise_protocol_name));
    ck_ = Secret<32>(std::span<const std::uint8_t, 32>(h_));
    mix_hash(prologue);
}

bool NoiseHandshakeState::is_my_turn_to_write() const {
    if (failed_ || step_ >= 2) return false;
    return (step_ == 0) == (role_ == NoiseRole::Initiator);
}

std::unexpected<Error> NoiseHandshakeState::refuse() {
    failed_ = true;
    e_private_.wipe();
    psk_.wipe();
    ck_.wipe();
    return refusal();
}

void NoiseHandshakeState::mix_hash(ByteView data) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, h_.data(), h_.size());
    crypto_hash_sha256_update(&st, data.data(), data.size());
    crypto_hash_sha256_final(&st, h_.data());
}

void NoiseHandshakeState::mix_key(ByteView ikm) {
    const auto out = noise_hkdf<2>(ck_, ikm);
    std::copy_n(out.data(), 32, ck_.data());
    cipher_ = NoiseCipherState(Key32(std::span<const std::uint8_t, 32>(out.data() + 32, 32)));
}

void NoiseHandshakeState::mix_key_and_hash(ByteView ikm) {
    const auto out = noise_hkdf<3>(ck_, ikm);
    std::copy_n(out.data(), 32, ck_.data());
    mix_hash(ByteView(out.data() + 32, 32));
    cipher_ = NoiseCipherState(Key32(std::span<const std::uint8_t, 32>(out.data() + 64, 32)));
}

Result<Bytes> NoiseHandshakeState::encrypt_and_hash(ByteView plaintext) {
    auto ct = cipher_.encrypt_with_ad(h_, plaintext);
    if (!ct) return ct;
    mix_hash(*ct);
    return ct;
}

Result<Bytes> NoiseHandshakeState::decrypt_and_hash(ByteView ciphertext) {
    auto pt = cipher_.decrypt_with_ad(h_, ciphertext);
    if (!pt) return pt;
    mix_hash(ciphertext);
    return pt;
}

Result<void> NoiseHandshakeState::write_e(Bytes& out) {
    e_private_ = fixed_ephemeral_ ? *fixed_ephemeral_ : Secret<32>::random();
    if (crypto_scalarmult_base(e_public_.data(), e_private_.data()) != 0) return refusal();
    out.insert(out.end(), e_public_.begin(), e_public_.end());
    mix_hash(e_public_);
    mix_key(e_public_);  // psk handshakes also key the cipher with each ephemeral
    return {};
}

Result<void> NoiseHandshakeState::read_e(ByteReader& in) {
    const auto re = in.take(dh_len);
    if (!re) return refusal();
    std::copy(re->begin(), re->end(), re_.begin());
    mix_hash(re_);
    mix_key(re_);
    return {};
}

Result<void> NoiseHandshakeState::mix_ee() {
    Secret<32> shared;
    // libsodium refuses a result of all zeros, which a low-order peer key would produce.
    if (crypto_scalarmult(shared.data(), e_private_.data(), re_.data()) != 0) return refusal();
    e_private_.wipe();
    mix_key(shared.span());
    return {};
}

Result<Bytes> NoiseHandshakeState::write_message(ByteView payload) {
    if (!is_my_turn_to_write()) return refuse();
    if (payload.size() > noise_max_message - dh_len - noise_tag_size) return refuse();
    Bytes out;
    if (step_ == 0) {
        mix_key_and_hash(psk_.span());
        psk_.wipe();
        if (!write_e(out)) return refuse();
    } else {
        if (!write_e(out)) return refuse();
        if (!mix_ee()) return refuse();
    }
    auto ct = encrypt_and_hash(payload);
    if (!ct) return refuse();
    out.insert(out.end(), ct->begin(), ct->end());
    ++step_;
    return out;
}

Result<Bytes> NoiseHandshakeState::read_message(ByteView message) {
    if (failed_ || step_ >= 2 || is_my_turn_to_write()) return refuse();
    if (message.size() > noise_max_message) return refuse();
    ByteReader in(message);
    if (step_ == 0) {
        mix_key_and_hash(psk_.span());
        psk_.wipe();
        if (!read_e(in)) return refuse();
    } else {
        if (!read_e(in)) return refuse();
        if (!mix_ee()) return refuse();
    }
    auto pt = decrypt_and_hash(in.rest());
    if (!pt) return refuse();
    ++step_;
    return pt;
}

Result<NoiseTransport> NoiseHandshakeState::split() const {
    if (!is_finished()) return refusal();
    const auto out = noise_hkdf<2>(ck_, {});
    Key32 first(std::span<const std::uint8_t, 32>(out.data(), 32));
    Key32 second(std::span<const std::uint8_t, 32>(out.data() + 32, 32));
    if (role_ == NoiseRole::Initiator)
        return NoiseTransport{NoiseCipherState(first), NoiseCipherState(second)};
    return NoiseTransport{NoiseCipherState(second), NoiseCipherState(first)};
}

}  // namespace qm
