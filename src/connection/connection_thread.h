#pragma once
// Every connection, host side or viewer side, runs on a detached thread of its own with its
// own single-threaded runtime, and meets the window only through its ConnectionHandle.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "connection/connection_config.h"
#include "connection/connection_handle.h"
#include "connection/session_command.h"
#include "connection/session_event.h"
#include "connection/session_shared.h"
#include "runtime/channel.h"
#include "runtime/event_queue.h"

namespace qm {

inline constexpr std::size_t kSessionEventCapacity = 8;

// The body of a connection: runs it (endpoints, sessions, reconnection) and completes when it
// is over for good. Its arguments live until it completes. When the stop signal wins it is
// cancelled at whatever it waits on and must then release everything it holds.
using ConnectServer = std::function<asio::awaitable<void>(
    EventSender<SessionEvent>& events, const ConnectionConfig& config,
    Receiver<SessionCommand>& commands, std::shared_ptr<SessionShared> shared)>;

// Creates the event queue (8 events), the command channel (unbounded) and the shared record,
// and starts the connection thread with a copy of config. Never blocks on the network.
// Nothing when the system cannot make a thread; the caller shows that in its status.
std::optional<ConnectionHandle> start_connection_thread(const ConnectionConfig& config,
                                                        ConnectServer connect);

// The body of the connection thread: builds the runtime (offering Failed "Не удалось запустить
// сеть: " + the reason when it cannot), runs network_main to its end, then drops the runtime.
void network_thread(ConnectionConfig config, EventSender<SessionEvent> events,
                    Receiver<SessionCommand> commands, std::shared_ptr<SessionShared> shared,
                    ConnectServer connect);

// The main task: returns at once, contacting nobody, when a stop was requested already (the
// flag, or the stored permit of the stop signal); otherwise runs connect raced against the stop
// signal, the stop signal tested first, and returns once the loser has unwound.
asio::awaitable<void> network_main(ConnectionConfig config, EventSender<SessionEvent> events,
                                   Receiver<SessionCommand> commands,
                                   std::shared_ptr<SessionShared> shared, ConnectServer connect);

}  // namespace qm
