#pragma once
// The features of a running session (screen and video, input and control permission, files,
// clipboard and drop, sound and recording, direct routes) each keep their own state and plug
// into the loop's step through this interface: sources of the readiness scan, their share of
// the tag dispatch and of the commands, the derived states of each step and the reset at a new
// pairing. The loop owns them; they are destroyed first when the session ends, before its
// streams and its connection, so their task guards stop their tasks before anything else goes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "connection/ordered_reader.h"
#include "connection/session_command.h"
#include "connection/session_setup.h"
#include "core/bytes.h"
#include "core/error.h"

namespace qm {

struct SessionContext;
using SessionClock = std::chrono::steady_clock;

// How one handled source leaves the loop.
struct LoopEnd {
    SessionResult result;
};
// Nothing: the loop goes on.
using Step = std::optional<LoopEnd>;

inline Step end_ok() { return LoopEnd{SessionResult{}}; }
inline Step end_error(Error e) { return LoopEnd{session_failed(std::move(e))}; }

// The answer of a handler for a message or command that may not be its own: nothing when it
// is not; else how the loop goes on.
using Claimed = std::optional<Step>;

class SessionFeature {
public:
    virtual ~SessionFeature() = default;

    // Once, after the loop's channels and the reader exist and before the first step.
    virtual asio::awaitable<Step> start(SessionContext&) { co_return Step{}; }
    // Once a session is up: the host after its announcements, the viewer after its
    // announcements and before its first ping. Announcements of the feature's own go here.
    virtual asio::awaitable<Step> session_up(SessionContext&) { co_return Step{}; }
    // Host: the answer to the viewer's handshake has just gone out (the keys are installed);
    // the viewer's announcements have not come yet.
    virtual asio::awaitable<Step> handshake_answered(SessionContext&) { co_return Step{}; }
    // The feature's derived states, at the start of every step.
    virtual asio::awaitable<Step> prepare(SessionContext&) { co_return Step{}; }

    // The feature's sources of the wait, numbered 0..source_count()-1.
    virtual std::size_t source_count() const { return 0; }
    // Tests source i without waiting; when it is enabled and ready, takes its item into the
    // feature and returns true. Must not await and must not change anything else.
    virtual bool poll(SessionContext&, std::size_t, SessionClock::time_point) { return false; }
    // Handles the source that poll just took, to its end.
    virtual asio::awaitable<Step> handle(SessionContext&, std::size_t) { co_return Step{}; }
    // The earliest deadline among the feature's enabled timers; the loop wakes for it.
    virtual std::optional<SessionClock::time_point> deadline(const SessionContext&) const {
        return std::nullopt;
    }

    // An opened control message that the loop's own tags did not take.
    virtual asio::awaitable<Claimed> on_control(SessionContext&, ByteView) { co_return Claimed{}; }
    // A command that the loop's own handling did not take.
    virtual asio::awaitable<Claimed> on_command(SessionContext&, SessionCommand&) {
        co_return Claimed{};
    }
    // A session_messages item other than the handshake, control messages and pairings.
    virtual asio::awaitable<Claimed> on_reader_item(SessionContext&, ReaderMessage&) {
        co_return Claimed{};
    }
    // Host: the owner has just refused remote control; work that acts for the viewer on this
    // desktop (an open drop or paste batch) is cancelled here, before input stops.
    virtual asio::awaitable<Step> on_control_revoked(SessionContext&) { co_return Step{}; }
    // Each new keep-alive round-trip time, in whole milliseconds.
    virtual void on_rtt_sample(SessionContext&, std::uint64_t) {}
    // Host: the relay paired the next viewer; back to the state before the first viewer. Runs
    // before ViewerNumber is sent.
    virtual asio::awaitable<void> on_new_pairing(SessionContext&, const ReaderMessage::PeerReady&) {
        co_return;
    }
};

using SessionFeatures = std::vector<std::unique_ptr<SessionFeature>>;

// The features of one session, in the order their handlers are asked.
SessionFeatures make_session_features(SessionContext& s);

}  // namespace qm
