// The window's operations on a connection handle: closing (also after the session ended), a
// button that discards an older pending pointer move, and the recording sink swap.
#include <gtest/gtest.h>

#include <memory>

#include "connection/connection_handle.h"

namespace qm {
namespace {

struct HandleFixture {
    HandleFixture() {
        auto [etx, erx] = make_channel<SessionEvent>(8);
        auto [ctx, crx] = make_unbounded_channel<SessionCommand>();
        events = std::move(etx);
        commands = std::move(crx);
        shared = std::make_shared<SessionShared>(false);
        handle = ConnectionHandle{std::move(erx), std::move(ctx), shared};
    }
    Sender<SessionEvent> events;
    Receiver<SessionCommand> commands;
    std::shared_ptr<SessionShared> shared;
    ConnectionHandle handle;
};

TEST(ConnectionHandle, CloseRunsTheStopProtocolAlsoAfterTheEnd) {
    for (bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "session already ended" : "session running");
        HandleFixture f;
        if (ended) f.commands = Receiver<SessionCommand>();  // the session's end closes its channel
        std::move(f.handle).close();
        EXPECT_TRUE(f.shared->stop.load());
        EXPECT_TRUE(f.shared->stop_signal.try_acquire());
        EXPECT_FALSE(f.handle.shared);
        EXPECT_FALSE(f.handle.commands);
        if (!ended) {
            auto got = f.commands.try_receive();
            ASSERT_TRUE(got);
            EXPECT_TRUE(got->is<SessionCommand::Close>());
        }
    }
}

TEST(ConnectionHandle, ButtonDiscardsThePendingMove) {
    HandleFixture f;
    f.shared->pending_pointer.set(PointerPosition{0.25f, 0.5f});
    f.handle.send_pointer(0.75f, 0.125f, 1, true);
    EXPECT_FALSE(f.shared->pending_pointer.get());
    auto got = f.commands.try_receive();
    ASSERT_TRUE(got);
    const auto* input = got->get_if<SessionCommand::Input>();
    ASSERT_TRUE(input);
    EXPECT_EQ(std::get<ButtonInput>(input->input), (ButtonInput{0.75f, 0.125f, 1, true}));
    EXPECT_FALSE(f.commands.try_receive());

    // After the end the button is dropped without a word.
    f.commands = Receiver<SessionCommand>();
    f.handle.send_pointer(0, 0, 0, false);
}

TEST(ConnectionHandle, StoppingARecordingReleasesTheSinkAtOnce) {
    HandleFixture f;
    auto mailbox = std::make_shared<RecordingFrameSlot>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    f.handle.set_recording(RecordingSink{mailbox, stop}, 60);
    EXPECT_GT(mailbox.use_count(), 1);
    f.handle.set_recording(std::nullopt, 0);
    EXPECT_EQ(mailbox.use_count(), 1);
    EXPECT_EQ(stop.use_count(), 1);
    std::vector<int> sent;
    while (auto got = f.commands.try_receive()) sent.push_back(got->get_if<SessionCommand::SetRecordingFps>()->fps);
    EXPECT_EQ(sent, (std::vector<int>{60, 0}));
}

}  // namespace
}  // namespace qm
