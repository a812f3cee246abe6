#include "file_transfer/sha256.h"

#include <fcntl.h>
#include <gnutls/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "posix_file.h"

namespace qm {

namespace {

// SHA-256 is always present in GnuTLS, so failing to set it up means the process is out of
// memory; there is no sensible way on from there.
gnutls_hash_hd_t checked(gnutls_hash_hd_t handle) {
    if (!handle) std::abort();
    return handle;
}

gnutls_hash_hd_t new_handle() {
    gnutls_hash_hd_t handle = nullptr;
    if (gnutls_hash_init(&handle, GNUTLS_DIG_SHA256) < 0) handle = nullptr;
    return checked(handle);
}

}  // namespace

Sha256::Sha256() : handle_(new_handle()) {}

Sha256::Sha256(const Sha256& other)
    : handle_(checked(gnutls_hash_copy(other.handle_))), length_(other.length_) {}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) {
        Sha256 copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Sha256::Sha256(Sha256&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), length_(std::exchange(other.length_, 0)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(length_, other.length_);
    return *this;
}

Sha256::~Sha256() {
    if (handle_) gnutls_hash_deinit(handle_, nullptr);
}

void Sha256::update(ByteView data) {
    if (data.empty()) return;
    if (!handle_) handle_ = new_handle();  // a moved-from hash starts over
    gnutls_hash(handle_, data.data(), data.size());
    length_ += data.size();
}

Sha256Digest Sha256::digest() const {
    if (!handle_) return Sha256().digest();
    Sha256Digest out{};
    gnutls_hash_hd_t copy = checked(gnutls_hash_copy(handle_));
    gnutls_hash_deinit(copy, out.data());
    return out;
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
    file_io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(file_io::os_error(errno));
    Sha256 hash;
    if (auto done = file_io::hash_to_end(fd.get(), hash); !done) return fail(done.error());
    return hash.digest();
}

}  // namespace qm
