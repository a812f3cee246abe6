// Sound and source recording in whole sessions: host and viewer loops meet through our relay
// server on 127.0.0.1 over real QUIC, on a runtime with its blocking pool, as in the program.
//  - System sound: a 1 kHz tone played into the run's null sink is captured by the host, sent
//    as sealed datagrams, played by the viewer into a second sink, and what that sink's monitor
//    records peaks at 1 kHz; the status texts follow the request and permission switches.
//  - Source recording: the owner's refusal and the viewer's cancel; and, in a network namespace
//    of the test's own with a private address on its default route, a recording of the host's
//    screen handed over to the viewer on the direct route.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/audio_packet.h"
#include "audio/audio_test_util.h"
#include "audio/audio_texts.h"
#include "connection/control_tags.h"
#include "connection/session_datagrams.h"
#include "connection/session_recording.h"
#include "direct_recording/direct_recording.h"
#include "recording/timer_period_guard.h"
#include "runtime/runtime.h"
#include "screen/cursor_message.h"
#include "session/session_test_kit.h"

namespace qm::session_test {
namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "qm-sound-session-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A host and a viewer on one runtime; built after the test chose its network.
struct Pair {
    explicit Pair(const fs::path& folder) {
        auto h = side_config(SessionRole::Host, server->quic(), test_key(1));
        h.incoming_folder = folder / "host";
        h.allow_audio = true;
        auto v = side_config(SessionRole::Viewer, server->quic(), test_key(1));
        v.incoming_folder = folder / "viewer";
        host = std::make_unique<Side>(std::move(h), quic);
        viewer = std::make_unique<Side>(std::move(v), quic);
    }

    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
    std::unique_ptr<Side> host;
    std::unique_ptr<Side> viewer;
};

void send(Side& side, SessionCommand::Value v) {
    (void)side.command_tx.try_send(SessionCommand{std::move(v)});
}

// The first event so far for which pred holds, waiting up to limit.
asio::awaitable<const SessionEvent*> wait_seen(Side& side,
                                               std::function<bool(const SessionEvent&)> pred,
                                               std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        side.drain();
        for (const auto& e : side.seen)
            if (pred(e)) co_return &e;
        if (std::chrono::steady_clock::now() >= until) co_return nullptr;
        co_await sleep_for(20ms);
    }
}

std::function<bool(const SessionEvent&)> audio_status(std::string_view text) {
    return [text = std::string(text)](const SessionEvent& e) {
        auto* a = e.get_if<SessionEvent::AudioStatus>();
        return a && a->text == text;
    };
}

std::function<bool(const SessionEvent&)> recording_line(std::string_view text) {
    return [text = std::string(text)](const SessionEvent& e) {
        auto* r = e.get_if<SessionEvent::RecordingStatus>();
        return r && r->text == text;
    };
}

std::function<bool(const SessionEvent&)> request_event(bool pending) {
    return [pending](const SessionEvent& e) {
        auto* r = e.get_if<SessionEvent::SourceRecordingRequest>();
        return r && r->pending == pending;
    };
}

std::string events_of(Side& side) {
    side.drain();
    std::string out;
    for (const auto& e : side.seen) {
        if (auto* a = e.get_if<SessionEvent::AudioStatus>())
            out += "AudioStatus " + a->text + " | ";
        else if (auto* r = e.get_if<SessionEvent::RecordingStatus>())
            out += "RecordingStatus " + r->text + (r->active ? " (active)" : "") + " | ";
        else
            out += describe(e) + " | ";
    }
    return out;
}

asio::awaitable<bool> meet(Pair& p) {
    auto ex = co_await asio::this_coro::executor;
    start(*p.host, ex);
    if (!co_await wait_for_event(*p.host, "HostActive true")) co_return false;
    start(*p.viewer, ex);
    if (!co_await wait_for_event(*p.viewer, "Connected true")) co_return false;
    co_return co_await wait_for_event(*p.host, "Connected true");
}

