#pragma once
// The notices of the third-party components the program is built from, kept in the program and
// written out on request as "third-party-licenses.txt" beside the settings.

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace qm {

inline constexpr std::string_view kNoticesFileName = "third-party-licenses.txt";

// The whole notices text: UTF-8 with CR LF line ends, written out unchanged.
std::string_view third_party_notices();

// The notices file's path: `settings_path` with its file name replaced.
std::filesystem::path notices_path(const std::filesystem::path& settings_path);

// Creates or truncates the file and writes the whole text (a plain write: the file is a copy
// for the user to read). The error carries the system's text.
Result<void> write_notices_file(const std::filesystem::path& target);

}  // namespace qm
