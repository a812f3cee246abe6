#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <sodium.h>

#include "core/unique_fd.h"

namespace qm {
namespace {

Error os_error(int code) {
    return Error{ErrorKind::Other, std::generic_category().message(code)};
}

std::string random_temp_name() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(alphabet[randombytes_uniform(sizeof alphabet - 1)]);
    return name;
}

int write_all(int fd, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& target, ByteView contents) {
    if (sodium_init() < 0) return fail(ErrorKind::Other, "random generator unavailable");
    const std::filesystem::path folder = target.parent_path();
    const std::string file_name = target.filename().string();
    if (folder.empty() || file_name.empty() || file_name == "." || file_name == "..")
        return fail(ErrorKind::InvalidInput, "target path names no file in a folder");

    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(os_error(errno));

    // A name collision with a stray file is retried with fresh letters; anything else is final.
    std::string temp_name;
    UniqueFd file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temp_name = random_temp_name();
        file = UniqueFd(::openat(dir.get(), temp_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) return fail(os_error(errno));
    }
    if (!file) return fail(os_error(EEXIST));

    auto discard = [&](int code) {
        file.reset();
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return fail(os_error(code));
    };

    if (int e = write_all(file.get(), contents)) return discard(e);
    if (::fsync(file.get()) != 0) return discard(errno);
    if (int e = file.close_checked()) return discard(e);
    if (::renameat(dir.get(), temp_name.c_str(), dir.get(), file_name.c_str()) != 0)
        return discard(errno);
    // The new file is in place; flushing the folder only makes the rename itself durable. Some
    // file systems refuse fsync on a folder, which must not turn a done replace into a failure.
    (void)::fsync(dir.get());
    return {};
}

}  // namespace qm
