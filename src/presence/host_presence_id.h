#pragma once
// The id under which a host registers itself at the presence server, and under which a viewer
// asks whether that host is online. It is derived from the access key, so only those who know
// the key can tell which registration belongs to a number.

#include <string>
#include <string_view>

#include "core/secret.h"

namespace qm {

// Names the product, the purpose and a version; every host and viewer must use exactly these
// bytes.
inline constexpr std::string_view kHostPresenceLabel = "Quillmarch host presence v1";
static_assert(kHostPresenceLabel.size() == 27);

// "host-" and 32 lowercase hex digits: the first 16 bytes of HMAC-SHA256 keyed with the access
// key over the label, one zero byte and the number text.
std::string host_presence_id(const Key32& access_key, std::string_view number);

}  // namespace qm
