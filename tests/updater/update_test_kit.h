#pragma once
// What the updater tests share: a signing key made at run time, signed manifests, and builds of
// the stub program that differ by the trailer that says what they do.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "records/hex_lower.h"
#include "records/json_binding.h"
#include "records/update_manifest.h"
#include "updater/signed_manifest.h"

namespace qm::test {

// A fresh Ed25519 key pair; only the test ever holds the secret half.
class TestSigner {
public:
    TestSigner() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
    }
    ~TestSigner() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

    const UpdatePublicKey& public_key() const { return public_key_; }

    Bytes sign(std::string_view payload) const {
        Bytes signature(crypto_sign_BYTES);
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                             payload.size(), secret_key_.data());
        return signature;
    }

    // The envelope's JSON with the payload's signature.
    Bytes envelope(std::string_view payload) const {
        return json::to_bytes(Envelope{std::string(payload), sign(payload)}, json::Layout::compact).value();
    }
    Bytes manifest(const Catalog& catalog) const {
        const Bytes payload = json::to_bytes(catalog, json::Layout::compact).value();
        return envelope(as_text(payload));
    }

private:
    UpdatePublicKey public_key_{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

inline std::string sha256_hex(ByteView bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return hex_lower(digest);
}

// The release entry of this platform for exactly these bytes.
inline Release release_of(ByteView bytes, std::string version = "1.0.55", std::string filename = "quillmarch-1.0.55") {
    return Release{std::move(version), std::string(kUpdatePlatform), std::move(filename), bytes.size(), sha256_hex(bytes)};
}

inline Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline void write_bytes(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A build of the stub program: "exit=N" ends at once with N, "run=MS" keeps running.
inline Bytes stub_build(std::string_view label, std::string_view behaviour) {
    Bytes bytes = read_bytes(QM_UPDATER_STUB);
    const std::string trailer = "\nQMSTUB " + std::string(label) + " " + std::string(behaviour) + "\n";
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    return bytes;
}

}  // namespace qm::test

namespace qm::test {

// The lines of the stubs' start log, each split at its tabs: label, process id, session id,
// current folder, arguments.
inline std::vector<std::vector<std::string>> stub_starts(const std::filesystem::path& log) {
    std::vector<std::vector<std::string>> starts;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (;;) {
            const auto tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        starts.push_back(std::move(fields));
    }
    return starts;
}

}  // namespace qm::test