// Both sides closed and their loops ended, within limit.
asio::awaitable<void> close_both(Pair& p) {
    p.viewer->close();
    p.host->close();
    EXPECT_TRUE(co_await wait_for_end(*p.viewer, 20s));
    EXPECT_TRUE(co_await wait_for_end(*p.host, 20s));
}

void run_on_runtime(std::function<asio::awaitable<void>()> body) {
    auto rt = Runtime::create();
    ASSERT_TRUE(rt) << rt.error().text;
    auto done = (*rt)->block_on(body());
    ASSERT_TRUE(done) << done.error().text;
}

// ---- datagram routes ---------------------------------------------------------------------------

TEST(SessionDatagramRoutes, OuterBytesChooseTheRoute) {
    const auto datagram = [](std::string_view head, std::size_t size) {
        Bytes d(size, 0x33);
        std::copy(head.begin(), head.end(), d.begin());
        return d;
    };
    struct Case {
        Bytes d;
        bool host;
        bool video;
        DatagramRoute want;
    };
    const Case cases[] = {
        {datagram("QMVDENC2", 1200), false, true, DatagramRoute::Video},
        {datagram("QMVDENC2", 1201), false, true, DatagramRoute::Discard},
        {datagram("QMVDENC2", 300), false, false, DatagramRoute::AudioChannel},
        {datagram("QMVDENC2", 300), true, true, DatagramRoute::Discard},
        {datagram("QMVDENC", 7), false, true, DatagramRoute::AudioChannel},
        {datagram("", 1200), false, true, DatagramRoute::AudioChannel},
        {datagram("", 0), false, false, DatagramRoute::Discard},
        {datagram("", 0), false, true, DatagramRoute::Discard},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_datagram(c.d, c.host, c.video), c.want) << c.d.size();
}

TEST(SessionDatagramRoutes, AudioChannelPlaintextsInTheirOrder) {
    SessionShared shared(true);
    auto events = make_event_queue<SessionEvent>(8);
    PlaybackSink sink;
    auto [tx, rx] = make_channel<Bytes>(2);

    const auto cursor = [](std::uint64_t seq, std::uint8_t shape) {
        const CursorMessage m = build_cursor_message(seq, shape);
        return Bytes(m.begin(), m.end());
    };
    const Bytes opus = *make_opus_packet(7, Bytes(20, 1));
    Bytes status(control::kAudStatus1.begin(), control::kAudStatus1.end());
    const std::uint8_t tail[] = {'o', 'k', 0xFF, 'x'};
    status.insert(status.end(), std::begin(tail), std::end(tail));

    EXPECT_EQ(route_audio_plaintext(cursor(5, 3), shared, events.sender, sink),
              AudioPlaintext::Cursor);
    EXPECT_EQ(shared.remote_cursor.with([](CursorState& c) { return c.shape; }), 3);
    // Not above the last sequence: passed on, and no sound packet either.
    EXPECT_EQ(route_audio_plaintext(cursor(5, 4), shared, events.sender, sink),
              AudioPlaintext::Discarded);
    EXPECT_EQ(route_audio_plaintext(status, shared, events.sender, sink), AudioPlaintext::Status);
    auto shown = events.receiver.try_receive();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->get_if<SessionEvent::AudioStatus>()->text, "ok\xEF\xBF\xBDx");

    // Without a player sound is dropped; with one it is offered until the channel is full.
    EXPECT_EQ(route_audio_plaintext(opus, shared, events.sender, sink),
              AudioPlaintext::SoundPacket);
    sink.set(std::move(tx));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(route_audio_plaintext(opus, shared, events.sender, sink),
                  AudioPlaintext::SoundPacket);
    EXPECT_EQ(rx.size(), 2u);
    // A header without an Opus packet is no sound.
    EXPECT_EQ(
        route_audio_plaintext(Bytes(opus.begin(), opus.begin() + 16), shared, events.sender, sink),
        AudioPlaintext::Discarded);
    sink.clear();
    EXPECT_FALSE(sink.active());
    EXPECT_TRUE(rx.try_receive());
    EXPECT_TRUE(rx.try_receive());
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
}

// ---- system sound ------------------------------------------------------------------------------

