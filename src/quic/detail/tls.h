#pragma once
// The GnuTLS objects behind the opaque TLS configuration types, and helpers shared by the QUIC
// and TLS-over-TCP code.

#include <string>

#include <gnutls/gnutls.h>

#include "core/error.h"
#include "quic/config.h"

namespace qm {

class TlsClientTrust {
public:
    TlsClientTrust() = default;
    TlsClientTrust(const TlsClientTrust&) = delete;
    TlsClientTrust& operator=(const TlsClientTrust&) = delete;
    ~TlsClientTrust() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
    gnutls_certificate_credentials_t cred = nullptr;
    int certificate_count = 0;
};

class TlsServerIdentity {
public:
    TlsServerIdentity() = default;
    TlsServerIdentity(const TlsServerIdentity&) = delete;
    TlsServerIdentity& operator=(const TlsServerIdentity&) = delete;
    ~TlsServerIdentity() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
    gnutls_certificate_credentials_t cred = nullptr;
};

namespace quic_detail {

// The priority string of QUIC's TLS 1.3 (middlebox compatibility mode must be off for QUIC).
inline constexpr const char* kQuicTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";
// TLS over TCP: TLS 1.2 or 1.3.
inline constexpr const char* kTcpTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// The peer checks a client session runs: the server name (IP or DNS SAN) and the server-auth
// key purpose. The data must stay alive for the whole handshake.
struct VerifyTarget {
    TlsServerName name;
    std::string dns_name_z;  // NUL-terminated copy for GnuTLS
    gnutls_typed_vdata_st data[2]{};
};

// Fills target and installs it on session (and SNI for DNS names). Returns a GnuTLS error code.
int install_verify_target(gnutls_session_t session, VerifyTarget& target,
                          const TlsServerName& name);

// A readable reason for a failed certificate check of session, or empty.
std::string verify_failure_text(gnutls_session_t session);

// "TLS1.3" and the like for an established session.
std::string tls_version_name(gnutls_session_t session);

}  // namespace quic_detail
}  // namespace qm
