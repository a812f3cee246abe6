#include "connection/remote_frame_slot.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qm {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

void RemoteFrameSlot::publish(RemoteFrame frame) {
    const std::uint64_t w = frame.image.width;
    const std::uint64_t h = frame.image.height;
    std::shared_ptr<const PublishedFrame> previous;  // released after every lock
    std::shared_ptr<const PublishedFrame> published;
    {
        std::lock_guard lock(latest_mutex_);
        const std::uint64_t old = publish_count_.fetch_add(1);
        previous = std::move(latest_);
        const PublishedFrame* held = previous.get();

        // A frame the window has not taken yet: the new frame's changed box must also cover
        // what changed in that one, relative to the frame the window last drew.
        const bool merge = held != nullptr && held->sequence == old && held->base != 0 &&
                           held->width() == w && held->height() == h && held->changed;
        std::optional<ScreenRect> changed = frame.changed;
        std::uint64_t base = old;
        if (merge && frame.changed) {
            const ScreenRect& l = *held->changed;
            const ScreenRect& r = *frame.changed;
            const std::uint64_t x0 = std::min(l.x, r.x);
            const std::uint64_t y0 = std::min(l.y, r.y);
            const std::uint64_t x1 =
                std::max(saturating_add(l.x, l.width), saturating_add(r.x, r.width));
            const std::uint64_t y1 =
                std::max(saturating_add(l.y, l.height), saturating_add(r.y, r.height));
            // Half the picture or more: one full upload is cheaper than the box.
            if (saturating_mul(x1 - x0, y1 - y0) < saturating_mul(w, h) / 2) {
                changed = ScreenRect{x0, y0, x1 - x0, y1 - y0};
            } else {
                changed = ScreenRect{0, 0, w, h};
            }
            base = held->base;
        } else if (merge) {
            changed.reset();
        }

        auto built = std::make_shared<PublishedFrame>();
        built->changed = changed;
        built->image = std::move(frame.image);
        built->sequence = old + 1;
        built->base = base;
        built->token = token_;
        published = std::move(built);
        latest_ = published;
    }
    {
        // The sink's mutex, then the mailbox's own: always in that order.
        std::lock_guard lock(sink_mutex_);
        if (sink_ && sink_->mailbox) sink_->mailbox->replace(published);
    }
    {
        std::lock_guard lock(repaint_mutex_);
        if (repaint_ && *repaint_) (*repaint_)();
    }
}

std::shared_ptr<const PublishedFrame> RemoteFrameSlot::take_latest() {
    std::lock_guard lock(latest_mutex_);
    return std::exchange(latest_, nullptr);
}

void RemoteFrameSlot::set_sink(std::optional<RecordingSink> sink) {
    std::lock_guard lock(sink_mutex_);
    sink_.swap(sink);
}

void RemoteFrameSlot::detach_sink() {
    std::optional<RecordingSink> removed;
    {
        std::lock_guard lock(sink_mutex_);
        removed.swap(sink_);
    }
    if (removed && removed->stop) removed->stop->store(true);
}

void RemoteFrameSlot::request_repaint() {
    std::lock_guard lock(repaint_mutex_);
    if (repaint_ && *repaint_) (*repaint_)();
}

void RemoteFrameSlot::set_repaint(std::optional<FrameRepaint> repaint) {
    std::lock_guard lock(repaint_mutex_);
    repaint_.swap(repaint);
}

}  // namespace qm
