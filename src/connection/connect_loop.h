#pragma once
// The body of every connection once its thread runs: walks the server endpoints with one
// session attempt each until a session ends normally, a refusal settles the matter, the user
// stops it, or every endpoint failed; repeats a host's attempt once when its number is still
// registered; and keeps walking the list while file transfers wait to be resumed.

#include <chrono>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "connection/connection_config.h"
#include "connection/connection_thread.h"
#include "connection/session_command.h"
#include "connection/session_event.h"
#include "connection/session_shared.h"
#include "runtime/channel.h"
#include "runtime/event_queue.h"

namespace qm {

// The pauses of the walk; tests shorten them.
struct ConnectLimits {
    // Before the one repeat of an attempt whose number was still registered.
    std::chrono::milliseconds in_use_retry{450};
    // Between two passes over the list while transfers are unfinished.
    std::chrono::milliseconds pass_pause{2000};
    // Passes stop once this long went by without transfer progress.
    std::chrono::milliseconds resume_window{180'000};
};

inline constexpr std::string_view kRelayCertificateText = "Укажите сертификат relay: ";
inline constexpr std::string_view kAttemptText = "Соединение: ";
inline constexpr std::string_view kResumingText = "Связь прервалась · восстанавливаем передачу";
inline constexpr std::string_view kCancelledText = "Отменено";
inline constexpr std::string_view kServerUnreachableText =
    "Сервер недоступен через UDP и резервный TLS. ";

// The connection's ConnectServer with the standard limits. When it is cancelled (the stop
// signal won) it unwinds where it waits, the running session is torn down, and no further
// event is sent. File-send commands that arrive while it pauses between attempts are queued
// in the shared outgoing file queue for the next session; other commands of a pause are
// dropped.
asio::awaitable<void> connect_server(EventSender<SessionEvent>& events,
                                     const ConnectionConfig& config,
                                     Receiver<SessionCommand>& commands,
                                     std::shared_ptr<SessionShared> shared);

// The same with other limits.
asio::awaitable<void> connect_server_limited(ConnectLimits limits,
                                             EventSender<SessionEvent>& events,
                                             const ConnectionConfig& config,
                                             Receiver<SessionCommand>& commands,
                                             std::shared_ptr<SessionShared> shared);
ConnectServer connect_server_with(ConnectLimits limits);

}  // namespace qm
