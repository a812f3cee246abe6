#pragma once
// SHA-256 of byte streams fed piece by piece and of whole files, for verifying transferred files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/bytes.h"
#include "core/error.h"

struct hash_hd_st;  // the GnuTLS hash handle behind gnutls_hash_hd_t

namespace qm {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Files are read in blocks of this size while they are hashed.
inline constexpr std::size_t kHashBlockBytes = 1048576;

// A running SHA-256: feed the bytes in order, read the digest at any point. Copyable, so a
// midstate can be kept and continued later. Backed by GnuTLS, whose SHA-256 uses the CPU's SHA
// instructions where there are any (several times faster than a portable one on large files).
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    ~Sha256();

    // Appends data to the hashed message.
    void update(ByteView data);
    // The digest of everything fed so far; the running state is left as it was.
    Sha256Digest digest() const;
    // How many bytes have been fed.
    std::uint64_t length() const { return length_; }

private:
    ::hash_hd_st* handle_ = nullptr;
    std::uint64_t length_ = 0;
};

// The SHA-256 of the whole file at path (read in kHashBlockBytes blocks until a read gives 0
// bytes), or the system's error of opening or reading it.
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);

}  // namespace qm
