#pragma once
// TLS over TCP with GnuTLS on Asio, for both ends. Runs on the executor of the socket it was
// made with; one reader and one writer may use a stream at the same time (two coroutines), and
// every operation honours Asio cancellation. Copies of a TlsStream share one connection; the
// socket closes when the last copy is dropped.
//
// The handshakes have no time limit of their own: race them against a timer (they unwind at
// once when cancelled).

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "quic/config.h"
#include "quic/errors.h"

namespace qm {

namespace quic_detail {
struct TlsCore;
}

class TlsStream {
public:
    TlsStream() = default;
    explicit operator bool() const { return core_ != nullptr; }

    // Reads at least one byte; 0 means the peer closed the session cleanly (close_notify). A
    // TCP end without close_notify fails with kind UnexpectedEof.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) const;
    // Fills out completely; an end first fails with kind UnexpectedEof.
    asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) const;
    // Writes all of data. A write cancelled in the middle of a record leaves the sending side
    // unusable (later writes fail).
    asio::awaitable<Result<void>> write_all(ByteView data) const;
    // Sends close_notify; reading stays possible.
    asio::awaitable<Result<void>> shutdown() const;
    // Closes the TCP connection at once; pending operations fail.
    void close() const;

    std::string tls_version() const;
    asio::ip::tcp::endpoint remote_endpoint() const;

private:
    friend asio::awaitable<Result<TlsStream>> tls_connect(asio::ip::tcp::socket, std::string,
                                                          std::shared_ptr<const TlsClientTrust>);
    friend asio::awaitable<Result<TlsStream>> tls_accept(asio::ip::tcp::socket,
                                                         std::shared_ptr<const TlsServerIdentity>);
    explicit TlsStream(std::shared_ptr<quic_detail::TlsCore> core) : core_(std::move(core)) {}
    std::shared_ptr<quic_detail::TlsCore> core_;
};

// Runs the client handshake on a connected socket (TCP_NODELAY is set): TLS 1.2 or 1.3, only
// the given roots trusted, the certificate checked against server_name (an IP address or a DNS
// name; anything else fails with "invalid dns name"), no client certificate, no ALPN.
asio::awaitable<Result<TlsStream>> tls_connect(asio::ip::tcp::socket socket,
                                               std::string server_name,
                                               std::shared_ptr<const TlsClientTrust> trust);

// Runs the server handshake on an accepted socket with the given certificate and key; no
// client certificate is asked for.
asio::awaitable<Result<TlsStream>> tls_accept(asio::ip::tcp::socket socket,
                                              std::shared_ptr<const TlsServerIdentity> identity);

}  // namespace qm
