#pragma once
// The search, before a transfer starts, for a file in the target folder that already holds the
// offered content, so a file completed earlier (only its confirmation lost) is not sent again.

#include <filesystem>
#include <optional>

#include "file_transfer/offered_file.h"

namespace qm {

// The path of a regular file (never a link or a folder) in folder whose name is the display
// name, or for a resumable transfer (id "r-...") a numbered copy of it ("name (n).ext", n >= 2),
// whose size is the offered size and whose SHA-256 is the offered one; the first such entry in
// listing order. Nothing when the offer carries no SHA-256, the folder cannot be listed or no
// entry qualifies; entries that cannot be read are skipped. Blocking: it hashes candidates.
std::optional<std::filesystem::path> find_identical_received_file(
    const std::filesystem::path& folder, const OfferedFile& file);

}  // namespace qm
