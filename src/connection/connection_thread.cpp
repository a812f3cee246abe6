#include "connection/connection_thread.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/this_coro.hpp>

#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace qm {
namespace {

asio::awaitable<void> wait_for_stop(Notify stop_signal) {
    co_await stop_signal.async_wait();
}

}  // namespace

std::optional<ConnectionHandle> start_connection_thread(const ConnectionConfig& config,
                                                        ConnectServer connect) {
    auto queue = make_event_queue<SessionEvent>(kSessionEventCapacity);
    auto [command_tx, command_rx] = make_unbounded_channel<SessionCommand>();
    auto shared = std::make_shared<SessionShared>(config.allow_control);
    try {
        std::thread thread(network_thread, config, queue.sender, std::move(command_rx), shared,
                           std::move(connect));
        thread.detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return ConnectionHandle{std::move(queue.receiver), std::move(command_tx), std::move(shared)};
}

void network_thread(ConnectionConfig config, EventSender<SessionEvent> events,
                    Receiver<SessionCommand> commands, std::shared_ptr<SessionShared> shared,
                    ConnectServer connect) {
    auto runtime = Runtime::create();
    if (!runtime) {
        events.offer(SessionEvent{SessionEvent::Failed{std::string("Не удалось запустить сеть: ") +
                                                       runtime.error().text}});
        return;
    }
    // The main task ends only by returning; an exception in it would be a fault of connect,
    // which network_main already contains.
    (void)(*runtime)->block_on(network_main(std::move(config), events, std::move(commands),
                                            std::move(shared), std::move(connect)));
    // Tasks that still hold a connection go with the runtime, each connection closed as its
    // last handle drops. Only then is the event queue let go: its closing tells the window
    // that nothing of this connection is left on the network.
    runtime->reset();
    events = EventSender<SessionEvent>();
}

asio::awaitable<void> network_main(ConnectionConfig config, EventSender<SessionEvent> events,
                                   Receiver<SessionCommand> commands,
                                   std::shared_ptr<SessionShared> shared, ConnectServer connect) {
    // The flag catches a stop requested before the signal was waited on, the stored permit
    // one requested after; either way no server is contacted.
    if (shared->stop.load() || shared->stop_signal.try_acquire() || !connect) co_return;

    auto ex = co_await asio::this_coro::executor;
    Notify wake;
    auto stop_wait = spawn(ex, wait_for_stop(shared->stop_signal), wake);
    auto session = spawn(ex, connect(events, config, commands, shared), wake);
    for (;;) {
        if (stop_wait.ready()) {
            // Cancelled where it waits; its teardown runs before this returns.
            session.abort();
            (void)co_await session.async_wait();
            co_return;
        }
        if (session.ready()) {
            stop_wait.abort();
            (void)co_await stop_wait.async_wait();
            co_return;
        }
        co_await wake.async_wait();
    }
}

}  // namespace qm
