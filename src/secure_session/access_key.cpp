#include "secure_session/access_key.h"

#include <optional>

#include <sodium.h>

#include "core/bytes.h"
#include "secure_session/hkdf.h"
#include "secure_session/labels.h"
#include "secure_session/sodium_ready.h"

namespace qm {

namespace {

// Counts the code points of strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); returns nothing for malformed text.
std::optional<std::size_t> count_utf8_chars(std::string_view text) {
    std::size_t chars = 0;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    while (i < text.size()) {
        const std::uint8_t b = byte(i);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return std::nullopt;
        }
        if (text.size() - i < len) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const std::uint8_t c = byte(i + k);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        i += len;
        ++chars;
    }
    return chars;
}

}  // namespace

std::string_view access_key_error_text(AccessKeyError error) {
    switch (error) {
        case AccessKeyError::InvalidNumber: return "device number is not valid";
        case AccessKeyError::UnacceptablePassword: return "password is not acceptable";
        case AccessKeyError::DerivationFailed: return "access key derivation failed";
    }
    return "access key derivation failed";
}

std::optional<std::size_t> access_password_chars(std::string_view password) {
    return count_utf8_chars(password);
}

bool is_acceptable_access_password(std::string_view password) {
    if (password.size() > access_password_max_bytes) return false;
    const auto chars = count_utf8_chars(password);
    return chars && *chars >= access_password_min_chars;
}

std::expected<Key32, AccessKeyError> derive_access_key(std::string_view password,
                                                       std::string_view number) {
    if (!is_valid_device_number(number)) return std::unexpected(AccessKeyError::InvalidNumber);
    if (!is_acceptable_access_password(password))
        return std::unexpected(AccessKeyError::UnacceptablePassword);
    detail::ensure_sodium();

    Bytes salt_input;
    ByteWriter(salt_input).text(secure_labels::kdf_label).text(number);
    const Digest32 salt_hash = sha256(salt_input);
    static_assert(crypto_pwhash_SALTBYTES == 16);

    Key32 key;
    const int rc = crypto_pwhash(key.data(), key.size(), password.data(), password.size(),
                                 salt_hash.data(), access_key_passes,
                                 std::size_t{access_key_memory_kib} * 1024,
                                 crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) return std::unexpected(AccessKeyError::DerivationFailed);
    return key;
}

AccessProof compute_access_proof(const Key32& access_key, std::string_view identifier) {
    detail::ensure_sodium();
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    const ByteView label = as_bytes(secure_labels::proof_label);
    const ByteView id = as_bytes(identifier);
    crypto_hash_sha256_update(&st, label.data(), label.size());
    crypto_hash_sha256_update(&st, id.data(), id.size());
    crypto_hash_sha256_update(&st, access_key.data(), access_key.size());
    AccessProof proof;
    crypto_hash_sha256_final(&st, proof.data());
    sodium_memzero(&st, sizeof st);  // the state has absorbed the key bytes
    return proof;
}

}  // namespace qm
