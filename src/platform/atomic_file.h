#pragma once
// Whole-file replacement that a crash or a failed step can never leave half written: readers in
// other processes see either the old complete file or the new one.

#include <filesystem>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

// Writes `contents` to a new file ".tmp" + 6 random letters and digits (mode 0600, created
// exclusively) in the folder of `target`, flushes it to disk, renames it over `target` and flushes
// the folder. On any failure the temporary file is removed, `target` is left byte for byte as it
// was, and the error carries the operating system's text. `target` must name a folder.
Result<void> write_file_atomically(const std::filesystem::path& target, ByteView contents);

}  // namespace qm
