#include "secure_session/noise_testing.h"

namespace qm {

struct NoiseTestAccess {
    static void set_ephemeral(NoiseHandshakeState& state, const Secret<32>& key) {
        state.fixed_ephemeral_ = key;
    }
};

namespace noise_testing {

void use_fixed_ephemeral(NoiseHandshakeState& state, const Secret<32>& private_key) {
    NoiseTestAccess::set_ephemeral(state, private_key);
}

}  // namespace noise_testing
}  // namespace qm