std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

// A sound server of the test's own, so no other test's sound mixes into its sinks: "captured"
// is its default sink (the host's system sound), "speakers" a second one (the viewer's output).
// It runs until the object goes; PULSE_SERVER points at it meanwhile.
class PrivateSoundServer {
public:
    PrivateSoundServer() {
        const fs::path dir = folder_.path();
        fs::create_directories(dir / "run");
        fs::create_directories(dir / "home");
        fs::permissions(dir / "run", fs::perms::owner_all);
        socket_ = (dir / "native").string();
        {
            std::ofstream pa(dir / "session.pa");
            pa << ".fail\n"
               << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_
               << "\n"
               << "load-module module-null-sink sink_name=captured rate=48000 channels=2 "
                  "format=s16le\n"
               << "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
                  "format=s16le\n"
               << "set-default-sink captured\n";
        }
        const std::string command =
            "env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME='" + (dir / "home").string() +
            "' XDG_RUNTIME_DIR='" + (dir / "run").string() + "' pulseaudio -n -F '" +
            (dir / "session.pa").string() +
            "' --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --realtime=no "
            "--high-priority=no --log-target=file:'" +
            (dir / "pa.log").string() + "' >/dev/null 2>&1 & echo $!";
        pid_ = std::atoi(run_command(command).c_str());
        if (pid_ <= 0) return;
        const char* old = std::getenv("PULSE_SERVER");
        if (old) old_server_ = old;
        ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        for (int i = 0; i < 100 && !ready_; ++i) {
            ready_ = std::system("pactl info >/dev/null 2>&1") == 0;
            if (!ready_) std::this_thread::sleep_for(100ms);
        }
    }
    ~PrivateSoundServer() {
        if (old_server_)
            ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 50 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
        }
    }
    bool ready() const { return ready_; }

private:
    TempFolder folder_;
    std::string socket_;
    int pid_ = -1;
    bool ready_ = false;
    std::optional<std::string> old_server_;
};

// Records a sink's monitor (left channel, 48 kHz) on a thread of its own until stopped.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& sink) {
        pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        pa_buffer_attr attr{std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1),
                            std::uint32_t(-1),
                            static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec))};
        int error = 0;
        stream_ =
            pa_simple_new(nullptr, "session sound test", PA_STREAM_RECORD,
                          (sink + ".monitor").c_str(), "recorder", &spec, nullptr, &attr, &error);
        if (!stream_) return;
        thread_ = std::thread([this] {
            std::vector<std::int16_t> chunk(2 * 480);
            int error = 0;
            while (!stop_.load()) {
                if (pa_simple_read(stream_, chunk.data(), chunk.size() * 2, &error) < 0) break;
                flowing_.store(true);
                if (!keep_.load()) continue;
                for (std::size_t i = 0; i < chunk.size(); i += 2)
                    left_.push_back(chunk[i] / 32768.0);
            }
        });
    }
    ~MonitorRecorder() { stop(); }
    bool ok() const { return stream_ != nullptr; }
    bool flowing() const { return flowing_.load(); }
    void keep() { keep_.store(true); }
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
    std::atomic<bool> keep_{false};
    std::thread thread_;
    std::vector<double> left_;
};

// Plays a 1 kHz tone of half scale into the sink, in 20 ms writes, and drains it.
void play_tone(const std::string& sink, std::chrono::milliseconds duration) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{
        std::uint32_t(-1), static_cast<std::uint32_t>(pa_usec_to_bytes(100000, &spec)),
        std::uint32_t(-1), static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec)),
        std::uint32_t(-1)};
    int error = 0;
    std::unique_ptr<pa_simple, void (*)(pa_simple*)> s(
        pa_simple_new(nullptr, "session sound test", PA_STREAM_PLAYBACK, sink.c_str(), "tone",
                      &spec, nullptr, &attr, &error),
        pa_simple_free);
    if (!s) {
        ADD_FAILURE() << pa_strerror(error);
        return;
    }
    const std::size_t total = 48 * static_cast<std::size_t>(duration.count());
    std::vector<std::int16_t> chunk(2 * 960);
    for (std::size_t first = 0; first < total; first += 960) {
        for (std::size_t i = 0; i < 960; ++i) {
            auto v = static_cast<std::int16_t>(
                16383 * std::sin(2 * std::numbers::pi * 1000.0 * double(first + i) / 48000.0));
            chunk[2 * i] = v;
            chunk[2 * i + 1] = v;
        }
        if (pa_simple_write(s.get(), chunk.data(), chunk.size() * 2, &error) != 0) {
            ADD_FAILURE() << pa_strerror(error);
            return;
        }
    }
    pa_simple_drain(s.get(), &error);
}

