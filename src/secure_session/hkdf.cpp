#include "secure_session/hkdf.h"

#include <algorithm>

#include <sodium.h>

#include "secure_session/sodium_ready.h"

namespace qm {

namespace {

constexpr std::size_t hash_len = 32;
constexpr std::size_t max_expand = 255 * hash_len;

// Owns an HMAC state and wipes it, since the state holds the padded key.
struct HmacState {
    crypto_auth_hmacsha256_state st;
    explicit HmacState(ByteView key) { crypto_auth_hmacsha256_init(&st, key.data(), key.size()); }
    ~HmacState() { sodium_memzero(&st, sizeof st); }
    HmacState(const HmacState&) = delete;
    HmacState& operator=(const HmacState&) = delete;
    void update(ByteView data) { crypto_auth_hmacsha256_update(&st, data.data(), data.size()); }
    void final(std::uint8_t* out) { crypto_auth_hmacsha256_final(&st, out); }
};

}  // namespace

Digest32 sha256(ByteView data) {
    detail::ensure_sodium();
    Digest32 out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Secret<32> hmac_sha256(ByteView key, ByteView data) {
    detail::ensure_sodium();
    Secret<32> out;
    HmacState st(key);
    st.update(data);
    st.final(out.data());
    return out;
}

Secret<32> hkdf_extract(ByteView salt, ByteView ikm) {
    static constexpr std::array<std::uint8_t, hash_len> zero_salt{};
    return hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, ikm);
}

bool hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
    if (prk.size() < hash_len || out.size() > max_expand) return false;
    detail::ensure_sodium();
    Secret<32> block;
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
        HmacState st(prk);
        if (counter > 1) st.update(block.span());
        st.update(info);
        st.update(ByteView(&counter, 1));
        st.final(block.data());
        const std::size_t n = std::min(hash_len, out.size() - done);
        std::copy_n(block.data(), n, out.data() + done);
        done += n;
    }
    return true;
}

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
    if (out.size() > max_expand) return false;
    const Secret<32> prk = hkdf_extract(salt, ikm);
    return hkdf_expand(prk.span(), info, out);
}

}  // namespace qm
