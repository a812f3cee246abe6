#include "secure_session/secure_session.h"

#include <limits>

namespace qm {

namespace {

std::unexpected<Error> refusal() { return std::unexpected(secure_session_refusal()); }

ChannelState* channel_state(std::optional<SessionKeys>& keys, SecureChannel channel) {
    const auto index = static_cast<std::size_t>(channel);
    if (!keys || index >= secure_channel_count) return nullptr;
    return &keys->channels[index];
}

// Applies the receive rule of channel to number s, updating highest and window on acceptance.
// Ordered and file: strictly increasing, gaps allowed. Audio and video: never 0, and a late number
// up to 63 behind the highest once; bit d of window stands for number highest - d.
bool accept_sequence_number(SecureChannel channel, std::uint64_t s, std::uint64_t& highest,
                            std::uint64_t& window) {
    if (channel == SecureChannel::Audio || channel == SecureChannel::Video) {
        if (s == 0) return false;
        if (s <= highest) {
            const std::uint64_t d = highest - s;
            if (d >= replay_window_size) return false;   // too old to tell from a replay
            const std::uint64_t bit = std::uint64_t{1} << d;
            if (window & bit) return false;              // already seen
            window |= bit;
            return true;
        }
        const std::uint64_t k = s - highest;
        window = k >= replay_window_size ? 1 : (window << k) | 1;
        highest = s;
        return true;
    }
    if (s <= highest) return false;
    highest = s;
    return true;
}

}  // namespace

void SecureSession::install_keys(SessionKeys keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
}

void SecureSession::forget_keys() {
    std::lock_guard lock(mutex_);
    keys_.reset();
}

bool SecureSession::has_keys() const {
    std::lock_guard lock(mutex_);
    return keys_.has_value();
}

Result<Bytes> SecureSession::seal(SecureChannel channel, ByteView message) {
    std::lock_guard lock(mutex_);
    ChannelState* state = channel_state(keys_, channel);
    if (!state || state->send_counter == std::numeric_limits<std::uint64_t>::max())
        return refusal();
    const std::uint64_t s = state->send_counter + 1;
    std::uint8_t number[8];
    store_u64_be(number, s);
    auto envelope = detail::seal_e2e_envelope_parts(state->send_key, number, message);
    if (!envelope) return fail(e2e_io_error(envelope.error()));
    state->send_counter = s;
    return std::move(*envelope);
}

Result<Bytes> SecureSession::open(SecureChannel channel, ByteView sealed) {
    std::lock_guard lock(mutex_);
    ChannelState* state = channel_state(keys_, channel);
    if (!state) return refusal();
    auto plain = open_e2e_envelope(state->receive_key, sealed);
    if (!plain) return fail(e2e_io_error(plain.error()));
    if (plain->size() < 8) return refusal();
    const std::uint64_t s = load_u64_be(plain->data());
    std::uint64_t highest = state->highest_received;
    std::uint64_t window = state->replay_window;
    if (!accept_sequence_number(channel, s, highest, window)) return refusal();
    state->highest_received = highest;
    state->replay_window = window;
    plain->erase(plain->begin(), plain->begin() + 8);
    return std::move(*plain);
}

std::optional<Key32> SecureSession::direct_path_secret() const {
    std::lock_guard lock(mutex_);
    if (!keys_) return std::nullopt;
    return keys_->direct_path_secret;
}

std::optional<Key32> SecureSession::session_secret() const {
    std::lock_guard lock(mutex_);
    if (!keys_) return std::nullopt;
    return keys_->session_secret;
}

}  // namespace qm
