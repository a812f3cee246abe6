// The playback state machine on a fake clock and a fake output: when it starts and goes on
// playing, what it drops, the output's buffer limits, the fade-in and reopening on a new rate;
// and the thread loop on the fake output.

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_packet.h"
#include "audio/audio_playback.h"
#include "audio/opus_codec.h"
#include "audio_test_util.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// What the fake output saw and how it behaves; shared by its streams.
struct FakeOutputLog {
    std::vector<std::uint32_t> opens;
    struct Write {
        std::uint32_t rate;
        std::vector<std::int16_t> samples;
    };
    std::vector<Write> writes;
    std::uint64_t played = 0;  // of the current stream; set by the test
    int open_streams = 0;
    std::atomic<int> write_count{0};  // read by the test while the thread plays
    bool fail_open = false;
    bool fail_position = false;
    bool fail_write = false;
};

class FakeOutput final : public SoundOutputDevice {
public:
    explicit FakeOutput(FakeOutputLog& log) : log_(log) {}

    SoundResult<std::unique_ptr<SoundOutputStream>> open(std::uint32_t rate) override {
        if (log_.fail_open) return std::unexpected(SoundDeviceError{-3, "no device"});
        log_.opens.push_back(rate);
        log_.played = 0;
        return std::make_unique<Stream>(log_, rate);
    }

private:
    class Stream final : public SoundOutputStream {
    public:
        Stream(FakeOutputLog& log, std::uint32_t rate) : log_(log), rate_(rate) {
            ++log_.open_streams;
        }
        ~Stream() override { --log_.open_streams; }
        SoundResult<std::uint64_t> played_frames() override {
            if (log_.fail_position) return std::unexpected(SoundDeviceError{-1, "position"});
            return log_.played;
        }
        SoundResult<void> write(ByteView frames) override {
            if (log_.fail_write) return std::unexpected(SoundDeviceError{-1, "write"});
            log_.writes.push_back({rate_, test::samples_of(frames)});
            ++log_.write_count;
            return {};
        }

    private:
        FakeOutputLog& log_;
        std::uint32_t rate_;
    };
    FakeOutputLog& log_;
};

// A PCM packet whose every sample is value.
Bytes pcm(std::uint64_t sequence, std::uint32_t rate = 48000, std::size_t frames = 240,
          std::int16_t value = 1000) {
    return *make_pcm_packet(sequence, rate, std::vector<std::int16_t>(2 * frames, value));
}

// A real 10 ms Opus packet under the given sequence number.
Bytes opus(std::uint64_t sequence) {
    static const Bytes packet = [] {
        auto encoder = new_opus_encoder();
        for (int i = 0; i < 480; ++i) {
            auto s = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * i / 48.0));
            encoder->pending.push_back(s);
            encoder->pending.push_back(s);
        }
        return **encode_opus_frames(*encoder, 0);
    }();
    Bytes b = packet;
    store_u64_be(b.data() + 8, sequence);
    return b;
}

class PlaybackTest : public testing::Test {
protected:
    FakeOutputLog log;
    FakeOutput device{log};
    AudioPlayback player{device};
    const AudioInstant t0 = AudioInstant{} + 1000s;

    // Plays every packet the state machine wants to play at now.
    int play_ready(AudioInstant now) {
        int played = 0;
        while (player.next_step(now).play_now) {
            EXPECT_TRUE(player.play_one());
            ++played;
        }
        return played;
    }
};

