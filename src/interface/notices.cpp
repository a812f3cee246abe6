#include "interface/notices.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

// The text is generated when the build is configured and included here as it is.
asm(".section .rodata.qm_notices,\"a\"\n"
    ".global qm_notices_begin\n"
    "qm_notices_begin:\n"
    ".incbin \"" QM_NOTICES_FILE "\"\n"
    ".global qm_notices_end\n"
    "qm_notices_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char qm_notices_begin[];
extern "C" const char qm_notices_end[];

namespace qm {
namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

std::string_view third_party_notices() {
    return {qm_notices_begin, static_cast<std::size_t>(qm_notices_end - qm_notices_begin)};
}

std::filesystem::path notices_path(const std::filesystem::path& settings_path) {
    std::filesystem::path target = settings_path;
    target.replace_filename(std::string(kNoticesFileName));
    return target;
}

Result<void> write_notices_file(const std::filesystem::path& target) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(ErrorKind::Other, fmt::format("{}: {}", target.string(), errno_text(errno)));
    std::string_view rest = third_party_notices();
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return fail(ErrorKind::Other, fmt::format("{}: {}", target.string(), errno_text(code)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(ErrorKind::Other, fmt::format("{}: {}", target.string(), errno_text(errno)));
    return {};
}

}  // namespace qm