double strongest_frequency(const std::vector<double>& recorded, double* at_1k) {
    double best_freq = 0, best = 0;
    for (double f = 200; f <= 6000; f += 50) {
        const double a = test::goertzel_amplitude(recorded, 48000, f);
        if (f == 1000) *at_1k = a;
        if (a > best) {
            best = a;
            best_freq = f;
        }
    }
    return best_freq;
}

TEST(SessionSound, HostToneReachesTheViewersSpeakersAndTheSwitchesAreReported) {
    if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pulseaudio";
    PrivateSoundServer sound;
    ASSERT_TRUE(sound.ready()) << "the test's sound server did not start";
    // The viewer plays into the second sink (its streams follow PULSE_SINK); the host captures
    // the default one, where the tone is played.
    const std::string speakers = "speakers";
    const std::string captured_sink = "captured";
    ::setenv("PULSE_SINK", speakers.c_str(), 1);
    MonitorRecorder recorder(speakers);
    ASSERT_TRUE(recorder.ok());

    TempFolder folder;
    Pair p(folder.path());
    std::vector<double> recorded;
    run_on_runtime([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await meet(p), events_of(*p.viewer));
        send(*p.viewer, SessionCommand::RequestAudio{true});
        CO_ASSERT(co_await wait_seen(*p.viewer, audio_status(kAudioStarting)),
                  events_of(*p.viewer));
        CO_ASSERT(co_await wait_seen(*p.viewer, audio_status(kAudioStreaming)),
                  events_of(*p.viewer));
        // A freshly loaded null sink renders in long blocks until sound flows through it.
        for (int i = 0; i < 250 && !recorder.flowing(); ++i) co_await sleep_for(20ms);
        CO_ASSERT(recorder.flowing(), "the speakers' monitor got nothing");

        recorder.keep();
        std::atomic<bool> played{false};
        std::thread tone([&] {
            play_tone(captured_sink, 1000ms);
            played.store(true);
        });
        for (int i = 0; i < 500 && !played.load(); ++i) co_await sleep_for(20ms);
        tone.join();
        // What is still on its way through both sinks.
        co_await sleep_for(400ms);
        recorded = recorder.stop();

        // The owner switches sound off while the viewer wants it, then the viewer stops asking.
        send(*p.host, SessionCommand::SetAudioAllowed{false});
        CO_ASSERT(co_await wait_seen(*p.viewer, audio_status(kAudioNotAllowed)),
                  events_of(*p.viewer));
        send(*p.viewer, SessionCommand::RequestAudio{false});
        CO_ASSERT(co_await wait_seen(*p.viewer, audio_status(kAudioOff)), events_of(*p.viewer));
        co_await close_both(p);
    });
    ::unsetenv("PULSE_SINK");

    ASSERT_GT(recorded.size(), 24000u) << "the speakers recorded too little";
    double at_1k = 0;
    EXPECT_EQ(strongest_frequency(recorded, &at_1k), 1000);
    EXPECT_GT(at_1k, 0.05) << "the tone came back too quietly";
}

// ---- source recording --------------------------------------------------------------------------

