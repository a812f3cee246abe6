#pragma once
// Internal: makes sure libsodium is initialised before its first use in this module.

#include <cstdlib>

#include <sodium.h>

namespace qm::detail {

// sodium_init is idempotent and thread-safe; it fails only when the system offers no random
// source, and without one no key or nonce could be drawn safely, so that is fatal.
inline void ensure_sodium() {
    if (sodium_init() < 0) std::abort();
}

}  // namespace qm::detail
