#pragma once
// What the loop and its features use to talk: sealed control messages on the ordered channel
// and events towards the window.

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "connection/session_event.h"
#include "core/bytes.h"
#include "core/error.h"

namespace qm {

struct SessionContext;

// Offered: dropped when the window's queue is full.
void offer_event(SessionContext& s, SessionEvent::Value v);
// Waits for room (events that carry a state).
asio::awaitable<void> send_event_wait(SessionContext& s, SessionEvent event);

// Seals message on the ordered channel and writes it as one frame.
asio::awaitable<Result<void>> send_sealed(SessionContext& s, ByteView message);
// The bare tag, sealed.
asio::awaitable<Result<void>> send_bare(SessionContext& s, std::string_view tag);
// The tag and one byte, sealed.
asio::awaitable<Result<void>> send_with_byte(SessionContext& s, std::string_view tag,
                                             std::uint8_t b);

// True while a window command waits in the channel: pointer updates and file chunks wait then.
bool command_waiting(const SessionContext& s);

}  // namespace qm
