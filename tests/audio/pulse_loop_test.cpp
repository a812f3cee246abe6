// System sound end to end on the test run's own sound server: a 1 kHz tone played into a sink
// is captured by our capture thread, cut into packets (Opus from a 48 kHz sink, PCM from a
// 44.1 kHz mono float sink), read back, played by our playback into a second sink, and what
// that sink's monitor records has its dominant frequency at 1 kHz.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "audio/audio_packet.h"
#include "audio/audio_playback.h"
#include "audio/system_audio_capture.h"
#include "audio_test_util.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// A null sink of the test's own, unloaded when the test ends.
class TestSink {
public:
    TestSink(std::string name, const std::string& spec) : name_(std::move(name)) {
        std::string out = run_command("pactl load-module module-null-sink sink_name=" + name_ +
                                      " " + spec + " 2>/dev/null");
        module_ = std::atoi(out.c_str());
        if (out.empty() || module_ <= 0) module_ = -1;
    }
    ~TestSink() {
        if (module_ >= 0) run_command("pactl unload-module " + std::to_string(module_));
    }
    bool loaded() const { return module_ >= 0; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int module_ = -1;
};

// Plays a 1 kHz tone of half scale for the duration into the sink, in 20 ms writes.
void play_tone(const std::string& sink, std::chrono::milliseconds duration) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    int error = 0;
    // A short queue, so the tone plays while it is written.
    pa_buffer_attr attr{
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(pa_usec_to_bytes(100000, &spec)),
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec)),
        static_cast<std::uint32_t>(-1)};
    std::unique_ptr<pa_simple, void (*)(pa_simple*)> s(
        pa_simple_new(nullptr, "sound test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec,
                      nullptr, &attr, &error),
        pa_simple_free);
    ASSERT_TRUE(s) << pa_strerror(error);
    const std::size_t total = 48 * static_cast<std::size_t>(duration.count());
    std::vector<std::int16_t> chunk(2 * 960);
    for (std::size_t first = 0; first < total; first += 960) {
        for (std::size_t i = 0; i < 960; ++i) {
            auto v = static_cast<std::int16_t>(
                16383 * std::sin(2 * std::numbers::pi * 1000.0 * double(first + i) / 48000.0));
            chunk[2 * i] = v;
            chunk[2 * i + 1] = v;
        }
        ASSERT_EQ(pa_simple_write(s.get(), chunk.data(), chunk.size() * 2, &error), 0)
            << pa_strerror(error);
    }
    pa_simple_drain(s.get(), &error);
}

// Records a sink's monitor (left channel, 48 kHz) on a thread until stopped.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& sink) {
        pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec))};
        int error = 0;
        stream_ =
            pa_simple_new(nullptr, "sound test", PA_STREAM_RECORD, (sink + ".monitor").c_str(),
                          "recorder", &spec, nullptr, &attr, &error);
        if (!stream_) return;
        thread_ = std::thread([this] {
            std::vector<std::int16_t> chunk(2 * 480);
            int error = 0;
            while (!stop_.load()) {
                if (pa_simple_read(stream_, chunk.data(), chunk.size() * 2, &error) < 0) break;
                flowing_.store(true);
                for (std::size_t i = 0; i < chunk.size(); i += 2)
                    left_.push_back(chunk[i] / 32768.0);
            }
        });
    }
    ~MonitorRecorder() { stop(); }
    bool ok() const { return stream_ != nullptr; }
    // Sound has reached the recorder (a freshly loaded null sink first renders one long block).
    bool flowing() const { return flowing_.load(); }
    std::vector<double> stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (stream_) pa_simple_free(stream_);
        stream_ = nullptr;
        return left_;
    }

private:
    pa_simple* stream_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flowing_{false};
    std::thread thread_;
    std::vector<double> left_;
};

struct LoopResult {
    int opus_packets = 0;
    int pcm_packets = 0;
    std::uint32_t pcm_rate = 0;
    std::vector<std::string> failures;
    std::vector<std::string> statuses;
    std::vector<double> recorded;
};

// Captures from the source sink (the default sink when empty) while the tone plays into
// tone_sink, and plays the packets into a fresh sink whose monitor is recorded.
LoopResult run_loop(const std::string& source_sink, const std::string& tone_sink,
                    const std::string& tag) {
    LoopResult result;
    TestSink out("qm_sound_out_" + std::to_string(getpid()) + "_" + tag,
                 "rate=48000 channels=2 format=s16le");
    EXPECT_TRUE(out.loaded());
    if (!out.loaded()) return result;
    MonitorRecorder recorder(out.name());
    EXPECT_TRUE(recorder.ok());

    auto [packet_tx, packet_rx] = make_channel<Bytes>(kAudioPlaybackQueue);
    auto output = pulse_output_device(out.name());
    std::thread playback([&, rx = std::move(packet_rx)] {
        run_audio_playback(
            rx, [&](std::string t) { result.statuses.push_back(std::move(t)); }, *output);
    });

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [item_tx, item_rx] = make_channel<AudioCaptureItem>(kAudioCaptureQueue);
    std::thread capture(system_audio_capture_thread, stop, std::move(item_tx),
                        pulse_loopback_source(source_sink));

    // What the session's sound task and datagram receiver would do in between.
    std::atomic<bool> started{false};
    std::thread forward([&, rx = std::move(item_rx)] {
        for (;;) {
            auto item = rx.receive_blocking();
            if (!item) return;
            if (auto* text = std::get_if<std::string>(&*item)) {
                result.failures.push_back(*text);
                continue;
            }
            const Bytes& bytes = std::get<Bytes>(*item);
            if (bytes.empty()) continue;
            started.store(true);
            auto packet = parse_audio_packet(bytes);
            if (!packet) continue;
            if (packet->opus) {
                ++result.opus_packets;
            } else {
                ++result.pcm_packets;
                result.pcm_rate = packet->rate;
            }
            (void)packet_tx.try_send(bytes);
        }
    });

    // An idle null sink renders in blocks of seconds until a client asks for less: the tone
    // starts once sound flows through both sinks.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(started.load() && recorder.flowing()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(started.load()) << "no packet was captured";
    EXPECT_TRUE(recorder.flowing()) << "the recorder got nothing";

    play_tone(tone_sink, 1000ms);
    std::this_thread::sleep_for(300ms);

    stop->store(true);
    capture.join();
    forward.join();
    packet_tx = Sender<Bytes>();
    playback.join();
    result.recorded = recorder.stop();
    return result;
}

