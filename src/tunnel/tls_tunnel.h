#pragma once
// QUIC carried through TLS over TCP, for networks that block UDP towards the servers. Each UDP
// datagram travels on the TLS stream as one tunnel frame: a u16 big-endian length (1 to 65535)
// and the datagram unchanged. QUIC runs end to end through the tunnel.
//
// The same tunnel serves both ends: on the client it sits between the local QUIC endpoint and
// the TLS stream to the server; on the server between the TLS stream of one client and the QUIC
// server endpoint. In both cases its UDP side is a loopback socket of its own that talks to
// exactly one peer address, the local QUIC socket; datagrams from any other sender are dropped.
//
// Everything here runs on the executor of the socket and stream it was given and honours Asio
// cancellation (the task then ends with cancelled_error()).

#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "quic/tls_stream.h"

namespace qm {

inline constexpr std::size_t kTunnelMaxFrame = 65535;

// Writes one tunnel frame (length, then data) for a datagram of 1 to 65535 bytes.
asio::awaitable<Result<void>> write_tunnel_frame(const TlsStream& tls, ByteView datagram);

// Reads one tunnel frame and returns its datagram. A length of 0 fails with Other
// "empty tunnel packet"; the end of the stream or a read error fails with that error.
asio::awaitable<Result<Bytes>> read_tunnel_frame(const TlsStream& tls);

// UDP to TLS, repeated until an error: each datagram from peer becomes one frame; datagrams
// from other senders are dropped without a reply.
asio::awaitable<Result<void>> tunnel_udp_to_tls(asio::ip::udp::socket& local,
                                                asio::ip::udp::endpoint peer, TlsStream tls);

// TLS to UDP, repeated until an error: each frame goes to peer as one datagram. A datagram the
// local socket cannot carry (over 65507 bytes on IPv4) is dropped, as a network would drop it.
asio::awaitable<Result<void>> tunnel_tls_to_udp(TlsStream tls, asio::ip::udp::socket& local,
                                                asio::ip::udp::endpoint peer);

// Runs both directions at once and ends as soon as either ends, with its error (the other
// direction is cancelled and has unwound when this returns).
asio::awaitable<Result<void>> join_tunnel_pumps(TlsStream tls, asio::ip::udp::socket& local,
                                                asio::ip::udp::endpoint peer);

// The tunnel task: forwards between tls and local (bound on a loopback address) for peer, the
// local QUIC socket's address, until either side fails, the server ends the TLS stream, or the
// task is cancelled; then the TLS stream and the socket are closed. Always ends with an error.
asio::awaitable<Result<void>> run_tls_tunnel(TlsStream tls, asio::ip::udp::socket local,
                                             asio::ip::udp::endpoint peer);

}  // namespace qm
