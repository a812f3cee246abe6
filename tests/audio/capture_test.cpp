// The capture thread on a fake loopback: packet kinds and sizes, sequence numbers, refusals,
// the end of a capture and the delivery of its last failure.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_packet.h"
#include "audio/system_audio_capture.h"
#include "audio_test_util.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeLoopback;
using test::FakeRead;
using test::float_format;

// Runs the thread body on its own thread, joined by the fixture.
class CaptureRun {
public:
    explicit CaptureRun(std::unique_ptr<FakeLoopback> fake) : state_(fake->state) {
        auto [tx, rx] = make_channel<AudioCaptureItem>(kAudioCaptureQueue);
        items = std::move(rx);
        thread_ = std::thread(system_audio_capture_thread, stop, std::move(tx), std::move(fake));
    }
    ~CaptureRun() { finish(); }

    void finish() {
        stop->store(true);
        if (thread_.joinable()) thread_.join();
    }

    // The next item within a second; nothing when the channel closed or stayed empty.
    std::optional<AudioCaptureItem> next(std::chrono::milliseconds limit = 1000ms) {
        auto got = items.receive_blocking_until(std::chrono::steady_clock::now() + limit);
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    std::vector<AudioPacket> take_packets(std::size_t count, std::vector<Bytes>& storage) {
        std::vector<AudioPacket> out;
        while (storage.size() < count) {
            auto item = next();
            if (!item || !std::holds_alternative<Bytes>(*item)) break;
            storage.push_back(std::get<Bytes>(std::move(*item)));
        }
        for (const Bytes& b : storage) {
            auto p = parse_audio_packet(b);
            EXPECT_TRUE(p);
            if (p) out.push_back(*p);
        }
        return out;
    }

    AudioStopFlag stop = std::make_shared<std::atomic<bool>>(false);
    Receiver<AudioCaptureItem> items;
    std::shared_ptr<test::FakeLoopbackState> state_;

private:
    std::thread thread_;
};

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

void expect_started(CaptureRun& run) {
    auto first = run.next();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<Bytes>(*first));
    EXPECT_TRUE(std::get<Bytes>(*first).empty());
}

TEST(AudioCaptureThread, FloatStereoAt48kHzGivesOnlyOpusPackets) {
    auto fake = std::make_unique<FakeLoopback>();
    fake->format = float_format(48000, 2);
    // 70 ms in 10 ms device packets: with the started item they fit the channel, however slowly
    // the test reads.
    for (int i = 0; i < 7; ++i) {
        fake->script.push_back({480, false, test::float_sine(480, 2, 48000, 1000, 0.5, 480u * i)});
    }
    const std::uint64_t before = now_us();
    CaptureRun run(std::move(fake));
    expect_started(run);
    std::vector<Bytes> storage;
    auto packets = run.take_packets(7, storage);
    ASSERT_EQ(packets.size(), 7u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_TRUE(packets[i].opus);
        EXPECT_LE(storage[i].size(), 496u);
        // The counter starts at the time in microseconds and advances once per 240-frame slice;
        // an Opus packet carries the value after the slice that completed it.
        if (i > 0) {
            EXPECT_EQ(packets[i].sequence, packets[i - 1].sequence + 2);
        }
    }
    EXPECT_GE(packets[0].sequence, before + 2);
    EXPECT_LE(packets[0].sequence, now_us() + 2);
    run.finish();
    EXPECT_FALSE(run.next(50ms));  // a stop sends nothing more
    EXPECT_EQ(run.state_->open_streams.load(), 0);
}

TEST(AudioCaptureThread, OtherRatesGivePcmSlicesOf240Frames) {
    auto fake = std::make_unique<FakeLoopback>();
    fake->format = float_format(44100, 1);  // mono: both sides equal
    fake->script.push_back({480, false, test::float_sine(480, 1, 44100, 1000, 0.5)});
    fake->script.push_back({100, true, test::float_sine(100, 1, 44100, 1000, 0.5)});
    const std::uint64_t before = now_us();
    CaptureRun run(std::move(fake));
    expect_started(run);
    std::vector<Bytes> storage;
    auto packets = run.take_packets(3, storage);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(storage[0].size(), 980u);
    EXPECT_EQ(storage[1].size(), 980u);
    EXPECT_EQ(storage[2].size(), 20u + 400u);
    EXPECT_GE(packets[0].sequence, before);
    EXPECT_LE(packets[0].sequence, now_us());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_FALSE(packets[i].opus);
        EXPECT_EQ(packets[i].rate, 44100u);
        EXPECT_EQ(packets[i].sequence, packets[0].sequence + i);
        auto samples = test::samples_of(packets[i].payload);
        bool some_sound = false;
        for (std::size_t s = 0; s + 1 < samples.size(); s += 2) {
            EXPECT_EQ(samples[s], samples[s + 1]);
            some_sound |= samples[s] != 0;
        }
        EXPECT_EQ(some_sound, i < 2) << "the third slice was marked silent";
    }
}

