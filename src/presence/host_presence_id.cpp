#include "presence/host_presence_id.h"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "secure_session/sodium_ready.h"

namespace qm {

std::string host_presence_id(const Key32& access_key, std::string_view number) {
    detail::ensure_sodium();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, access_key.data(), access_key.size());
    const std::uint8_t zero = 0;
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kHostPresenceLabel.data()),
                                  kHostPresenceLabel.size());
    crypto_auth_hmacsha256_update(&state, &zero, 1);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(number.data()), number.size());
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_final(&state, mac.data());
    static constexpr char digits[] = "0123456789abcdef";
    std::string id = "host-";
    for (std::size_t i = 0; i < 16; ++i) {
        id.push_back(digits[mac[i] >> 4]);
        id.push_back(digits[mac[i] & 0x0f]);
    }
    sodium_memzero(mac.data(), mac.size());
    sodium_memzero(&state, sizeof state);
    return id;
}

}  // namespace qm
