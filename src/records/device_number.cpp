#include "records/device_number.h"

#include <algorithm>

namespace qm {

bool is_valid_device_number(std::string_view text) {
    if (text.size() != 4 || text == "0000") return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace qm
