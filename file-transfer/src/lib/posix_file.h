#pragma once
// The library's own small layer over POSIX descriptors: an owning descriptor, system errors as
// values, positional writes, and hashing straight from a descriptor.

#include <cstdint>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "file_transfer/sha256.h"

namespace qm::file_io {

using qm::UniqueFd;

// The system's text for an errno value.
Error os_error(int code);

// Writes all of data at offset, retrying short writes and interruptions.
Result<void> pwrite_all(int fd, ByteView data, std::uint64_t offset);

// Feeds the first length bytes of the file into hash; a file that ends sooner is an error.
Result<void> hash_prefix(int fd, std::uint64_t length, Sha256& hash);

// Feeds the file from its current position until a read gives 0 bytes.
Result<void> hash_to_end(int fd, Sha256& hash);

}  // namespace qm::file_io
