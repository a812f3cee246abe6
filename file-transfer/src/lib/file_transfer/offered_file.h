#pragma once
// What the receiving side needs to know of one offered file: the fields of the peer's offer,
// passed in by the caller so this library stays free of the session's records.

#include <cstdint>
#include <optional>
#include <string>

#include "file_transfer/sha256.h"

namespace qm {

struct OfferedFile {
    std::string transfer_id;             // names the transfer and its partial file
    std::string display_name;            // the name the peer wants the file stored under
    std::uint64_t total_bytes = 0;       // size of the whole file
    std::uint64_t entry_count = 1;       // files in the transfer; only 1 is accepted
    std::optional<Sha256Digest> sha256;  // when present, the stored file must hash to it

    bool operator==(const OfferedFile&) const = default;
};

}  // namespace qm
