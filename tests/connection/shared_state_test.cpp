// The records a connection shares with the window: the frame slot's merge of changed boxes,
// its sink and repaint request, and the transfer status with its 5 s visibility.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "connection/remote_frame_slot.h"
#include "connection/shared_status.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

RemoteFrame frame(std::uint64_t w, std::uint64_t h, std::optional<ScreenRect> box) {
    return RemoteFrame{ScreenImage{w, h, Bytes(w * h * 3, 0)}, box};
}

struct Publish {
    std::uint64_t w;
    std::uint64_t h;
    std::optional<ScreenRect> box;
    bool take_before = false;  // the window takes the held frame first
};

struct MergeCase {
    const char* name;
    std::vector<Publish> publishes;
    std::optional<ScreenRect> changed;  // of the frame held at the end
    std::uint64_t base;
    std::uint64_t sequence;
};

TEST(RemoteFrameSlot, MergeTable) {
    const ScreenRect a{0, 0, 10, 10};
    const ScreenRect b{100, 100, 10, 10};
    const std::vector<MergeCase> cases = {
        {"first frame", {{200, 200, a}}, a, 0, 1},
        {"never merged into the first frame (base 0)", {{200, 200, a}, {200, 200, b}}, b, 1, 2},
        {"small boxes unite",
         {{200, 200, std::nullopt}, {200, 200, a, true}, {200, 200, b}},
         ScreenRect{0, 0, 110, 110},
         1,
         3},
        {"union of half the picture or more becomes the whole",
         {{200, 200, std::nullopt},
          {200, 200, ScreenRect{0, 0, 150, 150}, true},
          {200, 200, ScreenRect{50, 50, 150, 150}}},
         ScreenRect{0, 0, 200, 200},
         1,
         3},
        {"picture size differs",
         {{200, 200, std::nullopt}, {200, 200, a, true}, {100, 100, ScreenRect{5, 5, 5, 5}}},
         ScreenRect{5, 5, 5, 5},
         2,
         3},
        {"no box over a held frame",
         {{200, 200, std::nullopt}, {200, 200, a, true}, {200, 200, std::nullopt}},
         std::nullopt,
         2,
         3},
        {"held frame without a box",
         {{200, 200, std::nullopt}, {200, 200, std::nullopt, true}, {200, 200, b}},
         b,
         2,
         3},
        {"three united, base kept",
         {{200, 200, std::nullopt},
          {200, 200, a, true},
          {200, 200, b},
          {200, 200, ScreenRect{20, 150, 5, 5}}},
         ScreenRect{0, 0, 110, 155},
         1,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFrameSlot slot;
        for (const auto& p : c.publishes) {
            if (p.take_before) {
                EXPECT_NE(slot.take_latest(), nullptr);
            }
            slot.publish(frame(p.w, p.h, p.box));
        }
        auto held = slot.take_latest();
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->changed, c.changed);
        EXPECT_EQ(held->base, c.base);
        EXPECT_EQ(held->sequence, c.sequence);
        EXPECT_EQ(held->token, slot.token());
        EXPECT_EQ(slot.publish_count(), c.publishes.size());
        EXPECT_EQ(slot.take_latest(), nullptr);
    }
}

TEST(RemoteFrameSlot, FeedsTheSinkAndAsksForRepaint) {
    RemoteFrameSlot slot;
    int repaints = 0;
    slot.set_repaint([&] { ++repaints; });
    slot.detach_sink();  // nothing to detach: nothing happens

    auto mailbox = std::make_shared<RecordingFrameSlot>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    slot.set_sink(RecordingSink{mailbox, stop});
    slot.publish(frame(4, 2, std::nullopt));
    auto recorded = mailbox->latest();
    auto shown = slot.take_latest();
    EXPECT_EQ(recorded, shown) << "the recorder and the window share one frame";
    EXPECT_EQ(repaints, 1);

    slot.detach_sink();
    EXPECT_TRUE(stop->load());
    slot.publish(frame(4, 2, std::nullopt));
    EXPECT_EQ(mailbox->latest(), recorded);
    EXPECT_EQ(repaints, 2);

    // Frames of another slot carry another token.
    RemoteFrameSlot other;
    other.publish(frame(4, 2, std::nullopt));
    EXPECT_NE(other.take_latest()->token, slot.take_latest()->token);
}

class FakeClock {
public:
    SharedStatus::Clock::time_point now() const { return now_; }
    void advance(std::chrono::milliseconds d) { now_ += d; }
    SharedStatus::Now source() {
        return [this] { return now(); };
    }

private:
    SharedStatus::Clock::time_point now_{std::chrono::hours(1)};
};

TEST(SharedStatus, ProgressFinishAndFiveSecondVisibility) {
    FakeClock clock;
    SharedStatus status(clock.source());
    EXPECT_EQ(status.snapshot(), std::nullopt);
    status.set_progress(5);
    status.finish("Сохранён");
    EXPECT_EQ(status.snapshot(), std::nullopt) << "no record: nothing happens";

    status.begin("r-1", "a.txt", 100);
    EXPECT_TRUE(status.is_current("r-1"));
    EXPECT_FALSE(status.is_current("r-2"));
    status.set_progress(40);
    EXPECT_EQ(status.snapshot()->done, 40u);
    status.set_progress(1000);
    EXPECT_EQ(status.snapshot()->done, 100u) << "never above the total";

    status.finish("Сохранён");
    const auto finished_at = clock.now();
    clock.advance(1s);
    status.finish("Отменено");  // the first finish wins
    status.set_progress(10);    // a finished record does not move
    auto snap = status.snapshot();
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->finish_text, "Сохранён");
    EXPECT_EQ(snap->finished_at, finished_at);
    EXPECT_EQ(snap->done, 100u);
    EXPECT_FALSE(status.is_current("r-1"));

    clock.advance(3900ms);  // 4.9 s after the finish
    EXPECT_TRUE(status.snapshot().has_value());
    clock.advance(100ms);  // 5.0 s
    EXPECT_EQ(status.snapshot(), std::nullopt);

    status.begin("r-2", "b.txt", 7);
    snap = status.snapshot();
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(*snap, (TransferStatus{"r-2", "b.txt", std::nullopt, std::nullopt, 0, 7}));
}

}  // namespace
}  // namespace qm
