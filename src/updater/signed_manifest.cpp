#include "updater/signed_manifest.h"

#include <sodium.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "records/hex_lower.h"
#include "updater/update_key.h"

namespace qm {
namespace {

std::unexpected<Error> invalid(const char* text) { return fail(ErrorKind::InvalidData, text); }

// An unsigned 32-bit decimal number: an optional leading "+", then at least one digit only.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_file_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Only a plain name in the staging folder: no separator can occur, and "." and ".." name folders.
bool is_release_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!is_file_name_char(c)) return false;
    return true;
}

bool is_sha256_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!is_hex_digit(c)) return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

UpdatePublicKey builtin_update_public_key() {
    // The build refuses a setting that is not 64 hexadecimal digits, so every pair decodes.
    UpdatePublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const std::string pair(builtin_update_public_key_hex.substr(2 * i, 2));
        key[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
    }
    return key;
}

Result<Catalog> verify_signed_manifest(ByteView bytes, const UpdatePublicKey& key) {
    auto envelope = parse_envelope(bytes);
    if (!envelope) return std::unexpected<Error>(std::move(envelope.error()));
    if (sodium_init() < 0) return fail(ErrorKind::Other, "crypto library unavailable");
    const ByteView payload = as_bytes(envelope->payload);
    if (envelope->signature.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(envelope->signature.data(), payload.data(), payload.size(), key.data()) != 0) {
        return invalid(kBadSignatureText);
    }
    // Only bytes that verified are read as the catalog.
    return parse_catalog(payload);
}

Result<Catalog> verify_signed_manifest(ByteView bytes) { return verify_signed_manifest(bytes, builtin_update_public_key()); }

std::optional<Release> pick_platform_release(Catalog catalog) {
    for (auto& release : catalog.releases)
        if (release.platform == kUpdatePlatform) return std::move(release);
    return std::nullopt;
}

Result<Release> check_release_entry(Catalog catalog) {
    auto release = pick_platform_release(std::move(catalog));
    if (!release) return invalid(kNoPlatformReleaseText);
    if (auto version = parse_release_version(release->version); !version)
        return std::unexpected<Error>(std::move(version.error()));
    if (release->size < 1 || release->size > kReleaseFileLimit || !is_release_file_name(release->filename) ||
        !is_sha256_text(release->sha256)) {
        return invalid(kBadReleaseText);
    }
    return std::move(*release);
}

Result<ReleaseVersion> parse_release_version(std::string_view text) {
    std::uint32_t parts[3] = {};
    std::size_t count = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        const auto part = parse_u32(text.substr(0, dot));
        if (!part || count == 3) return invalid(kBadVersionText);
        parts[count++] = *part;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (count != 3) return invalid(kBadVersionText);
    return ReleaseVersion{parts[0], parts[1], parts[2]};
}

Result<bool> is_newer_release(const Release& release, std::string_view current) {
    auto offered = parse_release_version(release.version);
    if (!offered) return std::unexpected<Error>(std::move(offered.error()));
    auto ours = parse_release_version(current);
    if (!ours) return std::unexpected<Error>(std::move(ours.error()));
    return *offered > *ours;
}

Result<void> verify_update_file(ByteView bytes, const Release& release) {
    if (bytes.size() != release.size) return invalid(kFileCheckFailedText);
    if (sodium_init() < 0) return fail(ErrorKind::Other, "crypto library unavailable");
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    if (hex_lower(digest) != ascii_lower(release.sha256)) return invalid(kFileCheckFailedText);
    return {};
}

}  // namespace qm
