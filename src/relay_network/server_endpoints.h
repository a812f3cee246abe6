#pragma once
// Which server endpoints a connection tries, in which order and under which label, and which
// certificates its TLS layer trusts for each of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/error.h"
#include "quic/config.h"
#include "records/settings.h"
#include "relay_network/server_settings.h"

namespace qm {

// Both built-in servers take QUIC over UDP on one port and the TLS/TCP tunnel on another.
inline constexpr std::uint16_t kBuiltinQuicPort = 44330;
inline constexpr std::uint16_t kBuiltinTunnelPort = 18446;
// An endpoint text with this prefix is reached through the TLS/TCP tunnel.
inline constexpr std::string_view kTunnelPrefix = "tls://";

// One endpoint to try: the label the user sees in the per-attempt status, and host:port (QUIC
// over UDP) or "tls://" + host:port (QUIC through the tunnel to that TCP address).
struct ServerEndpoint {
    std::string label;
    std::string endpoint;
    bool operator==(const ServerEndpoint&) const = default;
};

// The four route settings of a settings record.
ServerSettings server_settings_from(const Settings& settings);

// The endpoints to try, in order (white space trimmed from both settings): the main server's
// four endpoints when public_relay is exactly the main server's QUIC endpoint, the second
// server's QUIC and tunnel endpoints when it is the second server's, else "VPN" (when set) and
// "Интернет" (when set) with no built-in fallback. Never fails; may be empty.
std::vector<ServerEndpoint> server_endpoints(const ServerSettings& settings);

// The QUIC client configuration of a connection: the certificates of the relay_certificate
// file (read now, path used as given) or, for an empty path, the built-in private CA. A read
// error is returned unchanged; the text then goes through root_store_from_pem.
Result<std::shared_ptr<const QuicClientConfig>> private_ca_roots(
    const std::string& relay_certificate);

// A QUIC client configuration trusting exactly the CERTIFICATE blocks of pem (other blocks
// skipped), TLS 1.3, no client certificate, the default transport parameters plus a 10 s
// keep-alive. A malformed PEM or a refused certificate fails; no certificate at all fails with
// InvalidData "сертификат пуст".
Result<std::shared_ptr<const QuicClientConfig>> root_store_from_pem(std::string_view pem);

// The host part of the built-in server that endpoint names when it is exactly one of the four
// built-in endpoint texts; none otherwise.
std::optional<std::string> builtin_server_host(std::string_view endpoint);

// True for an IPv4 address of a built-in server on the QUIC or the tunnel port.
bool is_builtin_server_address(const asio::ip::address& address, std::uint16_t port);

// The trust rule of one endpoint. The second server's two endpoints are checked against the
// second server's address with its own pinned CA; every other endpoint against server_name
// with the relay certificate file or the built-in private CA.
bool is_second_server_endpoint(std::string_view endpoint);
std::string endpoint_server_name(std::string_view endpoint, const ServerSettings& settings);

// The roots the TLS tunnel to endpoint trusts, read for this attempt: the second server's CA
// for its endpoints, else the relay_certificate file (read now), else the built-in private CA.
Result<std::shared_ptr<const TlsClientTrust>> tunnel_trust(std::string_view endpoint,
                                                           const ServerSettings& settings);

// The built-in CA certificates (PEM), as the build embedded them.
std::string_view builtin_private_ca_pem();
std::string_view second_server_ca_pem();

// Reads a whole file as UTF-8 text; errors carry the system's text.
Result<std::string> read_text_file(const std::string& path);

// Removes Unicode white space from both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qm
