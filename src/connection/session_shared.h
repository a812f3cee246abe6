#pragma once
// The state one connection shares with the window, the tasks of its sessions and their
// blocking jobs: read by the window every frame or written by it at any time. Every member is
// synchronised on its own; there is no lock around the whole record. It outlives each session
// of the connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "connection/remote_frame_slot.h"
#include "connection/shared_status.h"
#include "file_clipboard/clipboard.h"
#include "file_transfer/partial_file_receiver.h"
#include "file_transport/outgoing_file_queue.h"
#include "runtime/guarded.h"
#include "runtime/notify.h"

namespace qm {

// The host's cursor shape as the viewer last accepted it, with the sequence that set it.
struct CursorState {
    std::uint64_t sequence = 0;
    std::uint8_t shape = 0;
};

// The newest pointer position over the remote picture, normalised to 0..1 on each axis.
struct PointerPosition {
    float x = 0;
    float y = 0;
};

// A drop destination that the host has answered.
struct DropReceipt {
    DropTicket ticket{};
    std::filesystem::path folder;
    bool flag = false;
    // The files are handed to the window at this point once received (folder is then staging).
    std::optional<DropPoint> hand_over;
};

inline constexpr std::size_t kDropReceiptLimit = 16;

struct SessionShared {
    explicit SessionShared(bool allow_control_initial) : allow_control(allow_control_initial) {}
    SessionShared(const SessionShared&) = delete;
    SessionShared& operator=(const SessionShared&) = delete;

    const std::shared_ptr<RemoteFrameSlot> frame_slot = std::make_shared<RemoteFrameSlot>();
    const std::shared_ptr<OutgoingFileQueue> outgoing_files = std::make_shared<OutgoingFileQueue>();
    Guarded<CursorState> remote_cursor;
    Notify stop_signal;  // raised once by the stop protocol
    Guarded<std::optional<PointerPosition>> pending_pointer;
    Notify pointer_signal;  // raised after every pending_pointer write
    SharedStatus outgoing_status;
    SharedStatus incoming_status;
    Guarded<std::deque<DropReceipt>> drop_receipts;  // at most kDropReceiptLimit, oldest first
    std::atomic<bool> cursor_wanted{false};
    std::atomic<bool> stop{false};  // set before stop_signal is raised
    std::atomic<bool> allow_control;
    std::atomic<bool> sync_enabled{false};
    std::atomic<bool> incoming_pending{false};
    // What the receiver of an unfinished incoming transfer knew when its session ended, so the
    // next session's receiver resumes without hashing the bytes already stored again.
    Guarded<std::optional<ReceiverResumeState>> receiver_resume;
};

}  // namespace qm
