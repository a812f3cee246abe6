#include "relay_network/server_endpoints.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "records/builtin_servers.h"
#include "relay_network/builtin_ca.h"

namespace qm {

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at the start of text, 0 when there is none.
std::size_t utf8_sequence(std::string_view text, char32_t& out) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t len;
    char32_t c;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return 0;
    }
    if (text.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    out = c;
    return len;
}

bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        char32_t c;
        const std::size_t n = utf8_sequence(text, c);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string main_server() {
    return std::string(builtin_main_server);
}
std::string second_server() {
    return std::string(builtin_second_server);
}
std::string quic_endpoint(const std::string& host) {
    return fmt::format("{}:{}", host, kBuiltinQuicPort);
}
std::string tunnel_endpoint(const std::string& host) {
    return fmt::format("{}{}:{}", kTunnelPrefix, host, kBuiltinTunnelPort);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    // From the front: whole code points while they are white space.
    while (!text.empty()) {
        char32_t c;
        const std::size_t n = utf8_sequence(text, c);
        if (n == 0 || !is_unicode_space(c)) break;
        text.remove_prefix(n);
    }
    // From the back: find the start of the last code point (at most 4 bytes back).
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t c;
        const std::size_t n = utf8_sequence(text.substr(start), c);
        if (n != text.size() - start || !is_unicode_space(c)) break;
        text.remove_suffix(n);
    }
    return text;
}

ServerSettings server_settings_from(const Settings& settings) {
    return ServerSettings{settings.vpn_relay, settings.public_relay, settings.relay_certificate,
                          settings.server_name};
}

std::vector<ServerEndpoint> server_endpoints(const ServerSettings& settings) {
    const std::string public_relay(trim_unicode_space(settings.public_relay));
    const std::string vpn_relay(trim_unicode_space(settings.vpn_relay));
    const std::string m = main_server();
    const std::string s = second_server();
    if (public_relay == quic_endpoint(m)) {
        return {
            {"Интернет", public_relay},
            {"Резерв TLS/TCP", tunnel_endpoint(m)},
            {"Казань · резерв", quic_endpoint(s)},
            {"Казань · резерв TLS/TCP", tunnel_endpoint(s)},
        };
    }
    if (public_relay == quic_endpoint(s)) {
        return {
            {"Интернет", public_relay},
            {"Казань · резерв TLS/TCP", tunnel_endpoint(s)},
        };
    }
    std::vector<ServerEndpoint> list;
    if (!vpn_relay.empty()) list.push_back({"VPN", vpn_relay});
    if (!public_relay.empty()) list.push_back({"Интернет", public_relay});
    return list;
}

Result<std::string> read_text_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return fail(ErrorKind::Other, std::strerror(errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        text.append(buffer, n);
        if (n < sizeof buffer) break;
    }
    const bool failed = std::ferror(file) != 0;
    const int err = errno;
    std::fclose(file);
    if (failed) return fail(ErrorKind::Other, std::strerror(err));
    if (!valid_utf8(text))
        return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    return text;
}

Result<std::shared_ptr<const QuicClientConfig>> root_store_from_pem(std::string_view pem) {
    QuicTransportConfig transport;
    transport.keep_alive_interval = std::chrono::seconds(10);
    return client_config_from_pem(pem, transport);
}

Result<std::shared_ptr<const QuicClientConfig>> private_ca_roots(
    const std::string& relay_certificate) {
    if (relay_certificate.empty()) return root_store_from_pem(builtin_private_ca_pem());
    auto text = read_text_file(relay_certificate);
    if (!text) return fail(text.error());
    return root_store_from_pem(*text);
}

std::optional<std::string> builtin_server_host(std::string_view endpoint) {
    for (const std::string& host : {main_server(), second_server()}) {
        if (endpoint == quic_endpoint(host) || endpoint == tunnel_endpoint(host)) return host;
    }
    return std::nullopt;
}

bool is_builtin_server_address(const asio::ip::address& address, std::uint16_t port) {
    if (!address.is_v4()) return false;
    if (port != kBuiltinQuicPort && port != kBuiltinTunnelPort) return false;
    for (std::string_view host : {builtin_main_server, builtin_second_server}) {
        std::error_code ec;
        const auto builtin = asio::ip::make_address_v4(std::string(host), ec);
        if (!ec && builtin == address.to_v4()) return true;
    }
    return false;
}

bool is_second_server_endpoint(std::string_view endpoint) {
    const std::string s = second_server();
    return endpoint == quic_endpoint(s) || endpoint == tunnel_endpoint(s);
}

std::string endpoint_server_name(std::string_view endpoint, const ServerSettings& settings) {
    if (is_second_server_endpoint(endpoint)) return second_server();
    return settings.server_name;
}

Result<std::shared_ptr<const TlsClientTrust>> tunnel_trust(std::string_view endpoint,
                                                           const ServerSettings& settings) {
    if (is_second_server_endpoint(endpoint)) return trust_from_pem(second_server_ca_pem());
    if (settings.relay_certificate.empty()) return trust_from_pem(builtin_private_ca_pem());
    auto text = read_text_file(settings.relay_certificate);
    if (!text) return fail(text.error());
    return trust_from_pem(*text);
}

std::string_view builtin_private_ca_pem() {
    return builtin_ca::private_ca_pem;
}
std::string_view second_server_ca_pem() {
    return builtin_ca::second_server_ca_pem;
}

}  // namespace qm
