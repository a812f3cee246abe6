#pragma once
// The end-to-end handshake between two peers: the viewer (initiator) sends "QMNOISE1", the host
// (responder) answers "QMNOISE2" carrying a fresh random session secret, and both derive the
// SessionKeys from it. Pure functions over bytes; the caller carries the messages (unsealed
// control messages on the relayed session, its own framing on the direct channels).
// Every failure is the one secure-session refusal (kind InvalidData).

#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "secure_session/e2e.h"
#include "secure_session/noise.h"

namespace qm {

inline constexpr std::string_view noise_first_tag = "QMNOISE1";
inline constexpr std::string_view noise_second_tag = "QMNOISE2";
inline constexpr std::size_t noise_first_size = 48;    // ephemeral key and the empty payload's tag
inline constexpr std::size_t noise_second_size = 80;   // ephemeral key and the sealed secret
inline constexpr std::size_t session_secret_size = 32;
static_assert(noise_first_tag.size() + noise_first_size == 56);
static_assert(noise_second_tag.size() + noise_second_size == 88);

// A handshake state of this program: our protocol name and prologue, psk at position 0.
Result<NoiseHandshakeState> build_noise_state(const Key32& psk, NoiseRole side);

// The viewer's state between sending "QMNOISE1" and receiving "QMNOISE2". Move-only; consumed
// by finish_secure_initiator.
class SecureInitiator {
public:
    explicit SecureInitiator(NoiseHandshakeState state) : state_(std::move(state)) {}
    SecureInitiator(SecureInitiator&&) = default;
    SecureInitiator& operator=(SecureInitiator&&) = default;
    SecureInitiator(const SecureInitiator&) = delete;
    SecureInitiator& operator=(const SecureInitiator&) = delete;

private:
    friend Result<SessionKeys> finish_secure_initiator(SecureInitiator&&, ByteView);
    NoiseHandshakeState state_;
};

struct InitiatorStart {
    SecureInitiator initiator;
    Bytes first_message;  // "QMNOISE1" and 48 bytes
};

struct ResponderAnswer {
    SessionKeys keys;       // role host
    Bytes second_message;   // "QMNOISE2" and 80 bytes
};

// Starts the viewer's side: the initiator state and the tagged first message.
Result<InitiatorStart> start_secure_initiator(const Key32& psk);

// The host's answer to a first message (tag already stripped): exactly 48 bytes that
// authenticate under psk with an empty payload. Draws a new session secret each time.
Result<ResponderAnswer> answer_secure_responder(const Key32& psk, ByteView first_message);

// Ends the viewer's side with the second message (tag already stripped): exactly 80 bytes whose
// payload is the 32-byte session secret. The state is consumed whatever the outcome.
Result<SessionKeys> finish_secure_initiator(SecureInitiator&& initiator, ByteView second_message);

// One side of the handshake as a message-driven state machine, for callers that carry the
// messages inside their own protocol. Hand every received handshake message (tag included) to
// receive() and send whatever reply it returns.
class SecureHandshake {
public:
    // What one received message produced: a reply to send (host) and the finished keys.
    struct Step {
        std::optional<Bytes> reply;
        SessionKeys keys;
    };

    static SecureHandshake viewer(const Key32& psk) { return SecureHandshake(SessionRole::Viewer, psk); }
    static SecureHandshake host(const Key32& psk) { return SecureHandshake(SessionRole::Host, psk); }

    SessionRole role() const { return role_; }

    // Viewer: the "QMNOISE1" message to send, once; a second call is refused. Host: nothing to
    // send (it waits for the viewer).
    Result<std::optional<Bytes>> start();

    // Viewer: takes "QMNOISE2" and finishes; the first message handed over uses up the pending
    // state whatever its fate, so any later one is refused. Host: answers every valid "QMNOISE1" with a fresh
    // secret (a new pairing starts over); a refused one leaves the host waiting as before.
    Result<Step> receive(ByteView tagged_message);

    // Viewer: true while "QMNOISE1" is out and its answer has not been handled.
    bool awaiting_answer() const { return initiator_.has_value(); }

private:
    SecureHandshake(SessionRole role, const Key32& psk) : role_(role), psk_(psk) {}

    SessionRole role_;
    Key32 psk_;
    bool started_ = false;
    std::optional<SecureInitiator> initiator_;
};

}  // namespace qm