TEST_F(PlaybackTest, BufferingStartsAtFiftyMillisecondsOrAfterFiftyFiveOfWaiting) {
    struct Case {
        const char* name;
        int count;
        bool opus;
        std::uint32_t rate;
        bool at_once;
    };
    const Case cases[] = {
        {"five Opus packets", 5, true, 48000, true},
        {"four Opus packets", 4, true, 48000, false},
        {"ten PCM slices at 44.1 kHz (54 ms)", 10, false, 44100, true},
        {"nine PCM slices at 44.1 kHz (49 ms)", 9, false, 44100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOutputLog fresh_log;
        FakeOutput fresh_device{fresh_log};
        AudioPlayback fresh{fresh_device};
        EXPECT_FALSE(fresh.next_step(t0).play_now);
        EXPECT_FALSE(fresh.next_step(t0).wait_until) << "an empty buffer waits without limit";
        for (int i = 0; i < c.count; ++i) {
            // The oldest packet arrived first; the others 1 ms apart.
            ASSERT_EQ(fresh.accept(t0 + 1ms * i, c.opus ? opus(10 + i) : pcm(10 + i, c.rate)),
                      PacketVerdict::Stored);
        }
        const AudioInstant last = t0 + 1ms * (c.count - 1);
        PlaybackStep step = fresh.next_step(last);
        EXPECT_EQ(step.play_now, c.at_once);
        if (!c.at_once) {
            ASSERT_TRUE(step.wait_until);
            EXPECT_EQ(*step.wait_until, t0 + 55ms);
            EXPECT_FALSE(fresh.next_step(t0 + 55ms).play_now) << "55 ms is not above 55 ms";
            EXPECT_TRUE(fresh.next_step(t0 + 55ms + 1us).play_now);
        }
    }
}

TEST_F(PlaybackTest, PlaysInSequenceOrderAndDropsLateDuplicateInvalidAndExcessPackets) {
    EXPECT_EQ(player.accept(t0, pcm(7, 48000, 240, 7)), PacketVerdict::Stored);
    EXPECT_EQ(player.accept(t0, pcm(5, 48000, 240, 5)), PacketVerdict::Stored);
    EXPECT_EQ(player.accept(t0, pcm(6, 48000, 240, 6)), PacketVerdict::Stored);
    EXPECT_EQ(player.accept(t0, pcm(6, 48000, 240, 66)), PacketVerdict::Duplicate);
    EXPECT_EQ(player.accept(t0, Bytes{1, 2, 3}), PacketVerdict::Invalid);
    EXPECT_EQ(player.buffered(), 3u);

    EXPECT_EQ(play_ready(t0 + 56ms), 3);
    ASSERT_EQ(log.writes.size(), 3u);
    EXPECT_EQ(log.writes[0].samples.back(), 5);
    EXPECT_EQ(log.writes[1].samples.back(), 6);
    EXPECT_EQ(log.writes[2].samples.back(), 7);
    EXPECT_EQ(player.last_played(), 7u);
    EXPECT_EQ(player.accept(t0 + 57ms, pcm(4)), PacketVerdict::Late);
    EXPECT_EQ(player.accept(t0 + 57ms, pcm(7)), PacketVerdict::Late);

    for (std::uint64_t s = 100; s < 124; ++s) {
        EXPECT_EQ(player.accept(t0 + 58ms, pcm(s)), PacketVerdict::Stored);
    }
    EXPECT_EQ(player.accept(t0 + 58ms, pcm(200)), PacketVerdict::Full);
    EXPECT_EQ(player.buffered(), 24u);
}

TEST_F(PlaybackTest, PlayingGoesOnPacketByPacketAndBuffersAgainAfterAGap) {
    for (int i = 0; i < 5; ++i) player.accept(t0, opus(1 + i));
    EXPECT_EQ(play_ready(t0), 4) << "the last one waits for company";
    EXPECT_TRUE(player.playing());
    EXPECT_EQ(play_ready(t0 + 11ms), 1);

    // One packet waits up to 10 ms for a second one.
    player.accept(t0 + 12ms, opus(6));
    PlaybackStep step = player.next_step(t0 + 12ms);
    EXPECT_FALSE(step.play_now);
    EXPECT_EQ(step.wait_until, t0 + 22ms);
    player.accept(t0 + 13ms, opus(7));
    EXPECT_TRUE(player.next_step(t0 + 13ms).play_now) << "two packets are buffered";
    EXPECT_EQ(play_ready(t0 + 13ms), 1);
    EXPECT_EQ(play_ready(t0 + 23ms), 0) << "10 ms is not above 10 ms";
    EXPECT_EQ(play_ready(t0 + 24ms), 1);

    // 50 ms later with an empty buffer: still playing.
    player.accept(t0 + 63ms, opus(8));
    EXPECT_TRUE(player.playing());
    EXPECT_EQ(play_ready(t0 + 74ms), 1);

    // 100 ms later: collects 50 ms again before resuming.
    player.accept(t0 + 174ms, opus(9));
    EXPECT_FALSE(player.playing());
    EXPECT_EQ(player.next_step(t0 + 190ms).wait_until, t0 + 229ms);
    for (int i = 0; i < 4; ++i) player.accept(t0 + 191ms, opus(10 + i));
    EXPECT_EQ(play_ready(t0 + 191ms), 4);
}

TEST(PlaybackLimits, OutputBufferLimitByRate) {
    struct Case {
        bool opus;
        std::uint32_t rate;
        std::size_t blocks;
    };
    const Case cases[] = {{true, 48000, 8},   {false, 8000, 4},   {false, 12000, 4},
                          {false, 12001, 5},  {false, 44100, 15}, {false, 48000, 16},
                          {false, 87000, 29}, {false, 87001, 30}, {false, 192000, 30}};
    for (const Case& c : cases) {
        EXPECT_EQ(device_buffer_limit(c.opus, c.rate), c.blocks)
            << c.rate << (c.opus ? " opus" : "");
    }
}

TEST_F(PlaybackTest, OutputHoldsAtMostItsLimitAndFadesInWhenItRanDry) {
    // 44.1 kHz PCM: 15 blocks at most while the output has played nothing.
    for (int i = 0; i < 17; ++i) player.accept(t0, pcm(1 + i, 44100, 240, -1000));
    EXPECT_EQ(play_ready(t0 + 11ms), 17);
    ASSERT_EQ(log.writes.size(), 15u);
    EXPECT_EQ(player.handed(), 15u);

    // Only the first block is faded in: k = min(240, 44100 / 333) = 132 frames, sample x i / k.
    const auto& first = log.writes[0].samples;
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[1], 0);
    EXPECT_EQ(first[2], -7);  // -1000 x 1 / 132, truncated towards zero
    EXPECT_EQ(first[2 * 66], -500);
    EXPECT_EQ(first[2 * 131 + 1], -992);
    EXPECT_EQ(first[2 * 132], -1000);
    EXPECT_EQ(log.writes[1].samples[0], -1000);

    // Once the output played 3 blocks, 3 more fit; the block after them is dropped.
    log.played = 3 * 240;
    for (int i = 0; i < 4; ++i) player.accept(t0 + 1ms, pcm(100 + i, 44100));
    EXPECT_EQ(play_ready(t0 + 20ms), 4);
    EXPECT_EQ(log.writes.size(), 18u);
    EXPECT_EQ(log.writes[15].samples[0], 1000) << "the output had not run dry";

    // Ran dry: the next block fades in again.
    log.played = 18 * 240;
    player.accept(t0 + 30ms, pcm(200, 44100));
    EXPECT_EQ(play_ready(t0 + 50ms), 1);
    ASSERT_EQ(log.writes.size(), 19u);
    EXPECT_EQ(log.writes.back().samples[0], 0);
    EXPECT_EQ(player.handed(), 1u);
    EXPECT_EQ(log.opens, std::vector<std::uint32_t>{44100});

    // Opus: 8 blocks.
    FakeOutputLog opus_log;
    FakeOutput opus_device{opus_log};
    AudioPlayback opus_player{opus_device};
    for (int i = 0; i < 10; ++i) opus_player.accept(t0, opus(1 + i));
    while (opus_player.next_step(t0).play_now) ASSERT_TRUE(opus_player.play_one());
    EXPECT_EQ(opus_log.writes.size(), 8u);
    EXPECT_EQ(opus_log.writes[0].samples.size(), 960u);
}

