#pragma once
// End-to-end key schedule and envelopes: the per-channel keys both peers derive from the session
// secret, the direct-path secret, and the XChaCha20-Poly1305 envelope that carries every sealed
// message between them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"

namespace qm {

// The four protected channels; the value is the index into the key set.
enum class SecureChannel : std::uint8_t {
    Ordered = 0,  // the control stream
    Audio = 1,    // sound datagrams
    File = 2,     // the file stream
    Video = 3,    // video datagrams
};
inline constexpr std::size_t secure_channel_count = 4;

// "ordered", "audio", "file", "video"; the word used in key labels.
std::string_view channel_word(SecureChannel channel);

// Host shares its screen and answers the handshake; Viewer connects and starts it.
enum class SessionRole { Host, Viewer };

// "host" or "viewer"; the word used in key labels.
std::string_view role_word(SessionRole role);

enum class E2eError : std::uint8_t {
    EmptySecret = 0,
    InvalidFrame = 1,
    AuthenticationFailed = 2,
};

// "pairing secret is empty", "encrypted frame is invalid", "encrypted frame authentication failed".
std::string_view e2e_error_text(E2eError error);

// The error value that wraps an E2eError: kind Other, the enumeration's text.
Error e2e_io_error(E2eError error);

// E2eEnvelope: version byte, 24-byte random nonce, ciphertext, 16-byte tag.
inline constexpr std::uint8_t e2e_envelope_version = 1;
inline constexpr std::size_t e2e_nonce_size = 24;
inline constexpr std::size_t e2e_tag_size = 16;
inline constexpr std::size_t e2e_header_size = 1 + e2e_nonce_size;
inline constexpr std::size_t e2e_envelope_overhead = e2e_header_size + e2e_tag_size;
// A sealed channel message adds its 8-byte sequence number inside the envelope.
inline constexpr std::size_t sealed_message_overhead = e2e_envelope_overhead + 8;
static_assert(sealed_message_overhead == 49);

// HKDF-SHA256 with salt = label, input = secret, info = the E2E label, 32 bytes out.
// EmptySecret when secret or label is empty.
std::expected<Key32, E2eError> derive_e2e_key(ByteView secret, ByteView label);

// Per-channel keys of one role, indexed by SecureChannel.
using ChannelKeySet = std::array<Key32, secure_channel_count>;

// The four channel keys of role, each derived under "<prefix>/<role>/<channel>".
Result<ChannelKeySet> derive_channel_keys(const Key32& secret, SessionRole role);

// Keys, counters and replay window of one channel. Counters hold the last number used (send)
// and the highest number accepted (receive), 0 before the first.
struct ChannelState {
    Key32 send_key;
    Key32 receive_key;
    std::uint64_t send_counter = 0;
    std::uint64_t highest_received = 0;
    std::uint64_t replay_window = 0;  // bit d set: number highest_received - d was accepted
};

// Everything a secure session holds once its handshake has finished.
struct SessionKeys {
    std::array<ChannelState, secure_channel_count> channels;
    // The same on both peers, independent of role; keys and authenticates the direct paths.
    Key32 direct_path_secret;
    // The responder's random secret that everything here was derived from; kept for the
    // direct recording hand-over, which keys its own handshake with it.
    Key32 session_secret;
};

// Send keys from own_role's set, receive keys from the other role's, the direct-path secret,
// and all counters at zero. What one side seals the other opens.
Result<SessionKeys> derive_session_keys(const Key32& session_secret, SessionRole own_role);

// An E2eEnvelope of plaintext under key, with a fresh random nonce and the E2E label as
// associated data.
std::expected<Bytes, E2eError> seal_e2e_envelope(const Key32& key, ByteView plaintext);

// The plaintext of an envelope: InvalidFrame for 25 bytes or fewer or a version other than 1,
// AuthenticationFailed when the tag does not verify.
std::expected<Bytes, E2eError> open_e2e_envelope(const Key32& key, ByteView envelope);

// The pre-shared key of a LAN direct screen channel: derive_e2e_key over the direct-path secret
// with the direct screen prefix followed by the id in 32 lower-case hex digits.
Result<Key32> derive_direct_screen_key(std::span<const std::uint8_t, 16> offer_id,
                                       const Key32& direct_path_secret);

namespace detail {
// Seals prefix followed by message as one plaintext, without first copying them together.
std::expected<Bytes, E2eError> seal_e2e_envelope_parts(const Key32& key, ByteView prefix,
                                                       ByteView message);
}  // namespace detail

}  // namespace qm
