#include "screen/cursor_message.h"

#include <algorithm>

namespace qm {

CursorMessage build_cursor_message(std::uint64_t sequence, std::uint8_t shape) {
    CursorMessage m{};
    std::copy(kCursorTag.begin(), kCursorTag.end(), m.begin());
    store_u64_be(m.data() + kCursorTag.size(), sequence);
    m[kCursorMessageSize - 1] = shape;
    return m;
}

std::optional<CursorUpdate> parse_cursor_message(ByteView message) {
    if (message.size() != kCursorMessageSize) return std::nullopt;
    if (!std::equal(kCursorTag.begin(), kCursorTag.end(), message.begin())) return std::nullopt;
    const std::uint8_t shape = message[kCursorMessageSize - 1];
    if (shape > kLastCursorShape) return std::nullopt;
    return CursorUpdate{load_u64_be(message.data() + kCursorTag.size()), shape};
}

std::optional<CursorMessage> CursorSender::poll(std::uint8_t shape, Clock::time_point now) {
    if (shape > kLastCursorShape) return std::nullopt;
    if (shape == last_shape_ && now - last_sent_at_ < kRepeat) return std::nullopt;
    return build_cursor_message(++sequence_, shape);
}

void CursorSender::delivered(std::uint8_t shape, Clock::time_point now) {
    last_shape_ = shape;
    last_sent_at_ = now;
}

}  // namespace qm
