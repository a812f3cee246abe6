#pragma once
// The LAN direct screen channel. The host listens on its private IPv4 address, the viewer
// connects, both run a Noise handshake keyed from the session's direct-path secret and the
// offer's 16-byte id, and confirm the route with three sealed lines (ready, probe, select).
// Then every message on the channel is a sealed direct frame answered by one sealed "queued"
// line. The same channel type carries remote input from the viewer when a host offers it.
//
// Every failure here ends the attempt or the channel only; the session goes on over the relay.
// All operations run on the executor they are awaited on and honour Asio cancellation.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "secure_session/secure_session.h"

namespace qm {

using DirectScreenId = std::array<std::uint8_t, 16>;

inline constexpr std::string_view direct_ready_line = "Quillmarch/LAN screen/ready/v1";
inline constexpr std::string_view direct_probe_line = "Quillmarch/LAN screen/probe/v1";
inline constexpr std::string_view direct_select_line = "Quillmarch/LAN screen/select/v1";
inline constexpr std::string_view direct_queued_line = "Quillmarch/LAN screen/queued/v1";
static_assert(direct_ready_line.size() == 30 && direct_probe_line.size() == 30);
static_assert(direct_select_line.size() == 31 && direct_queued_line.size() == 31);

// Lost the race against the relay.
inline constexpr std::string_view direct_relay_faster_text = "Релей ответил быстрее прямого маршрута";

// The host's whole accept window, one handshake, and the acknowledgement of a screen frame.
inline constexpr std::chrono::milliseconds direct_accept_window{2'000};
inline constexpr std::chrono::milliseconds direct_handshake_limit{700};
inline constexpr std::chrono::milliseconds direct_connect_limit{2'000};
inline constexpr std::chrono::milliseconds direct_frame_ack_limit{350};
// The built-in server port towards which the host finds its local address.
inline constexpr std::uint16_t direct_route_probe_port = 44330;

// One connected direct channel. Used by one task at a time: it is moved into each task that
// uses it and comes back with the result.
struct DirectChannel {
    asio::ip::tcp::socket socket;
    std::unique_ptr<SecureSession> session;  // its own, separate from the relay session's
    DirectScreenId id{};
};

struct DirectListener {
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::endpoint address;  // the listener's local address, for the offer
    DirectScreenId id{};              // fresh from the system random generator
};

// A listener on address with a system-chosen port and a fresh id; a non-private address is the
// protocol violation, system errors carry their text.
Result<DirectListener> bind_private_listener(const asio::any_io_executor& executor,
                                             const asio::ip::address_v4& address);

// The host's listener: on the address of QUILLMARCH_DIRECT_IPV4 when it is set (it must be a
// private IPv4 address), else on the local address that routes to the built-in main server
// (found by connecting a UDP socket, which sends nothing).
asio::awaitable<Result<DirectListener>> open_direct_listener();

// open_direct_listener with the setting given (none: not set) and the route target given.
Result<DirectListener> open_direct_listener_with(const asio::any_io_executor& executor,
                                                 const std::optional<std::string>& setting,
                                                 const asio::ip::udp::endpoint& route_target);

// Host: accepts until one viewer completes the handshake within 2 s of the start. Peers outside
// the private ranges are closed unheard; a failed or slow handshake (700 ms each) closes that
// connection and the host goes on accepting. The window's end is a TimedOut error.
asio::awaitable<Result<DirectChannel>> serve_direct_screen(DirectListener& listener,
                                                           Key32 channel_secret);

struct DirectConnected {
    DirectChannel channel;
    std::chrono::nanoseconds round_trip{};  // ready line out to probe line in
};

// True when the direct route may replace the relay: no relay round trip known, or the direct
// one is at most the larger of the relay's and 2 ms.
bool direct_route_wins(std::chrono::nanoseconds direct_round_trip,
                       std::optional<std::chrono::milliseconds> relay_round_trip);

// Viewer: connects to an offered private address (port not 0) and runs the handshake, all
// within 2 s (TimedOut). Loses the race with "Релей ответил быстрее прямого маршрута" before
// sending the select line. A bad Noise reply is the secure-session refusal.
asio::awaitable<Result<DirectConnected>> connect_direct_screen(
    asio::ip::tcp::endpoint offered, DirectScreenId id, Key32 channel_secret,
    std::optional<std::chrono::milliseconds> relay_round_trip);

// Seals message, writes it, and reads and checks the one "queued" acknowledgement. No deadline
// of its own: the caller bounds it.
asio::awaitable<Result<void>> send_direct_message(DirectChannel& channel, ByteView message);

struct DirectFrameSent {
    DirectChannel channel;
    Result<std::size_t> written;  // the sealed length + 4, or why the channel is no longer usable
};

// Host: one screen message over the channel, acknowledged within 350 ms (TimedOut otherwise);
// a sealed length above 8 MiB is the protocol violation. The channel always comes back.
asio::awaitable<DirectFrameSent> send_direct_screen_frame(DirectChannel channel, Bytes message);

// Where the viewer's receive task hands its results (the session loop's frame channel and
// shared statistics).
struct DirectScreenSink {
    // The direct round trip, in whole milliseconds rounded up, once connected.
    std::function<void(std::uint32_t round_trip_ms)> connected;
    // Bytes received on the channel (each frame's length + 4).
    std::function<void(std::uint64_t bytes)> count_received;
    // One screen message with the channel's id; waits for room. An error ends the task.
    std::function<asio::awaitable<Result<void>>(Bytes message, DirectScreenId id)> deliver;
};

// Viewer: connects the screen channel, then receives screen messages ("QMSCREEN3" or
// "QMSCREENH", at least 9 bytes), delivers each and acknowledges it once it is queued. Returns
// the error that ended it (a failed connect included).
asio::awaitable<Result<void>> receive_direct_screen(asio::ip::tcp::endpoint offered,
                                                    DirectScreenId id, Key32 channel_secret,
                                                    std::optional<std::chrono::milliseconds> relay_round_trip,
                                                    DirectScreenSink sink);

// Milliseconds rounded up, capped at the u32 range.
std::uint32_t round_up_millis(std::chrono::nanoseconds duration);

}  // namespace qm
