#pragma once
// SHA-256, HMAC-SHA256 and HKDF-SHA256 (extract and expand), the hash layer under the access key,
// the handshake and the channel keys. Outputs that are key material come back as wiping secrets.

#include <array>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/secret.h"

namespace qm {

using Digest32 = std::array<std::uint8_t, 32>;

// SHA-256 of the given bytes.
Digest32 sha256(ByteView data);

// HMAC-SHA256 of data under key; keys of any length are accepted.
Secret<32> hmac_sha256(ByteView key, ByteView data);

// HKDF-Extract: the pseudorandom key HMAC(salt, ikm). An empty salt counts as 32 zero bytes.
Secret<32> hkdf_extract(ByteView salt, ByteView ikm);

// HKDF-Expand: fills out with output keying material from prk and info. Returns false, with out
// untouched, when prk is shorter than 32 bytes or out is longer than 255 * 32 bytes.
bool hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);

// Extract then expand, as one call. Returns false on the same limits as hkdf_expand.
bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

}  // namespace qm
