#pragma once
// Configuration of QUIC endpoints: the transport parameters in force and the TLS material
// (trusted roots for a client, certificate and key for a server). Built once, shared read-only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

enum class CongestionControl { Reno, Cubic, Bbr };

// Transport parameters of one connection. The defaults are the values every server connection
// runs with; only the keep-alive interval differs between clients and servers.
struct QuicTransportConfig {
    std::chrono::milliseconds max_idle_timeout{30'000};
    // A PING goes out after this much silence; none means no keep-alive.
    std::optional<std::chrono::milliseconds> keep_alive_interval;
    std::uint64_t max_concurrent_bidi_streams = 100;
    std::uint64_t max_concurrent_uni_streams = 100;
    std::uint64_t stream_receive_window = 1'250'000;
    // Unlimited: the largest value the wire can carry.
    std::uint64_t receive_window = (std::uint64_t{1} << 62) - 1;
    // Bytes written but not yet acknowledged, over all streams of the connection; writers wait
    // above it.
    std::uint64_t send_window = 10'000'000;
    std::chrono::milliseconds initial_rtt{333};
    // Largest UDP payload that path-MTU discovery may reach. Discovery starts at and never goes
    // below 1200 bytes; the probe sizes of the library top out at 1444 in practice.
    std::size_t max_udp_payload_size = 1452;
    std::size_t datagram_receive_buffer = 1'250'000;
    std::size_t datagram_send_buffer = 1'048'576;
    // Largest DATAGRAM frame we accept; 0 disables datagrams.
    std::uint64_t max_datagram_frame_size = 65'535;
    CongestionControl congestion_control = CongestionControl::Cubic;
    std::chrono::milliseconds handshake_timeout{10'000};
};

// Fixed by the QUIC library: the first packets and the floor of path-MTU discovery.
inline constexpr std::size_t kQuicMinimumMtu = 1200;

// The roots a TLS client trusts, and nothing else (no system store). Opaque; shared by QUIC and
// TLS-over-TCP clients.
class TlsClientTrust;
// A server's certificate chain and private key. Opaque; shared by QUIC and TLS-over-TCP servers.
class TlsServerIdentity;

// Collects every CERTIFICATE block of a PEM text (other block types are skipped) into a new
// trust store. A malformed PEM block is an InvalidData error, a certificate the TLS library
// refuses an Other error carrying its text, and a text without any certificate InvalidData
// "сертификат пуст".
Result<std::shared_ptr<const TlsClientTrust>> trust_from_pem(std::string_view pem);

// Loads a PEM certificate chain and its PEM private key. Errors carry the TLS library's text.
Result<std::shared_ptr<const TlsServerIdentity>> server_identity_from_files(
    const std::filesystem::path& certificate_chain, const std::filesystem::path& private_key);

// What a QUIC client connects with: TLS 1.3 against exactly these roots, no client certificate,
// no ALPN, and these transport parameters.
struct QuicClientConfig {
    std::shared_ptr<const TlsClientTrust> trust;
    QuicTransportConfig transport;
};

// What a QUIC server endpoint accepts with.
struct QuicServerConfig {
    std::shared_ptr<const TlsServerIdentity> identity;
    QuicTransportConfig transport;
    // New handshakes beyond this many live connections are dropped.
    std::size_t max_connections = 4096;
    // Connections that finished their handshake but wait for accept(); more are refused.
    std::size_t accept_backlog = 1024;
    // Handshakes under way from one source beyond this many: further first packets from that
    // source are dropped. 0: no such limit.
    std::size_t max_handshakes_per_source = 0;
    // With this many handshakes under way, a first packet without a token is answered with a
    // Retry, which keeps no state: only a client that receives at its address comes back, and
    // only then is a connection made. 0: every client; none: never.
    std::optional<std::size_t> retry_above_handshakes;
    // The source that a client's handshakes count against; by default its IPv4 address or the
    // /64 prefix of its IPv6 address.
    std::function<std::string(const asio::ip::udp::endpoint&)> source_of;
};

// Builds a client configuration from a PEM text of roots (see trust_from_pem).
Result<std::shared_ptr<const QuicClientConfig>> client_config_from_pem(
    std::string_view pem, QuicTransportConfig transport = {});

// The name a server certificate must carry: an IP address (checked against the IP SANs, no SNI
// sent) or a DNS name (checked against the DNS SANs and sent as SNI).
struct TlsServerName {
    std::string text;
    bool is_ip = false;
    Bytes ip_bytes;  // 4 or 16 bytes when is_ip
};

// Parses a server name; a text that is neither an IP address nor a valid DNS name fails with
// InvalidInput "invalid dns name".
Result<TlsServerName> parse_server_name(std::string_view name);

}  // namespace qm
