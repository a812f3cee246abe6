#include "support/test_certs.h"

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace qm::test {

namespace {

Error gnutls_error(const char* what, int rv) {
    return Error{ErrorKind::Other, fmt::format("{}: {}", what, gnutls_strerror(rv))};
}

struct Key {
    gnutls_x509_privkey_t k = nullptr;
    ~Key() {
        if (k) gnutls_x509_privkey_deinit(k);
    }
};

struct Crt {
    gnutls_x509_crt_t c = nullptr;
    ~Crt() {
        if (c) gnutls_x509_crt_deinit(c);
    }
};

Result<std::string> export_crt(gnutls_x509_crt_t crt) {
    gnutls_datum_t out{};
    int rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out);
    if (rv < 0) return fail(gnutls_error("export certificate", rv));
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

Result<std::string> export_key(gnutls_x509_privkey_t key) {
    gnutls_datum_t out{};
    int rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                               &out);
    if (rv < 0) return fail(gnutls_error("export key", rv));
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

Result<void> write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail(ErrorKind::Other, fmt::format("cannot write {}", path.string()));
    return {};
}

Result<void> generate_key(Key& key) {
    int rv = gnutls_x509_privkey_init(&key.k);
    if (rv < 0) return fail(gnutls_error("key init", rv));
    rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_EDDSA_ED25519, 256, 0);
    if (rv < 0) return fail(gnutls_error("key generate", rv));
    return {};
}

// Version, serial, validity, subject and key of a new certificate.
Result<void> base_crt(Crt& crt, gnutls_x509_privkey_t key, const std::string& cn) {
    int rv = gnutls_x509_crt_init(&crt.c);
    if (rv < 0) return fail(gnutls_error("certificate init", rv));
    gnutls_x509_crt_set_version(crt.c, 3);
    unsigned char serial[16];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;
    gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial);
    const std::time_t now = std::time(nullptr);
    gnutls_x509_crt_set_activation_time(crt.c, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt.c, now + 3650LL * 24 * 3600);
    rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                       static_cast<unsigned>(cn.size()));
    if (rv < 0) return fail(gnutls_error("subject", rv));
    rv = gnutls_x509_crt_set_key(crt.c, key);
    if (rv < 0) return fail(gnutls_error("set key", rv));
    unsigned char id[64];
    std::size_t id_size = sizeof id;
    rv = gnutls_x509_crt_get_key_id(crt.c, GNUTLS_KEYID_USE_SHA1, id, &id_size);
    if (rv < 0) return fail(gnutls_error("key id", rv));
    gnutls_x509_crt_set_subject_key_id(crt.c, id, id_size);
    return {};
}

}  // namespace

struct TestPki::State {
    std::filesystem::path dir;
    std::string ca_pem;
    ServerCertFiles server;
    Key ca_key;
    Crt ca_crt;
    ~State() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

TestPki::TestPki(std::unique_ptr<State> state) : state_(std::move(state)) {}
TestPki::TestPki(TestPki&&) noexcept = default;
TestPki& TestPki::operator=(TestPki&&) noexcept = default;
TestPki::~TestPki() = default;

const std::filesystem::path& TestPki::dir() const {
    return state_->dir;
}
std::filesystem::path TestPki::ca_file() const {
    return state_->dir / "ca.pem";
}
const std::string& TestPki::ca_pem() const {
    return state_->ca_pem;
}
const ServerCertFiles& TestPki::server() const {
    return state_->server;
}

Result<TestPki> TestPki::create(const ServerCertOptions& server, const std::string& ca_name) {
    auto state = std::make_unique<State>();
    std::string templ = (std::filesystem::temp_directory_path() / "qm-test-pki-XXXXXX").string();
    if (!mkdtemp(templ.data())) return fail(ErrorKind::Other, "cannot make a temporary folder");
    state->dir = templ;

    if (auto r = generate_key(state->ca_key); !r) return fail(r.error());
    if (auto r = base_crt(state->ca_crt, state->ca_key.k, ca_name); !r) return fail(r.error());
    gnutls_x509_crt_set_basic_constraints(state->ca_crt.c, 1, -1);
    gnutls_x509_crt_set_key_usage(state->ca_crt.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
    int rv = gnutls_x509_crt_sign2(state->ca_crt.c, state->ca_crt.c, state->ca_key.k,
                                   GNUTLS_DIG_SHA512, 0);
    if (rv < 0) return fail(gnutls_error("sign CA", rv));
    auto pem = export_crt(state->ca_crt.c);
    if (!pem) return fail(pem.error());
    state->ca_pem = std::move(*pem);
    if (auto r = write_file(state->dir / "ca.pem", state->ca_pem); !r) return fail(r.error());

    TestPki pki(std::move(state));
    auto files = pki.issue(server, "server");
    if (!files) return fail(files.error());
    pki.state_->server = *files;
    return pki;
}

Result<ServerCertFiles> TestPki::issue(const ServerCertOptions& options, const std::string& stem) {
    Key key;
    if (auto r = generate_key(key); !r) return fail(r.error());
    Crt crt;
    if (auto r = base_crt(crt, key.k, options.common_name); !r) return fail(r.error());
    gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
    gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
    gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0);
    for (const auto& ip : options.ip_addresses) {
        unsigned char raw[16];
        unsigned size = 0;
        if (inet_pton(AF_INET, ip.c_str(), raw) == 1) {
            size = 4;
        } else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
            size = 16;
        } else {
            return fail(ErrorKind::InvalidInput, fmt::format("not an IP address: {}", ip));
        }
        int rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, raw, size,
                                                      GNUTLS_FSAN_APPEND);
        if (rv < 0) return fail(gnutls_error("IP SAN", rv));
    }
    for (const auto& dns : options.dns_names) {
        int rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, dns.data(),
                                                      static_cast<unsigned>(dns.size()),
                                                      GNUTLS_FSAN_APPEND);
        if (rv < 0) return fail(gnutls_error("DNS SAN", rv));
    }
    unsigned char ca_id[64];
    std::size_t ca_id_size = sizeof ca_id;
    unsigned critical = 0;
    if (gnutls_x509_crt_get_subject_key_id(state_->ca_crt.c, ca_id, &ca_id_size, &critical) >= 0)
        gnutls_x509_crt_set_authority_key_id(crt.c, ca_id, ca_id_size);
    int rv = gnutls_x509_crt_sign2(crt.c, state_->ca_crt.c, state_->ca_key.k, GNUTLS_DIG_SHA512, 0);
    if (rv < 0) return fail(gnutls_error("sign server certificate", rv));

    auto crt_pem = export_crt(crt.c);
    if (!crt_pem) return fail(crt_pem.error());
    auto key_pem = export_key(key.k);
    if (!key_pem) return fail(key_pem.error());
    ServerCertFiles files{state_->dir / (stem + ".pem"), state_->dir / (stem + ".key")};
    if (auto r = write_file(files.certificate, *crt_pem); !r) return fail(r.error());
    if (auto r = write_file(files.private_key, *key_pem); !r) return fail(r.error());
    return files;
}

}  // namespace qm::test
