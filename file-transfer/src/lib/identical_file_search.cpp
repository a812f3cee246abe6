#include "file_transfer/identical_file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "file_transfer/file_names.h"
#include "posix_file.h"

namespace qm {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// True when the entry holds exactly the offered bytes.
bool holds_offered_content(int folder_fd, const char* name, const OfferedFile& file) {
    file_io::UniqueFd fd(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != file.total_bytes) return false;
    Sha256 hash;
    if (!file_io::hash_to_end(fd.get(), hash)) return false;
    return hash.digest() == *file.sha256;
}

}  // namespace

std::optional<std::filesystem::path> find_identical_received_file(
    const std::filesystem::path& folder, const OfferedFile& file) {
    if (!file.sha256 || !is_plain_file_name(file.display_name)) return std::nullopt;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    const int folder_fd = ::dirfd(dir.get());
    const bool resumable = file.transfer_id.starts_with("r-");
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!is_valid_utf8(name)) continue;
        if (name != file.display_name &&
            !(resumable && is_numbered_copy_name(name, file.display_name)))
            continue;
        if (holds_offered_content(folder_fd, entry->d_name, file))
            return join_owned_name(folder, std::string(name));
    }
    return std::nullopt;
}

}  // namespace qm
