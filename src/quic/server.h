#pragma once
// A QUIC server endpoint on one UDP socket: it answers unknown versions with Version
// Negotiation, accepts client Initials as new connections, routes packets by connection id, and
// keeps closed connections for their closing period. Runs on the executor it was bound with.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/error.h"
#include "quic/config.h"
#include "quic/connection.h"

namespace qm {

namespace quic_detail {
class ServerCore;
struct ServerHandle;
}  // namespace quic_detail

// Copies share one endpoint; the endpoint shuts down (every connection closed with code 0, the
// socket closed) when the last copy is dropped or close() is called.
class QuicServer {
public:
    QuicServer() = default;
    explicit operator bool() const { return handle_ != nullptr; }

    // Binds a UDP socket to local (port 0 picks one) and starts serving.
    static Result<QuicServer> bind(asio::any_io_executor executor, asio::ip::udp::endpoint local,
                                   std::shared_ptr<const QuicServerConfig> config);

    // Binds one endpoint per executor on the same address (port 0 picks one for all of them).
    // The kernel spreads clients over the endpoints by their addresses; each endpoint serves
    // its own connections on its own executor, while the connection limit, the handshake
    // limits per source and the Retry tokens hold across the group.
    static Result<std::vector<QuicServer>> bind_group(
        std::span<const asio::any_io_executor> executors, asio::ip::udp::endpoint local,
        std::shared_ptr<const QuicServerConfig> config);

    // Waits for the next connection whose handshake completed.
    asio::awaitable<Result<QuicConnection>> accept() const;

    asio::ip::udp::endpoint local_endpoint() const;
    // The executor the endpoint and its connections run on.
    asio::any_io_executor get_executor() const;

    // Connections the endpoint still routes packets to (open, closing or draining).
    std::size_t connection_count() const;
    // Connections whose handshake is under way.
    std::size_t handshake_count() const;
    // Handshakes under way over every endpoint of this one's group; any thread.
    std::size_t group_handshake_count() const;
    // Retry packets sent so far; any thread.
    std::uint64_t retry_count() const;

    void close() const;

private:
    explicit QuicServer(std::shared_ptr<quic_detail::ServerHandle> handle)
        : handle_(std::move(handle)) {}
    std::shared_ptr<quic_detail::ServerHandle> handle_;
};

}  // namespace qm
