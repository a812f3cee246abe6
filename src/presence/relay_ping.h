#pragma once
// The relay probe: one 16-byte UDP ping to the relay-health target and its echoed answer, run
// on a short-lived thread that reports one RelayProbeReport.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "presence/relay_route_health.h"
#include "runtime/channel.h"

namespace qm {

using RelayPingMessage = std::array<std::uint8_t, 16>;

// How long the probe waits for the answer.
inline constexpr std::chrono::milliseconds kRelayProbeTimeout{900};

// "QMR1PING" and the value, big-endian.
RelayPingMessage relay_ping_message(std::uint64_t value);

// True only for exactly 16 bytes: "QMR1PONG" and the ping's 8 value bytes.
bool is_relay_pong(const RelayPingMessage& ping, ByteView received);

// One ping to host:port; the round-trip time on the monotonic clock, or nothing for every
// failure (bad target, resolution, socket, clock, send, receive, timeout, an answer from
// another IP address or with other content). Blocking.
std::optional<std::chrono::steady_clock::duration> relay_ping(std::string_view target,
                                                              std::chrono::milliseconds timeout);

// The probe thread's body: pings the target (the bridge entry) and sends exactly one report; a
// closed channel is ignored.
void server_probe_thread(Sender<RelayProbeReport> reports, std::string target);

// Starts server_probe_thread on a detached thread; its report arrives on the returned channel.
// When no thread can be made, the report of a failed ping is there at once.
Receiver<RelayProbeReport> start_server_probe(std::string target);

}  // namespace qm
