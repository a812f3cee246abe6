#include "core/error.h"

namespace qm {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidData: return "InvalidData";
        case ErrorKind::TimedOut: return "TimedOut";
        case ErrorKind::UnexpectedEof: return "UnexpectedEof";
        case ErrorKind::NetworkUnreachable: return "NetworkUnreachable";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::Other: return "Other";
    }
    return "Other";
}

}  // namespace qm
