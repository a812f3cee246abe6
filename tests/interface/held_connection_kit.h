// A connection handle for fixtures of the application object: the fixture keeps the other ends
// open, so that nothing looks closed.
#pragma once

#include <memory>
#include <utility>

#include "main/client_app.h"

namespace qm::fixture_kit {

struct HeldConnection {
    Receiver<SessionCommand> commands;
    Sender<SessionEvent> events;

    ConnectionHandle make() {
        auto [command_tx, command_rx] = make_unbounded_channel<SessionCommand>();
        auto [event_tx, event_rx] = make_channel<SessionEvent>(8);
        commands = std::move(command_rx);
        events = std::move(event_tx);
        return ConnectionHandle{std::move(event_rx), std::move(command_tx),
                                std::make_shared<SessionShared>(false)};
    }
};

}  // namespace qm::fixture_kit
