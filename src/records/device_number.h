#pragma once
// The device number that names a PC at the server.

#include <string_view>

namespace qm {

// True when the text is exactly four ASCII digits and not "0000".
bool is_valid_device_number(std::string_view text);

}  // namespace qm
