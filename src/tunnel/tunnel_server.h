#pragma once
// The server end of the TLS/TCP tunnel: accepts TCP connections, runs the TLS handshake, and
// joins each client to the QUIC server endpoint through a loopback UDP socket of its own, so
// that the QUIC server sees each tunnelled client as one local UDP address.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/error.h"
#include "quic/config.h"

namespace qm {

namespace tunnel_detail {
struct ServerState;
}

struct TunnelServerConfig {
    std::shared_ptr<const TlsServerIdentity> identity;
    // A client must finish its TLS handshake within this time, else it is dropped.
    std::chrono::milliseconds handshake_limit{10'000};
    // Tunnels (handshaking or running) beyond this many are refused at accept.
    std::size_t max_tunnels = 1024;
    // Tunnels from one source (an IPv4 address, an IPv6 /64) beyond this many are refused at
    // accept, so that no one source can take the whole listener; 0: no such limit.
    std::size_t max_tunnels_per_source = 0;
    // After its TLS handshake a client must carry its first packet within this time.
    std::optional<std::chrono::milliseconds> first_frame_limit;
};

// Copies share one listener; it stops (the listening socket and every tunnel closed) when the
// last copy is dropped or close() is called. Use it from its executor's thread only.
class TunnelServer {
public:
    TunnelServer() = default;
    explicit operator bool() const { return state_ != nullptr; }

    // Listens on listen (port 0 picks one) and forwards every tunnel to quic_server, the QUIC
    // server endpoint's address (an unspecified address means the loopback address).
    static Result<TunnelServer> bind(asio::any_io_executor executor, asio::ip::tcp::endpoint listen,
                                     asio::ip::udp::endpoint quic_server,
                                     TunnelServerConfig config);

    asio::ip::tcp::endpoint local_endpoint() const;

    // The TCP address of the client whose tunnel sends to the QUIC server from quic_peer (the
    // remote address the QUIC server sees), while that tunnel runs.
    std::optional<asio::ip::tcp::endpoint> client_address(
        const asio::ip::udp::endpoint& quic_peer) const;

    // Tunnels handshaking or running.
    std::size_t tunnel_count() const;
    // Connections refused at accept because of a limit.
    std::uint64_t refused_count() const;

    void close() const;

private:
    explicit TunnelServer(std::shared_ptr<tunnel_detail::ServerState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<tunnel_detail::ServerState> state_;
};

}  // namespace qm
