#pragma once
// The access key of a PC (Argon2id over its password, salted by its device number) and the
// access proof that shows the server knowledge of that key without revealing it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/secret.h"
#include "records/device_number.h"

namespace qm {

// Argon2id parameters of the access key; every peer must derive with exactly these.
inline constexpr std::uint32_t access_key_memory_kib = 19456;
inline constexpr std::uint32_t access_key_passes = 2;
inline constexpr std::uint32_t access_key_lanes = 1;
inline constexpr std::size_t access_password_max_bytes = 256;
inline constexpr std::size_t access_password_min_chars = 8;

enum class AccessKeyError {
    InvalidNumber,         // not four ASCII digits, or "0000"
    UnacceptablePassword,  // over 256 bytes, under 8 characters, or not UTF-8
    DerivationFailed,      // Argon2 itself failed (e.g. no memory)
};

// Short English text of the reason, for logs and lower-layer errors.
std::string_view access_key_error_text(AccessKeyError error);

// The number of characters (code points) of the password when it is strict UTF-8; nothing
// when it is not.
std::optional<std::size_t> access_password_chars(std::string_view password);

// True for valid UTF-8 of at most 256 bytes holding at least 8 characters (code points).
bool is_acceptable_access_password(std::string_view password);

// Derives the 32-byte access key from the password (as typed, untrimmed) and the device number.
// Deterministic: the same pair gives the same key on every PC. Takes about 19 MiB and noticeable
// time, so callers run it only when a password is entered.
std::expected<Key32, AccessKeyError> derive_access_key(std::string_view password,
                                                       std::string_view number);

using AccessProof = Secret<32>;

// SHA-256 over the proof label, the identifier and the key; cannot fail. The proof lets the
// server match requests to a host, so it is treated as secret as well.
AccessProof compute_access_proof(const Key32& access_key, std::string_view identifier);

}  // namespace qm
