#pragma once
// The library's own small layer over POSIX descriptors: an owning descriptor, system errors as
// values, positional writes, and hashing straight from a descriptor.

#include <cstdint>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"
#include "file_transfer/sha256.h"

namespace qm::file_io {

// Closes the descriptor it holds when destroyed.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the close's own error (a delayed write error can surface here).
    Result<void> close_checked();

private:
    int fd_ = -1;
};

// The system's text for an errno value.
Error os_error(int code);

// Writes all of data at offset, retrying short writes and interruptions.
Result<void> pwrite_all(int fd, ByteView data, std::uint64_t offset);

// Feeds the first length bytes of the file into hash; a file that ends sooner is an error.
Result<void> hash_prefix(int fd, std::uint64_t length, Sha256& hash);

// Feeds the file from its current position until a read gives 0 bytes.
Result<void> hash_to_end(int fd, Sha256& hash);

}  // namespace qm::file_io
