#include "main/default_connect.h"

#include <string>
#include <utility>

#include "connection/session_loop.h"
#include "relay_network/server_endpoints.h"

namespace qm {

ConnectServer default_connect_server() {
    return [](EventSender<SessionEvent>& events, const ConnectionConfig& config,
              Receiver<SessionCommand>& commands,
              std::shared_ptr<SessionShared> shared) -> asio::awaitable<void> {
        auto roots = private_ca_roots(config.servers.relay_certificate);
        if (!roots) {
            SessionEvent failed{SessionEvent::Failed{roots.error().text}};
            events.offer(std::move(failed));
            co_return;
        }
        for (const ServerEndpoint& ep : server_endpoints(config.servers)) {
            SessionResult r =
                co_await run_session_loop(ep.endpoint, ep.label, *roots, config, events, commands, shared);
            if (r) co_return;
            SessionEvent failed{SessionEvent::Failed{ep.label + ": " + r.error().error.text}};
            events.offer(std::move(failed));
        }
    };
}

}  // namespace qm
