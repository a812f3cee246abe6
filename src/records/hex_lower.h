#pragma once
// Lower-case hexadecimal text of bytes, shared by the records and the key derivations.

#include <string>

#include "core/bytes.h"

namespace qm {

// Every byte as two lower-case hexadecimal digits, high nibble first, without separators;
// no bytes give an empty text.
std::string hex_lower(ByteView bytes);

}  // namespace qm
