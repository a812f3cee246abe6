#pragma once
// The recorder mailbox: the newest frame that a local recording reads once per frame period.
// The viewer's frame slot replaces the frame with each published one; the recorder takes a
// reference and treats a different frame object as a new frame, the same object as a repeat.

#include <memory>
#include <mutex>
#include <utility>

#include "screen/published_frame.h"

namespace qm {

// What the recorder reads of a frame: its picture (the publisher's bookkeeping is ignored).
using RecordingFrame = PublishedFrame;

class RecordingFrameSlot {
public:
    RecordingFrameSlot() = default;
    explicit RecordingFrameSlot(std::shared_ptr<const RecordingFrame> first)
        : frame_(std::move(first)) {}

    // Replaces the frame; the previous reference is released after the lock.
    void replace(std::shared_ptr<const RecordingFrame> frame) {
        std::lock_guard lock(mutex_);
        frame_.swap(frame);
    }

    // The newest frame (none before the first).
    std::shared_ptr<const RecordingFrame> latest() const {
        std::lock_guard lock(mutex_);
        return frame_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const RecordingFrame> frame_;
};

}  // namespace qm
