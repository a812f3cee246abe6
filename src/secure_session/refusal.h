#pragma once
// The single error that every refused secure-session check reports. A wrong password, a forged
// handshake message, a replayed or stale sequence number all look the same to the user (and to a
// prober), so no check reveals which part failed.

#include <string_view>

#include "core/error.h"

namespace qm {

inline constexpr std::string_view secure_session_refusal_text =
    "Не удалось подтвердить защищённый сеанс";

// The refusal as an error value: kind InvalidData with the one text.
inline Error secure_session_refusal() {
    return Error{ErrorKind::InvalidData, std::string(secure_session_refusal_text)};
}

}  // namespace qm
