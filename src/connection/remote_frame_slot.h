#pragma once
// The viewer's newest decoded picture, handed from the frame receiver to the window (and to a
// local recording) by reference, never by copy. At most one undrawn frame is kept: a slow
// window never makes the decoder wait. Frames published while the window did not take one are
// merged so that their changed boxes stay usable for a partial texture upload.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "recording/recording_frame_slot.h"
#include "screen/published_frame.h"
#include "screen/screen_image.h"

namespace qm {

// Asks the window to repaint; installed by the window. Called with the slot's repaint mutex
// held, so it must only post a request.
using FrameRepaint = std::function<void()>;

// Where a local recording takes its frames: the recorder mailbox and the recorder's stop flag.
struct RecordingSink {
    std::shared_ptr<RecordingFrameSlot> mailbox;
    std::shared_ptr<std::atomic<bool>> stop;
};

class RemoteFrameSlot {
public:
    RemoteFrameSlot() : token_(std::make_shared<const FrameToken>()) {}
    RemoteFrameSlot(const RemoteFrameSlot&) = delete;
    RemoteFrameSlot& operator=(const RemoteFrameSlot&) = delete;

    // Stores frame as the newest one (merging with an untaken one, see the .cpp), feeds the
    // recording sink and requests a repaint. Any thread.
    void publish(RemoteFrame frame);

    // Removes and returns the newest frame, or nothing; the slot is empty afterwards.
    std::shared_ptr<const PublishedFrame> take_latest();

    // Replaces the recording sink (none: no sink); the previous one is released.
    void set_sink(std::optional<RecordingSink> sink);

    // Removes the sink; when one was present its stop flag is set before it is released.
    void detach_sink();

    void set_repaint(std::optional<FrameRepaint> repaint);

    // Asks the window to repaint without a new frame (the remote cursor changed). Any thread.
    void request_repaint();

    // Publishes so far (the viewer's count of frames shown).
    std::uint64_t publish_count() const { return publish_count_.load(); }

    const std::shared_ptr<const FrameToken>& token() const { return token_; }

private:
    const std::shared_ptr<const FrameToken> token_;
    std::atomic<std::uint64_t> publish_count_{0};
    std::mutex latest_mutex_;
    std::shared_ptr<const PublishedFrame> latest_;
    std::mutex repaint_mutex_;
    std::optional<FrameRepaint> repaint_;
    std::mutex sink_mutex_;
    std::optional<RecordingSink> sink_;
};

}  // namespace qm
