// Publishing frames on one thread while the window takes them, the recorder reads its mailbox
// and the window swaps sinks and the repaint handle on others. Built for the ThreadSanitizer
// build only, where a data race fails the test.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "connection/remote_frame_slot.h"

namespace qm {
namespace {

TEST(RemoteFrameSlotThreads, PublishAgainstTakeLatest) {
    constexpr std::uint64_t kFrames = 20000;
    RemoteFrameSlot slot;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> repaints{0};
    slot.set_repaint([&] { repaints.fetch_add(1, std::memory_order_relaxed); });

    std::thread decoder([&] {
        for (std::uint64_t i = 0; i < kFrames; ++i) {
            const std::uint64_t side = (i % 64 == 0) ? 32 : 16;  // now and then a size change
            std::optional<ScreenRect> box;
            if (i % 3 != 0) box = ScreenRect{i % side, 0, 1, 1};
            slot.publish(
                RemoteFrame{ScreenImage{side, side, Bytes(side * side * 3, std::uint8_t(i))}, box});
        }
        done = true;
    });

    auto mailbox = std::make_shared<RecordingFrameSlot>();
    std::thread recorder([&] {
        std::shared_ptr<const PublishedFrame> last;
        while (!done) {
            auto f = mailbox->latest();
            if (f && f != last) {
                // Reading the picture while the publisher goes on must be safe.
                EXPECT_EQ(f->image.pixels.size(), f->width() * f->height() * 3);
                last = std::move(f);
            }
        }
    });

    std::thread sinks([&] {
        while (!done) {
            slot.set_sink(RecordingSink{mailbox, std::make_shared<std::atomic<bool>>(false)});
            std::this_thread::yield();
            slot.detach_sink();
        }
    });

    // The window: takes the newest frame whenever it draws, and checks what it relies on.
    std::uint64_t last_sequence = 0;
    std::uint64_t taken = 0;
    while (!done || taken == 0) {
        auto f = slot.take_latest();
        if (!f) continue;
        ++taken;
        EXPECT_GT(f->sequence, last_sequence);
        EXPECT_LT(f->base, f->sequence);
        EXPECT_EQ(f->token, slot.token());
        if (f->changed) {
            EXPECT_LE(f->changed->x + f->changed->width, f->width());
            EXPECT_LE(f->changed->y + f->changed->height, f->height());
        }
        last_sequence = f->sequence;
    }
    decoder.join();
    recorder.join();
    sinks.join();
    EXPECT_EQ(slot.publish_count(), kFrames);
    EXPECT_EQ(repaints.load(), kFrames);
    EXPECT_GT(taken, 0u);
}

}  // namespace
}  // namespace qm