TEST(PlaybackFade, RampLengthAndValues) {
    std::vector<std::int16_t> block(2 * 10, 3000);
    fade_in(block, 8000);  // k = min(10, 24) = 10
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(block[2 * i], 3000 * i / 10);
        EXPECT_EQ(block[2 * i + 1], 3000 * i / 10);
    }
    std::vector<std::int16_t> loud(2 * 480, 32767);
    fade_in(loud, 48000);  // k = 144
    EXPECT_EQ(loud[2 * 143], 32767 * 143 / 144);
    EXPECT_EQ(loud[2 * 144], 32767);
}

TEST_F(PlaybackTest, ANewRateReopensTheOutputAndDiscardsWhatItQueued) {
    for (int i = 0; i < 5; ++i) player.accept(t0, opus(1 + i));
    EXPECT_EQ(play_ready(t0 + 11ms), 5);
    EXPECT_EQ(player.handed(), 5u);
    EXPECT_EQ(player.output_rate(), 48000u);

    player.accept(t0 + 12ms, pcm(6, 44100, 240, 1000));
    player.accept(t0 + 12ms, pcm(7, 44100, 240, 1000));
    EXPECT_EQ(play_ready(t0 + 23ms), 2);
    EXPECT_EQ(log.opens, (std::vector<std::uint32_t>{48000, 44100}));
    EXPECT_EQ(log.open_streams, 1) << "the 48 kHz output was closed";
    EXPECT_EQ(player.handed(), 2u);
    EXPECT_EQ(player.output_rate(), 44100u);
    ASSERT_EQ(log.writes.size(), 7u);
    EXPECT_EQ(log.writes[5].rate, 44100u);
    EXPECT_EQ(log.writes[5].samples[0], 0) << "the first block on the new output fades in";
    EXPECT_EQ(log.writes[6].samples[0], 1000);
}

