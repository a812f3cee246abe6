#pragma once
// What the window keeps of one running connection: the receiving end of its event queue, the
// sending end of its command channel and its shared record. The thread itself is not kept.
// Dropping the handle does not stop the connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "connection/remote_frame_slot.h"
#include "connection/session_command.h"
#include "connection/session_event.h"
#include "connection/session_shared.h"
#include "runtime/channel.h"

namespace qm {

struct ConnectionHandle {
    Receiver<SessionEvent> events;    // drained by the window once per frame, without waiting
    Sender<SessionCommand> commands;  // unbounded; a send after the end gives the command back
    std::shared_ptr<SessionShared> shared;

    // The stop protocol, in this order: set the stop flag, raise the stop signal once, send
    // Close (dropped when the channel is closed), drop the handle. Never blocks.
    void close() &&;

    // Replaces the local recording's sink (none: recording stopped; the previous sink is
    // released), then sends SetRecordingFps with fps (0: not recording).
    void set_recording(std::optional<RecordingSink> sink, std::uint8_t fps) const;

    // Discards a pointer move still pending, so that no older move reaches the other PC after
    // this button event, then sends the button as Input.
    void send_pointer(float x, float y, std::uint8_t button, bool down) const;
};

// Runs the stop protocol on every handle, then waits, at most until `until`, for each
// connection thread to let go of its event queue, which it does only once its runtime is gone
// and with it every connection it held, each closed with a close the server and the peer see
// at once. On exit: a process that ended first would leave both to notice only by their idle
// timeouts.
void close_and_wait(std::vector<ConnectionHandle> handles, std::chrono::steady_clock::time_point until);

}  // namespace qm
