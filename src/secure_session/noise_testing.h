#pragma once
// Test-only access to the handshake: fixed ephemeral keys, so that a handshake can be compared
// byte for byte with published vectors. It lives in its own library (qm_secure_session_testing)
// that only test programs link; the program itself always draws fresh ephemerals.

#include "core/secret.h"
#include "secure_session/noise.h"

namespace qm::noise_testing {

// Makes the state use private_key as its ephemeral key instead of a random one.
void use_fixed_ephemeral(NoiseHandshakeState& state, const Secret<32>& private_key);

}  // namespace qm::noise_testing
