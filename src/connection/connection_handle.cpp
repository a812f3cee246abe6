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