// The recording holds the tone: its strongest frequency is 1 kHz, at a fair level, and the
// 10 ms windows that carry it form one run with few holes.
void expect_tone(const std::vector<double>& recorded) {
    ASSERT_GT(recorded.size(), 24000u) << "the monitor recorded too little";
    double best_freq = 0, best = 0, at_1k = 0;
    for (double f = 200; f <= 6000; f += 50) {
        double a = test::goertzel_amplitude(recorded, 48000, f);
        if (f == 1000) at_1k = a;
        if (a > best) {
            best = a;
            best_freq = f;
        }
    }
    EXPECT_EQ(best_freq, 1000);
    EXPECT_GT(at_1k, 0.1) << "the tone came back too quietly";

    constexpr std::size_t window = 480;
    std::vector<bool> loud;
    for (std::size_t w = 0; w + window <= recorded.size(); w += window) {
        double energy = 0;
        for (std::size_t i = w; i < w + window; ++i) energy += recorded[i] * recorded[i];
        loud.push_back(std::sqrt(energy / window) > 0.2);
    }
    auto first = std::find(loud.begin(), loud.end(), true);
    auto last = std::find(loud.rbegin(), loud.rend(), true).base();
    ASSERT_TRUE(first < last) << "no window carries the tone";
    const auto span = last - first;
    const auto holes = std::count(first, last, false);
    EXPECT_GE(span, 50) << "less than half of the one-second tone came through";
    EXPECT_LE(holes * 10, span) << holes << " quiet windows inside the tone";
}

class PulseLoop : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test sound server (PULSE_SERVER)";
    }
};

TEST_F(PulseLoop, ToneThroughTheDefaultSinkTravelsAsOpus) {
    // The run's default sink mixes at 48 kHz.
    LoopResult r = run_loop("", "quill_null", "opus");
    EXPECT_TRUE(r.failures.empty()) << r.failures.front();
    EXPECT_TRUE(r.statuses.empty()) << r.statuses.front();
    EXPECT_GT(r.opus_packets, 80);
    EXPECT_EQ(r.pcm_packets, 0);
    expect_tone(r.recorded);
}

TEST_F(PulseLoop, ToneThroughAMonoFloatSinkAt44kHzTravelsAsPcm) {
    TestSink source("qm_sound_src_" + std::to_string(getpid()),
                    "rate=44100 channels=1 format=float32le");
    ASSERT_TRUE(source.loaded());
    LoopResult r = run_loop(source.name(), source.name(), "pcm");
    EXPECT_TRUE(r.failures.empty()) << r.failures.front();
    EXPECT_TRUE(r.statuses.empty()) << r.statuses.front();
    EXPECT_GT(r.pcm_packets, 150);
    EXPECT_EQ(r.pcm_rate, 44100u);
    EXPECT_EQ(r.opus_packets, 0);
    expect_tone(r.recorded);
}

TEST_F(PulseLoop, APacked24BitSinkIsCapturedThroughTheServersConversion) {
    TestSink sink("qm_sound_s24_" + std::to_string(getpid()), "rate=48000 channels=2 format=s24le");
    ASSERT_TRUE(sink.loaded());
    auto capture = start_system_audio_capture(pulse_loopback_source(sink.name()));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    auto started = capture.items.receive_blocking_until(deadline);
    ASSERT_TRUE(started);
    ASSERT_TRUE(std::holds_alternative<Bytes>(*started)) << std::get<std::string>(*started);
    EXPECT_TRUE(std::get<Bytes>(*started).empty());
    auto packet = capture.items.receive_blocking_until(deadline);
    ASSERT_TRUE(packet);
    ASSERT_TRUE(std::holds_alternative<Bytes>(*packet));
    auto parsed = parse_audio_packet(std::get<Bytes>(*packet));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->opus);
    capture.stop->store(true);
    while (capture.items.receive_blocking_until(deadline)) {
    }
}

TEST_F(PulseLoop, AMissingSinkEndsTheCaptureWithADeviceText) {
    auto capture = start_system_audio_capture(pulse_loopback_source("qm_no_such_sink"));
    auto item = capture.items.receive_blocking_until(std::chrono::steady_clock::now() + 6s);
    ASSERT_TRUE(item);
    ASSERT_TRUE(std::holds_alternative<std::string>(*item));
    EXPECT_EQ(std::get<std::string>(*item).rfind("Аудиоустройство: 0x", 0), 0u);
    auto end = capture.items.receive_blocking_until(std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), ReceiveError::Closed);
}

}  // namespace
}  // namespace qm
