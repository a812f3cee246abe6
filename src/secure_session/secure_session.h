#pragma once
// The per-connection channel crypto: one SecureSession is shared by every task of a session and
// seals and opens the messages of all four channels under one mutex, so sequence numbers are
// never handed out twice and the replay state stays consistent.

#include <mutex>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "secure_session/e2e.h"
#include "secure_session/refusal.h"

namespace qm {

// Late datagrams on audio and video are accepted up to this many numbers behind the highest.
inline constexpr std::uint64_t replay_window_size = 64;

class SecureSession {
public:
    SecureSession() = default;
    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    // Replaces the state with these keys (counters as derived, normally zero).
    void install_keys(SessionKeys keys);

    // Drops the keys (a new peer takes over the session's link): sealing and opening are
    // refused until the next install_keys, and nothing of the old keys stays in memory.
    void forget_keys();

    // True once keys are installed.
    bool has_keys() const;

    // The message behind the channel's next sequence number, sealed with the send key.
    // Refused (the one secure-session text) without keys or when the numbers are spent;
    // an envelope failure comes back as the wrapped E2eError and uses no number.
    Result<Bytes> seal(SecureChannel channel, ByteView message);

    // The message of a sealed envelope, without its sequence number. Envelope failures come back
    // as the wrapped E2eError; no keys, a short plaintext or a number that the channel's order or
    // replay rule rejects is the secure-session refusal. A refusal changes no state.
    Result<Bytes> open(SecureChannel channel, ByteView sealed);

    // The direct-path secret, the same on both peers; none before keys are installed.
    std::optional<Key32> direct_path_secret() const;

    // The session secret of the handshake; none before keys are installed.
    std::optional<Key32> session_secret() const;

private:
    mutable std::mutex mutex_;
    std::optional<SessionKeys> keys_;
};

}  // namespace qm
