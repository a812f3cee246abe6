#include "posix_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace qm::file_io {

Error os_error(int code) {
    return Error{ErrorKind::Other, std::generic_category().message(code)};
}

Result<void> pwrite_all(int fd, ByteView data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

// Holes read as zeros; feeding zeros straight to the hash spares the kernel filling pages for
// them, which matters for large sparse partial files.
void hash_zeros(std::uint64_t count, Sha256& hash) {
    static const std::uint8_t zeros[kHashBlockBytes] = {};
    while (count > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof zeros));
        hash.update(ByteView(zeros, n));
        count -= n;
    }
}

}  // namespace

Result<void> hash_prefix(int fd, std::uint64_t length, Sha256& hash) {
    const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlockBytes);
    std::uint64_t offset = 0;
    std::uint64_t data_end = 0;  // the known stretch of data ends here
    while (offset < length) {
        if (offset >= data_end) {
            off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
            if (data < 0 && errno == ENXIO) {
                data = static_cast<off_t>(length);  // only a hole up to the end
            } else if (data < 0) {
                if (errno != EINVAL) return fail(os_error(errno));
                data_end = length;  // no hole information here: read everything
                continue;
            }
            const std::uint64_t hole_end =
                std::min<std::uint64_t>(static_cast<std::uint64_t>(data), length);
            if (hole_end > offset) {
                hash_zeros(hole_end - offset, hash);
                offset = hole_end;
                continue;
            }
            const off_t hole = ::lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
            data_end = hole < 0 ? length
                                : std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), length);
            if (data_end <= offset) data_end = length;
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlockBytes, data_end - offset));
        const ssize_t n = ::pread(fd, block.get(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return fail(ErrorKind::UnexpectedEof, "partial file shrank while it was read");
        hash.update(ByteView(block.get(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> hash_to_end(int fd, Sha256& hash) {
    const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlockBytes);
    for (;;) {
        const ssize_t n = ::read(fd, block.get(), kHashBlockBytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return {};
        hash.update(ByteView(block.get(), static_cast<std::size_t>(n)));
    }
}

}  // namespace qm::file_io
