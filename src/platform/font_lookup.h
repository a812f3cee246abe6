#pragma once
// Finding installed font files through fontconfig, so that no font path is written into the
// program.

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace qm {

// The file of the installed font that best matches the fontconfig pattern (for example
// "DejaVu Sans" or "DejaVu Sans:bold"), asked of `fc-match` started without a shell. Fails when
// fontconfig cannot be asked, or when its answer is not an existing regular file or its family
// does not start with the pattern's family (fontconfig otherwise answers with any fallback font).
Result<std::filesystem::path> find_font_file(std::string_view pattern);

}  // namespace qm
