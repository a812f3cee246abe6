#pragma once
// The update service's signed manifest and the rules a release must meet: the Ed25519 signature
// over the exact payload, the release for this platform, its version, size, file name and digest,
// and the check of a file against its release. Blocking-free and stateless.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "records/update_manifest.h"

namespace qm {

using UpdatePublicKey = std::array<std::uint8_t, 32>;

// The platform name of this build's releases in the manifest: "linux-" and the processor
// architecture ("linux-x64", "linux-arm64").
#if defined(__x86_64__)
inline constexpr std::string_view kUpdatePlatform = "linux-x64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdatePlatform = "linux-arm64";
#else
inline constexpr std::string_view kUpdatePlatform = "linux-unknown";
#endif

// The version of this build, compared with the offered release's.
inline constexpr std::string_view kCurrentProgramVersion = "1.0.54";

inline constexpr std::uint64_t kManifestBodyLimit = 65536;
inline constexpr std::uint64_t kReleaseFileLimit = 67108864;

inline constexpr const char* kBadSignatureText = "Подпись обновления неверна";
inline constexpr const char* kNoPlatformReleaseText = "Нет версии для этой системы";
inline constexpr const char* kBadVersionText = "Неверная версия";
inline constexpr const char* kBadReleaseText = "Неверные сведения об обновлении";
inline constexpr const char* kFileCheckFailedText = "Проверка файла обновления не пройдена";

// The key the manifests of this build must be signed with (a build setting).
UpdatePublicKey builtin_update_public_key();

// A release version: three unsigned 32-bit numbers, compared major first, then minor, then patch.
struct ReleaseVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const ReleaseVersion&) const = default;
};

// Reads the manifest as an Envelope, checks its signature over the payload's unescaped UTF-8
// bytes with `key` (a signature that is not 64 bytes or does not verify: "Подпись обновления
// неверна"), and only then reads the payload as a Catalog. JSON refusals give the reader's text.
Result<Catalog> verify_signed_manifest(ByteView bytes, const UpdatePublicKey& key);
// The same with the built-in key.
Result<Catalog> verify_signed_manifest(ByteView bytes);

// The first release whose platform is exactly kUpdatePlatform, or none.
std::optional<Release> pick_platform_release(Catalog catalog);

// The release for this platform when it meets the rules: a version of three numbers, a size from
// 1 to 67108864, a file name of letters, digits, ".", "_" and "-" other than "." and "..", and a
// SHA-256 of 64 hexadecimal digits. Only the first entry for the platform counts.
Result<Release> check_release_entry(Catalog catalog);

// Three "."-separated unsigned 32-bit decimal numbers (an optional leading "+", digits only);
// anything else: "Неверная версия".
Result<ReleaseVersion> parse_release_version(std::string_view text);

// Whether the release is strictly newer than `current`; a version that does not read is its error.
Result<bool> is_newer_release(const Release& release, std::string_view current = kCurrentProgramVersion);

// The bytes are exactly the release's file: its size, and its SHA-256 equal to the release's in
// either letter case; otherwise "Проверка файла обновления не пройдена".
Result<void> verify_update_file(ByteView bytes, const Release& release);

}  // namespace qm
