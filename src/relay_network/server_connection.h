#pragma once
// One connection attempt to one server endpoint: QUIC over UDP, or QUIC through the TLS/TCP
// tunnel for a "tls://" endpoint. Traffic to the built-in servers is pinned to the interface of
// the default IPv4 route, so that a VPN or another adapter cannot capture it.
//
// Every operation runs on the executor it is awaited on, honours Asio cancellation (it then
// fails with cancelled_error() and releases what it holds) and reports failures as values.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "relay_network/server_settings.h"

namespace qm {

// The QUIC handshake of one attempt; TCP connect plus TLS handshake of a tunnelled endpoint.
inline constexpr std::chrono::milliseconds kQuicHandshakeTimeLimit{4'000};
inline constexpr std::chrono::milliseconds kTunnelConnectTimeLimit{8'000};

// Sees every datagram that reaches a WAN-capable client socket before QUIC does; returning true
// takes it out of QUIC's receive path. The connection's send_raw_udp sends on the same socket.
using WanDirectReceive = std::function<bool(const asio::ip::udp::endpoint& from, ByteView data)>;

// What the experimental WAN-direct test plugs into a server connection. It is consulted only for
// a plain endpoint equal to the trimmed public relay (and not the VPN relay) while
// QUILLMARCH_EXPERIMENTAL_WAN_P2P is exactly "1"; when is_direct_candidate then accepts the
// server address, the connection's socket carries receive.
struct WanDirectHook {
    std::function<bool(const asio::ip::udp::endpoint& server)> is_direct_candidate;
    WanDirectReceive receive;
};

// Connects one endpoint text of the endpoint list with the trust rule of that endpoint
// (shared_config from private_ca_roots for QUIC unless it is a second-server endpoint). A
// tunnelled connection carries its tunnel task: dropping the last handle closes the socket and
// ends the tunnel. Fails with the texts of the steps below, "timed out" (TimedOut) when TCP and
// TLS of a tunnel take more than 8 s, "deadline has elapsed" when QUIC takes more than 4 s.
asio::awaitable<Result<QuicConnection>> connect_server_endpoint(
    std::string endpoint, ServerSettings settings,
    std::shared_ptr<const QuicClientConfig> shared_config, WanDirectHook wan_direct = {});

// A QUIC connection to server on a new socket from bind_server_socket (0.0.0.0:0 or [::]:0),
// checked against server_name with config's roots, within time_limit ("deadline has elapsed").
// With wan_direct, that function sees the socket's datagrams first. The socket is closed on
// every failure.
asio::awaitable<Result<QuicConnection>> quic_client_connect(
    asio::ip::udp::endpoint server, std::string server_name,
    std::shared_ptr<const QuicClientConfig> config, std::chrono::milliseconds time_limit,
    bool no_pin, WanDirectReceive wan_direct = {});

// A non-blocking UDP socket bound to local; unless no_pin, pinned to the default-route
// interface when server is a built-in server address (IP_UNICAST_IF). Errors of the route
// lookup or the system are returned and the socket closed.
Result<asio::ip::udp::socket> bind_server_socket(const asio::any_io_executor& executor,
                                                 const asio::ip::udp::endpoint& local,
                                                 const asio::ip::udp::endpoint& server,
                                                 bool no_pin);

// A TCP connection to host:port: a built-in server address goes through
// connect_tcp_on_default_route; anything else is resolved and each address tried in order (the
// last error when all fail, InvalidInput "could not resolve to any address" when there is none).
asio::awaitable<Result<asio::ip::tcp::socket>> connect_relay_tcp(std::string host_port);

// A TCP connection to an IPv4 server whose socket is bound to the default-route interface.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_tcp_on_default_route(
    asio::ip::tcp::endpoint server);

// Parses an IPv4 or bracketed IPv6 socket address without name resolution; anything else
// fails with Other "invalid socket address syntax".
Result<asio::ip::udp::endpoint> parse_server_address(std::string_view text);

}  // namespace qm
