#include "secure_session/e2e.h"

#include <algorithm>
#include <string>

#include <sodium.h>

#include "secure_session/hkdf.h"
#include "secure_session/labels.h"
#include "secure_session/sodium_ready.h"

namespace qm {

namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == e2e_nonce_size);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == e2e_tag_size);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == Key32::size());

constexpr SecureChannel all_channels[secure_channel_count] = {
    SecureChannel::Ordered, SecureChannel::Audio, SecureChannel::File, SecureChannel::Video};

ByteView e2e_ad() { return as_bytes(secure_labels::e2e_label); }

}  // namespace

std::string_view channel_word(SecureChannel channel) {
    switch (channel) {
        case SecureChannel::Ordered: return "ordered";
        case SecureChannel::Audio: return "audio";
        case SecureChannel::File: return "file";
        case SecureChannel::Video: return "video";
    }
    return "ordered";
}

std::string_view role_word(SessionRole role) {
    return role == SessionRole::Host ? "host" : "viewer";
}

std::string_view e2e_error_text(E2eError error) {
    switch (error) {
        case E2eError::EmptySecret: return "pairing secret is empty";
        case E2eError::InvalidFrame: return "encrypted frame is invalid";
        case E2eError::AuthenticationFailed: return "encrypted frame authentication failed";
    }
    return "encrypted frame is invalid";
}

Error e2e_io_error(E2eError error) {
    return Error{ErrorKind::Other, std::string(e2e_error_text(error))};
}

std::expected<Key32, E2eError> derive_e2e_key(ByteView secret, ByteView label) {
    if (secret.empty() || label.empty()) return std::unexpected(E2eError::EmptySecret);
    Key32 key;
    hkdf_sha256(label, secret, e2e_ad(), key.span());  // 32 bytes is always within limits
    return key;
}

Result<ChannelKeySet> derive_channel_keys(const Key32& secret, SessionRole role) {
    ChannelKeySet keys;
    for (SecureChannel channel : all_channels) {
        std::string label;
        label.append(secure_labels::channel_label_prefix)
            .append("/")
            .append(role_word(role))
            .append("/")
            .append(channel_word(channel));
        auto key = derive_e2e_key(secret.span(), as_bytes(label));
        if (!key) return fail(e2e_io_error(key.error()));
        keys[static_cast<std::size_t>(channel)] = std::move(*key);
    }
    return keys;
}

Result<SessionKeys> derive_session_keys(const Key32& session_secret, SessionRole own_role) {
    auto host = derive_channel_keys(session_secret, SessionRole::Host);
    if (!host) return fail(host.error());
    auto viewer = derive_channel_keys(session_secret, SessionRole::Viewer);
    if (!viewer) return fail(viewer.error());
    const ChannelKeySet& own = own_role == SessionRole::Host ? *host : *viewer;
    const ChannelKeySet& other = own_role == SessionRole::Host ? *viewer : *host;

    auto direct = derive_e2e_key(session_secret.span(), as_bytes(secure_labels::direct_path_label));
    if (!direct) return fail(e2e_io_error(direct.error()));

    SessionKeys keys;
    for (std::size_t i = 0; i < secure_channel_count; ++i) {
        keys.channels[i].send_key = own[i];
        keys.channels[i].receive_key = other[i];
    }
    keys.direct_path_secret = std::move(*direct);
    keys.session_secret = session_secret;
    return keys;
}

namespace detail {

std::expected<Bytes, E2eError> seal_e2e_envelope_parts(const Key32& key, ByteView prefix,
                                                       ByteView message) {
    ensure_sodium();
    const std::size_t plain_len = prefix.size() + message.size();
    if (plain_len < prefix.size() || plain_len > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(E2eError::AuthenticationFailed);
    // Built by appending, so the large message is copied once and never zero-filled first.
    Bytes out;
    out.reserve(e2e_envelope_overhead + plain_len);
    out.resize(e2e_header_size);
    out[0] = e2e_envelope_version;
    randombytes_buf(out.data() + 1, e2e_nonce_size);
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), message.begin(), message.end());
    out.resize(out.size() + e2e_tag_size);
    std::uint8_t* body = out.data() + e2e_header_size;
    // Encrypts in place: the stream cipher works block by block and the tag covers the output.
    unsigned long long len = 0;
    const ByteView ad = e2e_ad();
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(body, &len, body, plain_len, ad.data(),
                                                   ad.size(), nullptr, out.data() + 1,
                                                   key.data()) != 0)
        return std::unexpected(E2eError::AuthenticationFailed);
    return out;
}

}  // namespace detail

std::expected<Bytes, E2eError> seal_e2e_envelope(const Key32& key, ByteView plaintext) {
    return detail::seal_e2e_envelope_parts(key, {}, plaintext);
}

std::expected<Bytes, E2eError> open_e2e_envelope(const Key32& key, ByteView envelope) {
    if (envelope.size() <= e2e_header_size || envelope[0] != e2e_envelope_version)
        return std::unexpected(E2eError::InvalidFrame);
    const ByteView sealed = envelope.subspan(e2e_header_size);
    if (sealed.size() < e2e_tag_size) return std::unexpected(E2eError::AuthenticationFailed);
    detail::ensure_sodium();
    Bytes plain(sealed.size() - e2e_tag_size);
    unsigned long long len = 0;
    const ByteView ad = e2e_ad();
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(),
                                                   envelope.data() + 1, key.data()) != 0)
        return std::unexpected(E2eError::AuthenticationFailed);
    return plain;
}

Result<Key32> derive_direct_screen_key(std::span<const std::uint8_t, 16> offer_id,
                                       const Key32& direct_path_secret) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string label(secure_labels::direct_screen_label_prefix);
    for (std::uint8_t b : offer_id) {
        label.push_back(digits[b >> 4]);
        label.push_back(digits[b & 0x0F]);
    }
    auto key = derive_e2e_key(direct_path_secret.span(), as_bytes(label));
    if (!key) return fail(e2e_io_error(key.error()));
    return std::move(*key);
}

}  // namespace qm