TEST(SessionSourceRecording, RefusedAndCancelledRequestsReachBothSides) {
    TempFolder folder;
    Pair p(folder.path());
    run_on_runtime([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await meet(p), events_of(*p.viewer));
        CO_ASSERT(co_await wait_for_event(*p.viewer, "SourceRecordingSupported"),
                  events_of(*p.viewer));

        send(*p.viewer, SessionCommand::AskSourceRecording{});
        CO_ASSERT(co_await wait_seen(*p.viewer, recording_line(kRecAwaitingConsentText)),
                  events_of(*p.viewer));
        CO_ASSERT(co_await wait_seen(*p.host, request_event(true)), events_of(*p.host));
        // A second request while one waits is not sent (the viewer) and not asked (the host).
        send(*p.viewer, SessionCommand::AskSourceRecording{});
        send(*p.host, SessionCommand::AnswerSourceRecording{false});
        CO_ASSERT(co_await wait_seen(*p.viewer, recording_line(kRecRefusedText)),
                  events_of(*p.viewer));
        CO_ASSERT(co_await wait_seen(*p.host, request_event(false)), events_of(*p.host));

        // Asked again and withdrawn before the owner answers: the question closes.
        p.host->seen.clear();
        send(*p.viewer, SessionCommand::AskSourceRecording{});
        CO_ASSERT(co_await wait_seen(*p.host, request_event(true)), events_of(*p.host));
        send(*p.viewer, SessionCommand::StopSourceRecording{});
        CO_ASSERT(co_await wait_seen(*p.viewer, recording_line(kRecRequestCancelledText)),
                  events_of(*p.viewer));
        CO_ASSERT(co_await wait_seen(*p.host, request_event(false)), events_of(*p.host));
        // An answer that comes too late starts nothing.
        send(*p.host, SessionCommand::AnswerSourceRecording{true});
        co_await sleep_for(300ms);
        CO_ASSERT(!co_await wait_seen(*p.host, recording_line(kRecThisScreenText), 0ms),
                  events_of(*p.host));
        co_await close_both(p);
    });
    std::size_t requests = 0;
    for (const auto& e : p.host->seen) requests += request_event(true)(e);
    EXPECT_EQ(requests, 1u) << "the second request was asked again";
}

// This process's own network: loopback for the relay, and a private address on the default
// route for the direct hand-over. Nothing leaves the namespace.
bool enter_private_network() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    return std::system(
               "ip link set lo up && ip link add qmlan0 type veth peer name qmlan1 && "
               "ip addr add 10.77.0.1/24 dev qmlan0 && ip link set qmlan0 up && "
               "ip link set qmlan1 up && ip route add default via 10.77.0.2 dev qmlan0 "
               ">/dev/null 2>&1") == 0;
}

struct Mp4Facts {
    std::string codec;
    int width = 0;
    std::int64_t frames = 0;
    double seconds = 0;  // the end of the last sample
};

Mp4Facts probe_mp4(const fs::path& path) {
    Mp4Facts out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams == 1) {
        out.codec = avcodec_get_name(ctx->streams[0]->codecpar->codec_id);
        out.width = ctx->streams[0]->codecpar->width;
        const AVRational tb = ctx->streams[0]->time_base;
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ctx, pkt) >= 0) {
            ++out.frames;
            out.seconds = std::max(out.seconds, double(pkt->pts + pkt->duration) * av_q2d(tb));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return out;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    return out;
}

TEST(SessionSourceRecording, ReportedRatesHoldTheFineTimerFromSixtyOn) {
    TempFolder folder;
    Pair p(folder.path());
    run_on_runtime([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await meet(p), events_of(*p.viewer));
        const auto held_within = [](std::size_t n) -> asio::awaitable<bool> {
            for (int i = 0; i < 250 && TimerPeriodGuard::held_count() != n; ++i)
                co_await sleep_for(20ms);
            co_return TimerPeriodGuard::held_count() == n;
        };
        CO_ASSERT(TimerPeriodGuard::held_count() == 0, "held before any rate");
        send(*p.viewer, SessionCommand::SetRecordingFps{60});
        CO_ASSERT(co_await held_within(1), "60 frames a second did not take the timer");
        // 45 is no rate a recording runs at: nothing changes. The host's answer to the sound
        // request behind it shows that it has read it.
        send(*p.viewer, SessionCommand::SetRecordingFps{45});
        send(*p.viewer, SessionCommand::RequestAudio{false});
        CO_ASSERT(co_await wait_seen(*p.viewer, audio_status(kAudioOff)), events_of(*p.viewer));
        CO_ASSERT(TimerPeriodGuard::held_count() == 1, "45 frames a second released the timer");
        send(*p.viewer, SessionCommand::SetRecordingFps{30});
        CO_ASSERT(co_await held_within(0), "30 frames a second kept the timer");
        send(*p.viewer, SessionCommand::SetRecordingFps{120});
        CO_ASSERT(co_await held_within(1), "120 frames a second did not take the timer");
        // The end of the session releases it.
        co_await close_both(p);
        CO_ASSERT(TimerPeriodGuard::held_count() == 0, "the end of the session kept the timer");
    });
}

