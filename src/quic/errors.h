#pragma once
// Error values shared by every operation of the QUIC layer and the TLS stream.

#include "core/error.h"

namespace qm {

// The error an operation returns when its Asio cancellation slot fired before it completed.
Error cancelled_error();

// True for the value cancelled_error() returns.
bool is_cancelled(const Error& error);

}  // namespace qm
