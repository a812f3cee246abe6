#pragma once
// Test PKI made at run time: a fresh Ed25519 CA and server certificates it signs, written to a
// temporary folder that is removed with the object. No key material is ever committed.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace qm::test {

struct ServerCertOptions {
    std::string common_name = "Quillmarch test server";
    std::vector<std::string> ip_addresses = {"127.0.0.1"};  // IP SANs
    std::vector<std::string> dns_names;                     // DNS SANs
};

// The files of one server certificate.
struct ServerCertFiles {
    std::filesystem::path certificate;  // PEM, the server certificate
    std::filesystem::path private_key;  // PEM, its Ed25519 key
};

class TestPki {
public:
    // Makes a new CA named ca_name and one server certificate with the given options.
    static Result<TestPki> create(const ServerCertOptions& server = {},
                                  const std::string& ca_name = "Quillmarch test CA");

    TestPki(TestPki&&) noexcept;
    TestPki& operator=(TestPki&&) noexcept;
    ~TestPki();

    // Signs one more server certificate with this CA; its files get the given stem.
    Result<ServerCertFiles> issue(const ServerCertOptions& options, const std::string& stem);

    const std::filesystem::path& dir() const;
    std::filesystem::path ca_file() const;  // the CA certificate, PEM
    const std::string& ca_pem() const;      // the same text
    const ServerCertFiles& server() const;  // the first server certificate

private:
    struct State;
    explicit TestPki(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qm::test