TEST(SessionSourceRecording, AHostThatEndsWhileRecordingLeavesAFinishedFile) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    TempFolder folder;
    Pair p(folder.path());
    const fs::path host_recordings = folder.path() / "host" / std::string(kRecordingsFolderName);
    run_on_runtime([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await meet(p), events_of(*p.viewer));
        send(*p.viewer, SessionCommand::AskSourceRecording{});
        CO_ASSERT(co_await wait_seen(*p.host, request_event(true)), events_of(*p.host));
        send(*p.host, SessionCommand::AnswerSourceRecording{true});
        CO_ASSERT(co_await wait_seen(*p.host, recording_line(kRecThisScreenText)),
                  events_of(*p.host));
        co_await sleep_for(700ms);
        p.host->close();
        CO_ASSERT(co_await wait_for_end(*p.host, 30s), events_of(*p.host));
        // The loop's end waited for the writer: the file has its final name already.
        const auto kept = files_in(host_recordings);
        CO_ASSERT(kept.size() == 1, std::to_string(kept.size()) + " files");
        EXPECT_EQ(kept[0].string().find(".partial"), std::string::npos) << kept[0];
        EXPECT_EQ(probe_mp4(kept[0]).codec, "h264");
        p.viewer->close();
        EXPECT_TRUE(co_await wait_for_end(*p.viewer, 20s));
    });
}

TEST(SessionSourceRecording, ANewPairingWithdrawsTheQuestionAndStopsTheRecordingWithoutWaiting) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    TempFolder folder;
    Pair p(folder.path());
    auto second_config = side_config(SessionRole::Viewer, p.server->quic(), test_key(1), "3200");
    second_config.incoming_folder = folder.path() / "second";
    Side second(std::move(second_config), p.quic);
    const fs::path host_recordings = folder.path() / "host" / std::string(kRecordingsFolderName);
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        CO_ASSERT(co_await meet(p), events_of(*p.viewer));
        // The first viewer asks and leaves before the owner answers: the question closes.
        send(*p.viewer, SessionCommand::AskSourceRecording{});
        CO_ASSERT(co_await wait_seen(*p.host, request_event(true)), events_of(*p.host));
        p.viewer->close();
        CO_ASSERT(co_await wait_for_event(*p.host, "ViewerNumber none"), events_of(*p.host));
        CO_ASSERT(co_await wait_seen(*p.host, request_event(false)), events_of(*p.host));

        // The next viewer's recording runs when it leaves: the host goes on at once and the
        // writer finishes the file by itself.
        start(second, ex);
        CO_ASSERT(co_await wait_for_event(second, "Connected true"), events_of(second));
        send(second, SessionCommand::AskSourceRecording{});
        const auto asked = [&]() -> asio::awaitable<bool> {
            for (int i = 0; i < 500; ++i) {
                std::size_t n = 0;
                for (const auto& e : p.host->seen) n += request_event(true)(e);
                if (n == 2) co_return true;
                co_await sleep_for(20ms);
                p.host->drain();
            }
            co_return false;
        };
        CO_ASSERT(co_await asked(), events_of(*p.host));
        send(*p.host, SessionCommand::AnswerSourceRecording{true});
        CO_ASSERT(co_await wait_seen(*p.host, recording_line(kRecThisScreenText)),
                  events_of(*p.host));
        co_await sleep_for(700ms);
        second.close();
        CO_ASSERT(co_await wait_for_count(*p.host, "ViewerNumber none", 2), events_of(*p.host));
        bool finished = false;
        for (int i = 0; i < 1000 && !finished; ++i) {
            const auto files = files_in(host_recordings);
            finished = files.size() == 1 && files[0].string().find(".partial") == std::string::npos;
            if (!finished) co_await sleep_for(20ms);
        }
        CO_ASSERT(finished, "the recording was not finished in the background");
        CO_ASSERT(!p.host->result.has_value(), "the host's session ended");
        EXPECT_EQ(probe_mp4(files_in(host_recordings)[0]).codec, "h264");
        p.host->close();
        EXPECT_TRUE(co_await wait_for_end(*p.host, 20s));
        EXPECT_TRUE(co_await wait_for_end(second, 20s));
    });
}

