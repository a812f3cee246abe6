#pragma once
// The file operations that the apply-update mode retries and composes, behind one small
// interface so that a test can stand in for a file system that refuses them.

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace qm {

class UpdateFiles {
public:
    virtual ~UpdateFiles() = default;

    // Moves `from` onto `to`, replacing `to`; both are in one folder.
    virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
    // Writes the bytes and the permission bits (rwx of owner, group and others) of the regular
    // file `from` over the existing regular file `to` and flushes them to disk; links are not
    // followed on either side.
    virtual std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
    // Sets the permission bits of `path` without following a link.
    virtual std::error_code set_mode(const std::filesystem::path& path, mode_t mode);
    // Removes the file `path`.
    virtual std::error_code remove(const std::filesystem::path& path);
    // Flushes the folder's entries to disk, so that renames in it survive a crash.
    virtual std::error_code sync_folder(const std::filesystem::path& folder);
};

// The real file system.
UpdateFiles& system_update_files();

}  // namespace qm