TEST_F(PlaybackTest, AnUndecodableOpusPacketIsDroppedWithoutTouchingTheOutput) {
    Bytes broken = opus(1);
    broken.resize(17);
    broken[16] = 0xFF;  // a 20 ms frame code with nothing behind it
    player.accept(t0, broken);
    EXPECT_EQ(play_ready(t0 + 56ms), 1);
    EXPECT_EQ(player.last_played(), 1u);
    EXPECT_TRUE(log.opens.empty());
    EXPECT_TRUE(log.writes.empty());
}

TEST(PlaybackFailures, OutputErrorsEndPlaybackWithTheirText) {
    struct Case {
        const char* name;
        bool fail_open, fail_position, fail_write;
        std::string text;
    };
    const Case cases[] = {
        {"open", true, false, false, "Не удалось открыть динамики"},
        {"position", false, true, false, "Не удалось подготовить аудиобуфер"},
        {"write", false, false, true, "Не удалось воспроизвести звук"},
    };
    const AudioInstant t0 = AudioInstant{} + 10s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOutputLog log;
        log.fail_open = c.fail_open;
        log.fail_position = c.fail_position;
        log.fail_write = c.fail_write;
        FakeOutput device{log};
        AudioPlayback player{device};
        player.accept(t0, pcm(1));
        auto played = player.play_one();
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error().text, c.text);
    }
}

TEST(PlaybackThread, PlaysUntilTheChannelClosesAndReportsAFailureOnce) {
    {
        FakeOutputLog log;
        FakeOutput device{log};
        auto [tx, rx] = make_channel<Bytes>(kAudioPlaybackQueue);
        std::vector<std::string> statuses;
        std::thread thread([&, rx = std::move(rx)] {
            run_audio_playback(
                rx, [&](std::string t) { statuses.push_back(std::move(t)); }, device);
        });
        for (std::uint64_t s = 1; s <= 6; ++s)
            ASSERT_TRUE(tx.try_send(pcm(s, 48000, 240, static_cast<std::int16_t>(s))));
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (log.write_count.load() < 6 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        tx = Sender<Bytes>();  // the session drops the sink
        thread.join();
        EXPECT_TRUE(statuses.empty());
        ASSERT_EQ(log.writes.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(log.writes[i].samples.back(), static_cast<std::int16_t>(i + 1));
        EXPECT_EQ(log.open_streams, 0) << "the output is closed on leaving";
    }
    {
        FakeOutputLog log;
        log.fail_open = true;
        FakeOutput device{log};
        auto [tx, rx] = make_channel<Bytes>(kAudioPlaybackQueue);
        std::vector<std::string> statuses;
        std::thread thread([&, rx = std::move(rx)] {
            run_audio_playback(
                rx, [&](std::string t) { statuses.push_back(std::move(t)); }, device);
        });
        for (std::uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(tx.try_send(opus(s)));
        thread.join();  // ends by itself
        EXPECT_EQ(statuses, std::vector<std::string>{"Не удалось открыть динамики"});
    }
}

}  // namespace
}  // namespace qm
