// libFuzzer entry: every record parser on the same input. A crash or sanitizer report is a
// fault; so is an error text without its position or a record that does not write back.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/session_records.h"

namespace {

template <class T>
void one(qm::Result<T> r) {
    if (!r) {
        if (r.error().text.find(" at line ") == std::string::npos) std::abort();
        return;
    }
    auto again = qm::json::to_bytes(*r, qm::json::Layout::compact);
    if (!again) std::abort();
    auto back = qm::json::parse<T>(*again);
    if (!back || !(*back == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qm::ByteView b(data, size);
    one(qm::read_file_offer(b));
    one(qm::parse_reply(b));
    one(qm::read_offer(b));
    one(qm::parse_lan_offer(b));
    one(qm::parse_drop_destination(b));
    one(qm::parse_drop_receipt(b));
    return 0;
}