TEST(AudioCaptureThread, RefusalsEndTheCaptureWithTheirText) {
    struct Case {
        const char* name;
        SoundMixFormat format;
        std::optional<SoundDeviceError> format_error;
        std::optional<SoundDeviceError> start_error;
        std::optional<FakeRead> read;
        std::optional<SoundDeviceError> read_error;
        bool started;
        std::string text;
    };
    const Case cases[] = {
        {"7999 Hz",
         float_format(7999, 2),
         {},
         {},
         {},
         {},
         false,
         "Формат системного звука не поддерживается"},
        {"9 channels",
         float_format(48000, 9),
         {},
         {},
         {},
         {},
         false,
         "Формат системного звука не поддерживается"},
        {"format query fails",
         float_format(48000, 2),
         SoundDeviceError{-6, "refused"},
         {},
         {},
         {},
         false,
         "Аудиоустройство: 0xFFFFFFFA"},
        {"start fails",
         float_format(48000, 2),
         {},
         SoundDeviceError{-5, "no entity"},
         {},
         {},
         false,
         "Аудиоустройство: 0xFFFFFFFB"},
        {"read fails",
         float_format(44100, 2),
         {},
         {},
         {},
         SoundDeviceError{-15, "killed"},
         true,
         "Аудиоустройство: 0xFFFFFFF1"},
        {"more frames than a second",
         float_format(8000, 2),
         {},
         {},
         FakeRead{8001, true, {}},
         {},
         true,
         "Некорректный размер аудиобуфера"},
        {"data shorter than its frames",
         float_format(8000, 2),
         {},
         {},
         FakeRead{10, false, Bytes(79)},
         {},
         true,
         "Некорректный размер аудиобуфера"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_unique<FakeLoopback>();
        fake->format = c.format;
        fake->format_error = c.format_error;
        fake->start_error = c.start_error;
        if (c.read) fake->script.push_back(*c.read);
        fake->end_error = c.read_error;
        CaptureRun run(std::move(fake));
        if (c.started) expect_started(run);
        auto item = run.next();
        ASSERT_TRUE(item);
        ASSERT_TRUE(std::holds_alternative<std::string>(*item));
        EXPECT_EQ(std::get<std::string>(*item), c.text);
        EXPECT_FALSE(run.next(100ms)) << "the channel closes after the failure";
        EXPECT_EQ(run.state_->open_streams.load(), 0);
    }
}

TEST(AudioCaptureThread, LastFailureWaitsForRoomInAFullChannel) {
    auto fake = std::make_unique<FakeLoopback>();
    fake->format = float_format(44100, 2);
    for (int i = 0; i < 20; ++i) fake->script.push_back({240, false, Bytes(240 * 8, 1)});
    fake->end_error = SoundDeviceError{-6, "gone"};
    CaptureRun run(std::move(fake));
    // Nobody reads while the thread fills the channel and fails.
    while (run.state_->reads.load() < 21) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    std::vector<AudioCaptureItem> items;
    while (auto item = run.next(200ms)) items.push_back(std::move(*item));
    ASSERT_EQ(items.size(), kAudioCaptureQueue + 1) << "packets beyond the 8 slots are dropped";
    EXPECT_TRUE(std::get<Bytes>(items.front()).empty());
    ASSERT_TRUE(std::holds_alternative<std::string>(items.back()));
    EXPECT_EQ(std::get<std::string>(items.back()), "Аудиоустройство: 0xFFFFFFFA");
}

TEST(AudioCaptureThread, EndsWhenTheReceiverIsDropped) {
    auto fake = std::make_unique<FakeLoopback>();
    fake->format = float_format(48000, 2);
    auto state = fake->state;
    CaptureRun run(std::move(fake));
    expect_started(run);
    run.items = Receiver<AudioCaptureItem>();
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (state->open_streams.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(state->open_streams.load(), 0) << "the stream is released without a stop";
    EXPECT_FALSE(run.stop->load());
}

TEST(AudioCaptureThread, StartedThroughTheStarterWithItsOwnFlagAndChannel) {
    auto fake = std::make_unique<FakeLoopback>();
    fake->format = float_format(44100, 2);
    fake->script.push_back({240, false, Bytes(240 * 8, 0)});
    auto state = fake->state;
    auto capture = start_system_audio_capture(std::move(fake));
    ASSERT_TRUE(capture.stop);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    auto started = capture.items.receive_blocking_until(deadline);
    ASSERT_TRUE(started);
    EXPECT_TRUE(std::get<Bytes>(*started).empty());
    auto packet = capture.items.receive_blocking_until(deadline);
    ASSERT_TRUE(packet);
    EXPECT_EQ(std::get<Bytes>(*packet).size(), 980u);
    capture.stop->store(true);
    // The detached thread drops its end of the channel last.
    auto end = capture.items.receive_blocking_until(deadline);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), ReceiveError::Closed);
    EXPECT_EQ(state->open_streams.load(), 0);
}

}  // namespace
}  // namespace qm
