#include "connection/session_io.h"

#include <utility>

#include "connection/control_frames.h"
#include "connection/session_loop.h"

namespace qm {

void offer_event(SessionContext& s, SessionEvent::Value v) {
    s.events.offer(SessionEvent{std::move(v)});
}

asio::awaitable<void> send_event_wait(SessionContext& s, SessionEvent event) {
    co_await s.events.send_wait(std::move(event));
}

asio::awaitable<Result<void>> send_sealed(SessionContext& s, ByteView message) {
    co_return co_await send_sealed_control(s.control, *s.secure, message);
}

asio::awaitable<Result<void>> send_bare(SessionContext& s, std::string_view tag) {
    const Bytes m = control_message(tag);
    co_return co_await send_sealed(s, m);
}

asio::awaitable<Result<void>> send_with_byte(SessionContext& s, std::string_view tag,
                                             std::uint8_t b) {
    const std::uint8_t one[1] = {b};
    const Bytes m = control_message(tag, {ByteView(one, 1)});
    co_return co_await send_sealed(s, m);
}

bool command_waiting(const SessionContext& s) { return s.commands.size() != 0; }

}  // namespace qm
