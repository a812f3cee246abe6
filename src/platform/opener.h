#pragma once
// Opening files, folders and web links with the desktop's default programs, and showing a file
// in the file manager. Programs are started with an argument vector, never through a shell, and
// are not waited for.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm {

class Opener {
public:
    virtual ~Opener() = default;
    // Opens an existing file with its default program. Fails for a relative path, a missing
    // file, or when the opener program cannot be started.
    virtual Result<void> open_file(const std::filesystem::path& file) = 0;
    // Opens an existing folder in the file manager; the same failures.
    virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
    // Opens an http or https link in the web browser; any other link is refused.
    virtual Result<void> open_url(std::string_view url) = 0;
    // Shows the file selected in the file manager where the desktop offers that, else opens the
    // folder that holds it.
    virtual Result<void> reveal_file(const std::filesystem::path& file) = 0;

    // A failure that showed only after the call returned: the opener program started but found
    // no program for the target, or reported an error. `target` is what was asked for (the file
    // for reveal_file). The window takes these once per frame and shows each where the call's
    // own error would have been shown.
    struct LateFailure {
        std::filesystem::path target;
        std::string text;
    };
    virtual std::optional<LateFailure> take_late_failure() { return std::nullopt; }
};

// The text of an opener program's exit status other than 0 (xdg-open's codes named).
std::string opener_exit_text(const std::string& program, int status);

// The desktop's opener: xdg-open, and for reveal_file the file manager's ShowItems call on the
// session bus through gdbus, falling back to xdg-open of the folder when that call fails.
Opener& system_opener();

// True for an http:// or https:// link with a host and no blank or control character.
bool is_web_link(std::string_view url);

// A file:// URI of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

// Starts `program` (looked up on PATH) with `arguments`, standard input and output on
// /dev/null, in a session of its own; the child is collected in the background when it ends.
// The error carries the system's text when it cannot be started.
Result<void> start_detached(const std::string& program, std::span<const std::string> arguments);

}  // namespace qm
