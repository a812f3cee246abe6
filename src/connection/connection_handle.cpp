#include "connection/connection_handle.h"

#include <utility>

namespace qm {

void ConnectionHandle::close() && {
    if (shared) {
        shared->stop.store(true);
        shared->stop_signal.notify_one();
    }
    (void)commands.try_send(SessionCommand{SessionCommand::Close{}});
    events = Receiver<SessionEvent>();
    commands = Sender<SessionCommand>();
    shared.reset();
}

void close_and_wait(std::vector<ConnectionHandle> handles, std::chrono::steady_clock::time_point until) {
    for (ConnectionHandle& h : handles) {
        if (h.shared) {
            h.shared->stop.store(true);
            h.shared->stop_signal.notify_one();
        }
        (void)h.commands.try_send(SessionCommand{SessionCommand::Close{}});
        h.commands = Sender<SessionCommand>();
    }
    for (ConnectionHandle& h : handles) {
        // Events still coming are read and dropped: a full queue must not hold the thread.
        for (;;) {
            auto e = h.events.receive_blocking_until(until);
            if (!e) break;  // closed, or out of time
        }
        h.events = Receiver<SessionEvent>();
        h.shared.reset();
    }
}

void ConnectionHandle::set_recording(std::optional<RecordingSink> sink, std::uint8_t fps) const {
    if (shared) shared->frame_slot->set_sink(std::move(sink));
    (void)commands.try_send(SessionCommand{SessionCommand::SetRecordingFps{fps}});
}

void ConnectionHandle::send_pointer(float x, float y, std::uint8_t button, bool down) const {
    if (shared) shared->pending_pointer.set(std::nullopt);
    (void)commands.try_send(
        SessionCommand{SessionCommand::Input{RemoteInput{ButtonInput{x, y, button, down}}}});
}

}  // namespace qm