TEST(SessionSourceRecording, HostScreenIsRecordedAndHandedToTheViewerDirectly) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    if (!enter_private_network())
        GTEST_SKIP() << "a network namespace of the test's own is needed for the direct route";
    TempFolder folder;
    Pair p(folder.path());
    const fs::path host_recordings = folder.path() / "host" / std::string(kRecordingsFolderName);
    const fs::path viewer_recordings =
        folder.path() / "viewer" / std::string(kRecordingsFolderName);
    std::optional<fs::path> received;
    run_on_runtime([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await meet(p), events_of(*p.viewer));
        send(*p.viewer, SessionCommand::AskSourceRecording{});
        CO_ASSERT(co_await wait_seen(*p.host, request_event(true)), events_of(*p.host));
        send(*p.host, SessionCommand::AnswerSourceRecording{true});
        CO_ASSERT(co_await wait_seen(*p.host, recording_line(kRecThisScreenText)),
                  events_of(*p.host));
        CO_ASSERT(co_await wait_seen(*p.viewer, recording_line(kRecRemoteRunningText)),
                  events_of(*p.viewer));
        co_await sleep_for(2000ms);
        send(*p.viewer, SessionCommand::StopSourceRecording{});
        CO_ASSERT(co_await wait_seen(*p.host, recording_line(kRecPreparingHandoverText), 30s),
                  events_of(*p.host));
        CO_ASSERT(co_await wait_seen(*p.viewer, recording_line(kRecFetchingText), 30s),
                  events_of(*p.viewer));
        const SessionEvent* got =
            co_await wait_seen(*p.viewer, recording_line(kHandoverReceivedText), 60s);
        CO_ASSERT(got, events_of(*p.viewer));
        received = got->get_if<SessionEvent::RecordingStatus>()->file;
        CO_ASSERT(co_await wait_seen(*p.host, recording_line(kHandoverSentText), 30s),
                  events_of(*p.host));
        co_await close_both(p);
    });
    ASSERT_TRUE(received.has_value());
    const auto kept = files_in(host_recordings);
    ASSERT_EQ(kept.size(), 1u) << "the host keeps exactly its finished MP4";
    EXPECT_EQ(kept[0].extension(), ".mp4");
    EXPECT_EQ(kept[0].string().find(".partial"), std::string::npos);
    EXPECT_EQ(received->parent_path(), viewer_recordings);
    EXPECT_EQ(files_in(viewer_recordings).size(), 1u) << "no partial file stays behind";
    EXPECT_EQ(contents(*received), contents(kept[0]));
    const Mp4Facts facts = probe_mp4(*received);
    EXPECT_EQ(facts.codec, "h264");
    EXPECT_EQ(facts.width, 1920);
    // About two seconds less the start-up, plus the stop's way. A slow (sanitised) build writes
    // fewer samples and skips indexes rather than stretching time.
    EXPECT_GE(facts.frames, 2);
    EXPECT_GE(facts.seconds, 1.0);  // the first frame and the encoder take their time
    EXPECT_LE(facts.seconds, 8.0);
}

}  // namespace
}  // namespace qm::session_test
