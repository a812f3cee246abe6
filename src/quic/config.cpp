// TLS material for QUIC and TLS-over-TCP: trust stores from PEM text, server identities from
// files, and the server-name checks a client session runs.

#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/x509.h>
#include <asio/ip/address.hpp>

#include "quic/config.h"
#include "quic/detail/tls.h"

namespace qm {

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes standard base64 with optional padding; whitespace is skipped.
std::optional<Bytes> base64_decode(std::string_view text) {
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    int pad = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad > 0) return std::nullopt;  // data after padding
        int v = base64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    if (pad > 2 || bits >= 6) return std::nullopt;
    return out;
}

struct PemBlock {
    std::string label;
    Bytes der;
};

Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
    std::vector<PemBlock> blocks;
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view end = "-----END ";
    std::size_t pos = 0;
    while (true) {
        std::size_t b = text.find(begin, pos);
        if (b == std::string_view::npos) break;
        std::size_t label_start = b + begin.size();
        std::size_t label_end = text.find("-----", label_start);
        std::size_t line_end = text.find('\n', label_start);
        if (label_end == std::string_view::npos ||
            (line_end != std::string_view::npos && label_end > line_end))
            return fail(ErrorKind::InvalidData, "malformed PEM: bad BEGIN line");
        std::string label(text.substr(label_start, label_end - label_start));
        std::string end_line = std::string(end) + label + "-----";
        std::size_t body_start = label_end + 5;
        std::size_t e = text.find(end_line, body_start);
        if (e == std::string_view::npos)
            return fail(ErrorKind::InvalidData,
                        fmt::format("malformed PEM: no END line for {}", label));
        std::string_view body = text.substr(body_start, e - body_start);
        // Encapsulated headers (RFC 1421) are not part of the data.
        if (body.find(':') != std::string_view::npos) {
            std::size_t blank = body.find("\n\n");
            if (blank == std::string_view::npos) blank = body.find("\r\n\r\n");
            if (blank == std::string_view::npos)
                return fail(ErrorKind::InvalidData, "malformed PEM: bad headers");
            body = body.substr(blank);
        }
        auto der = base64_decode(body);
        if (!der)
            return fail(ErrorKind::InvalidData,
                        fmt::format("malformed PEM: bad base64 in {}", label));
        blocks.push_back(PemBlock{std::move(label), std::move(*der)});
        pos = e + end_line.size();
    }
    return blocks;
}

bool valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            unsigned char u = static_cast<unsigned char>(c);
            if (!(std::isalnum(u) || c == '-' || c == '_')) return false;
        }
        last = label;
        start = dot + 1;
        if (dot == name.size()) break;
    }
    // A last label of digits only would make an address-looking name.
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
    return !all_digits;
}

}  // namespace

Result<std::shared_ptr<const TlsClientTrust>> trust_from_pem(std::string_view pem) {
    auto blocks = read_pem_blocks(pem);
    if (!blocks) return fail(blocks.error());
    auto trust = std::make_shared<TlsClientTrust>();
    int rv = gnutls_certificate_allocate_credentials(&trust->cred);
    if (rv != 0) {
        trust->cred = nullptr;
        return fail(ErrorKind::Other, gnutls_strerror(rv));
    }
    for (const auto& block : *blocks) {
        if (block.label != "CERTIFICATE") continue;
        gnutls_datum_t datum{const_cast<unsigned char*>(block.der.data()),
                             static_cast<unsigned int>(block.der.size())};
        rv = gnutls_certificate_set_x509_trust_mem(trust->cred, &datum, GNUTLS_X509_FMT_DER);
        if (rv < 0) return fail(ErrorKind::Other, gnutls_strerror(rv));
        trust->certificate_count += rv;
    }
    if (trust->certificate_count == 0) return fail(ErrorKind::InvalidData, "сертификат пуст");
    return std::shared_ptr<const TlsClientTrust>(std::move(trust));
}

Result<std::shared_ptr<const TlsServerIdentity>> server_identity_from_files(
    const std::filesystem::path& certificate_chain, const std::filesystem::path& private_key) {
    auto id = std::make_shared<TlsServerIdentity>();
    int rv = gnutls_certificate_allocate_credentials(&id->cred);
    if (rv != 0) {
        id->cred = nullptr;
        return fail(ErrorKind::Other, gnutls_strerror(rv));
    }
    rv = gnutls_certificate_set_x509_key_file(id->cred, certificate_chain.c_str(),
                                              private_key.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0)
        return fail(ErrorKind::Other,
                    fmt::format("cannot load certificate and key: {}", gnutls_strerror(rv)));
    return std::shared_ptr<const TlsServerIdentity>(std::move(id));
}

Result<std::shared_ptr<const QuicClientConfig>> client_config_from_pem(
    std::string_view pem, QuicTransportConfig transport) {
    auto trust = trust_from_pem(pem);
    if (!trust) return fail(trust.error());
    auto config = std::make_shared<QuicClientConfig>();
    config->trust = std::move(*trust);
    config->transport = std::move(transport);
    return std::shared_ptr<const QuicClientConfig>(std::move(config));
}

Result<TlsServerName> parse_server_name(std::string_view name) {
    TlsServerName out;
    out.text = std::string(name);
    std::error_code ec;
    auto addr = asio::ip::make_address(out.text, ec);
    if (!ec) {
        out.is_ip = true;
        if (addr.is_v4()) {
            auto b = addr.to_v4().to_bytes();
            out.ip_bytes.assign(b.begin(), b.end());
        } else {
            auto b = addr.to_v6().to_bytes();
            out.ip_bytes.assign(b.begin(), b.end());
        }
        return out;
    }
    if (!valid_dns_name(name)) return fail(ErrorKind::InvalidInput, "invalid dns name");
    if (out.text.back() == '.') out.text.pop_back();
    return out;
}

namespace quic_detail {

int install_verify_target(gnutls_session_t session, VerifyTarget& target,
                          const TlsServerName& name) {
    target.name = name;
    if (target.name.is_ip) {
        target.data[0].type = GNUTLS_DT_IP_ADDRESS;
        target.data[0].data = target.name.ip_bytes.data();
        target.data[0].size = static_cast<unsigned int>(target.name.ip_bytes.size());
    } else {
        target.dns_name_z = target.name.text;
        target.data[0].type = GNUTLS_DT_DNS_HOSTNAME;
        target.data[0].data = reinterpret_cast<unsigned char*>(target.dns_name_z.data());
        target.data[0].size = 0;
        int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, target.dns_name_z.data(),
                                        target.dns_name_z.size());
        if (rv != 0) return rv;
    }
    target.data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    target.data[1].data =
        reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    target.data[1].size = 0;
    gnutls_session_set_verify_cert2(session, target.data, 2, 0);
    return 0;
}

std::string verify_failure_text(gnutls_session_t session) {
    if (!session) return {};
    unsigned status = gnutls_session_get_verify_cert_status(session);
    if (status == 0 || status == static_cast<unsigned>(-1)) return {};
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0)
        return "certificate verification failed";
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

std::string tls_version_name(gnutls_session_t session) {
    const char* name = gnutls_protocol_get_name(gnutls_protocol_get_version(session));
    return name ? name : "";
}

}  // namespace quic_detail
}  // namespace qm
