#include "secure_session/handshake.h"

#include "secure_session/labels.h"
#include "secure_session/refusal.h"
#include "secure_session/sodium_ready.h"

namespace qm {

namespace {

std::unexpected<Error> refusal() { return std::unexpected(secure_session_refusal()); }

Bytes tagged(std::string_view tag, ByteView body) {
    Bytes out;
    out.reserve(tag.size() + body.size());
    ByteWriter(out).text(tag).bytes(body);
    return out;
}

}  // namespace

Result<NoiseHandshakeState> build_noise_state(const Key32& psk, NoiseRole side) {
    return NoiseHandshakeState(side, psk, as_bytes(secure_labels::noise_prologue));
}

Result<InitiatorStart> start_secure_initiator(const Key32& psk) {
    auto state = build_noise_state(psk, NoiseRole::Initiator);
    if (!state) return fail(state.error());
    auto first = state->write_message({});
    if (!first) return fail(first.error());
    if (first->size() != noise_first_size) return refusal();
    return InitiatorStart{SecureInitiator(std::move(*state)), tagged(noise_first_tag, *first)};
}

Result<ResponderAnswer> answer_secure_responder(const Key32& psk, ByteView first_message) {
    if (first_message.size() != noise_first_size) return refusal();
    auto state = build_noise_state(psk, NoiseRole::Responder);
    if (!state) return fail(state.error());
    auto payload = state->read_message(first_message);
    if (!payload || !payload->empty()) return refusal();

    detail::ensure_sodium();
    const Key32 secret = Key32::random();
    auto second = state->write_message(secret.span());
    if (!second || second->size() != noise_second_size) return refusal();
    auto keys = derive_session_keys(secret, SessionRole::Host);
    if (!keys) return refusal();
    return ResponderAnswer{std::move(*keys), tagged(noise_second_tag, *second)};
}

Result<SessionKeys> finish_secure_initiator(SecureInitiator&& initiator, ByteView second_message) {
    // Take the state out so it is dropped on every path.
    NoiseHandshakeState state = std::move(initiator.state_);
    if (second_message.size() != noise_second_size) return refusal();
    auto payload = state.read_message(second_message);
    if (!payload || payload->size() != session_secret_size) {
        if (payload) sodium_memzero(payload->data(), payload->size());
        return refusal();
    }
    const Key32 secret(std::span<const std::uint8_t, 32>(payload->data(), 32));
    sodium_memzero(payload->data(), payload->size());
    auto keys = derive_session_keys(secret, SessionRole::Viewer);
    if (!keys) return refusal();
    return std::move(*keys);
}

Result<std::optional<Bytes>> SecureHandshake::start() {
    if (role_ == SessionRole::Host) return std::optional<Bytes>{};
    if (started_) return refusal();
    started_ = true;
    auto begun = start_secure_initiator(psk_);
    if (!begun) return fail(begun.error());
    initiator_.emplace(std::move(begun->initiator));
    return std::optional<Bytes>(std::move(begun->first_message));
}

Result<SecureHandshake::Step> SecureHandshake::receive(ByteView tagged_message) {
    ByteReader in(tagged_message);
    if (role_ == SessionRole::Host) {
        if (!in.skip_prefix(as_bytes(noise_first_tag))) return refusal();
        auto answer = answer_secure_responder(psk_, in.rest());
        if (!answer) return fail(answer.error());
        return Step{std::move(answer->second_message), std::move(answer->keys)};
    }
    if (!initiator_) return refusal();
    SecureInitiator initiator = std::move(*initiator_);
    initiator_.reset();
    if (!in.skip_prefix(as_bytes(noise_second_tag))) return refusal();
    auto keys = finish_secure_initiator(std::move(initiator), in.rest());
    if (!keys) return fail(keys.error());
    return Step{std::nullopt, std::move(*keys)};
}

}  // namespace qm
