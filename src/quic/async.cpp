#include "quic/errors.h"

namespace qm {

namespace {
constexpr const char* kCancelledText = "operation cancelled";
}

Error cancelled_error() {
    return Error{ErrorKind::Other, kCancelledText};
}

bool is_cancelled(const Error& error) {
    return error.kind == ErrorKind::Other && error.text == kCancelledText;
}

}  // namespace qm
