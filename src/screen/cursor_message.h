#pragma once
// The host's cursor kind for the viewer's pointer: the 18-byte "QMCURSOR1" message (tag, u64
// big-endian sequence number from 1, one kind byte 0..12), the host's rule for when to send it
// and the viewer's rule for taking it. The viewer gets it both as a datagram and on the control
// stream and applies the same rule to each, so a copy that comes twice is taken once.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace qm {

inline constexpr std::string_view kCursorTag = "QMCURSOR1";
inline constexpr std::size_t kCursorMessageSize = 18;
inline constexpr std::uint8_t kLastCursorShape = 12;

using CursorMessage = std::array<std::uint8_t, kCursorMessageSize>;

CursorMessage build_cursor_message(std::uint64_t sequence, std::uint8_t shape);

struct CursorUpdate {
    std::uint64_t sequence = 0;
    std::uint8_t shape = 0;
    bool operator==(const CursorUpdate&) const = default;
};

// The update in a message of exactly 18 bytes with the tag and a shape of at most 12; none for
// anything else.
std::optional<CursorUpdate> parse_cursor_message(ByteView message);

// Takes a well-formed message whose sequence is above state.sequence into state (its `sequence`
// and `shape` members: the viewer's cursor record) and returns true; otherwise leaves state as
// it was and returns false. The caller holds the record's lock for the call.
template <class State>
bool accept_cursor_message(State& state, ByteView message) {
    const auto update = parse_cursor_message(message);
    if (!update || update->sequence <= state.sequence) return false;
    state.sequence = update->sequence;
    state.shape = update->shape;
    return true;
}

// The host's cursor sender of one session, ticked every 16 ms: a message goes when the kind
// differs from the last one sent or 250 ms have passed since, never for an unreadable kind
// (255). Each message attempted takes the next sequence number; only a delivered one counts as
// sent.
class CursorSender {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kRepeat = std::chrono::milliseconds(250);

    explicit CursorSender(Clock::time_point now) : last_sent_at_(now - std::chrono::seconds(1)) {}

    // The message to send now for the kind read, if one is due.
    std::optional<CursorMessage> poll(std::uint8_t shape, Clock::time_point now);
    // The message for shape went out at now.
    void delivered(std::uint8_t shape, Clock::time_point now);

private:
    std::uint64_t sequence_ = 0;
    std::uint8_t last_shape_ = 255;  // none sent yet
    Clock::time_point last_sent_at_;
};

}  // namespace qm
