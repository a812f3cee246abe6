// Time and bytes per 1920 x 1080 frame of the H.264 road: the R, G, B to NV12 conversion, the
// encoder (conversion included, as the encoder thread runs it) on a moving stream and on key
// frames, the decoder (conversion back included) on that stream, and one frame's round trip
// through the encoder thread, "QMSCREENH" and the decoder thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "avc_stream/avc_messages.h"
#include "h264_decoder/h264_decoder_worker.h"
#include "h264_decoder/mf_h264_decoder.h"
#include "h264_decoder/nv12_to_rgb.h"
#include "h264_encoder/h264_encoder_session.h"
#include "h264_encoder/h264_encoder_worker.h"
#include "h264_encoder/mf_h264_encoder.h"
#include "h264_encoder/nv12_convert.h"
#include "screen/test_pictures.h"

namespace qm {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 30;
constexpr std::uint32_t kFrames = 60;        // two seconds: two key frames at one a second
constexpr std::uint32_t kBitrate = 7776000;  // the session's rule for 1920 x 1080 at 30 fps

enum Scene { Desktop = 0, Photo = 1 };

// Frame i of a moving scene: the desktop scrolls up by two rows a frame and a photo window
// slides right by four pixels; or the photo scrolls under a still desktop window.
class MovingScene {
public:
    explicit MovingScene(int scene)
        : scene_(scene),
          desktop_(test::desktop_picture(kWidth, kHeight + 2 * kFrames, 1)),
          photo_(test::photo_picture(scene == Photo ? kWidth : 480,
                                     scene == Photo ? kHeight + 2 * kFrames : 360, 2)) {}

    ScreenImage frame(std::uint32_t i) const {
        const ScreenImage& back = scene_ == Desktop ? desktop_ : photo_;
        const ScreenImage& front = scene_ == Desktop ? photo_ : desktop_;
        ScreenImage out{kWidth, kHeight, Bytes(std::size_t{kWidth} * kHeight * 3)};
        const std::size_t top = std::size_t{i % kFrames} * 2;
        std::copy_n(back.pixels.begin() + top * kWidth * 3, out.pixels.size(), out.pixels.begin());
        const std::size_t fw = 480, fh = 360, fx = 200 + std::size_t{i % kFrames} * 4, fy = 300;
        for (std::size_t y = 0; y < fh; ++y)
            std::copy_n(front.pixels.begin() + (y * front.width) * 3, fw * 3,
                        out.pixels.begin() + ((fy + y) * kWidth + fx) * 3);
        return out;
    }

private:
    int scene_;
    ScreenImage desktop_;
    ScreenImage photo_;
};

const MovingScene& scene(int which) {
    static const MovingScene desktop(Desktop), photo(Photo);
    return which == Desktop ? desktop : photo;
}

std::unique_ptr<MfH264Encoder> make_encoder() {
    auto encoder = MfH264Encoder::create({kWidth, kHeight, kFps, kBitrate});
    return encoder ? std::move(*encoder) : nullptr;
}

// The access units of the scene's stream, encoded once.
const std::vector<Bytes>& stream_units(int which) {
    static std::vector<Bytes> units[2];
    if (units[which].empty()) {
        auto encoder = make_encoder();
        Bytes nv12(encoder->frame_bytes());
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            (void)rgb_to_nv12(scene(which).frame(i).pixels, kWidth, kHeight, nv12);
            (void)encoder->submit_nv12(nv12, i + 1);
            units[which].push_back((*encoder->poll_events())->bytes);
        }
    }
    return units[which];
}

void BM_RgbToNv12(benchmark::State& state) {
    const ScreenImage frame = scene(static_cast<int>(state.range(0))).frame(0);
    Bytes nv12(std::size_t{kWidth} * kHeight * 3 / 2);
    for (auto _ : state) benchmark::DoNotOptimize(rgb_to_nv12(frame.pixels, kWidth, kHeight, nv12));
}

void BM_Nv12ToRgb(benchmark::State& state) {
    const ScreenImage frame = scene(static_cast<int>(state.range(0))).frame(0);
    Bytes nv12(std::size_t{kWidth} * kHeight * 3 / 2);
    (void)rgb_to_nv12(frame.pixels, kWidth, kHeight, nv12);
    for (auto _ : state)
        benchmark::DoNotOptimize(nv12_to_rgb(nv12, kWidth, kHeight, kWidth, kHeight));
}

// Encodes the two-second stream, one frame per iteration (the first is the codec's first key
// frame, the 31st the periodic one); key_each forces every frame to be a key frame.
void encode_stream(benchmark::State& state, bool key_each) {
    const MovingScene& s = scene(static_cast<int>(state.range(0)));
    auto encoder = make_encoder();
    if (!encoder) {
        state.SkipWithError("no encoder");
        return;
    }
    Bytes nv12(encoder->frame_bytes());
    std::uint32_t i = 0;
    std::uint64_t bytes = 0, keys = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const ScreenImage frame = s.frame(i);
        if (key_each) encoder->force_key_frame();
        state.ResumeTiming();
        (void)rgb_to_nv12(frame.pixels, kWidth, kHeight, nv12);
        (void)encoder->submit_nv12(nv12, ++i);
        auto out = encoder->poll_events();
        if (!out || !*out) {
            state.SkipWithError("no output");
            return;
        }
        bytes += (*out)->bytes.size();
        keys += (*out)->key_frame ? 1 : 0;
    }
    state.counters["bytes_per_frame"] = static_cast<double>(bytes) / i;
    state.counters["key_frames"] = static_cast<double>(keys);
}

void BM_EncodeStream(benchmark::State& state) {
    encode_stream(state, false);
}
void BM_EncodeKeyFrames(benchmark::State& state) {
    encode_stream(state, true);
}

void BM_DecodeStream(benchmark::State& state) {
    const std::vector<Bytes>& units = stream_units(static_cast<int>(state.range(0)));
    auto decoder = MfH264Decoder::create({kWidth, kHeight, kFps});
    if (!decoder) {
        state.SkipWithError("no decoder");
        return;
    }
    std::uint32_t i = 0;
    for (auto _ : state) {
        auto picture = (*decoder)->decode(units[i], i + 1);
        ++i;
        if (!picture || !*picture) {
            state.SkipWithError("no picture");
            return;
        }
    }
}

class Wakes {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    void wait_for(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// One frame from the owner's submission to the encoder thread until the decoded picture is back
// from the decoder thread, as host and viewer see it without the network in between.
void BM_WorkerRoundTrip(benchmark::State& state) {
    const MovingScene& s = scene(static_cast<int>(state.range(0)));
    const AvcFormat format{kWidth, kHeight, kFps};
    Wakes enc_wakes, dec_wakes;
    int enc_seen = 1, dec_seen = 1;
    auto encoder = H264EncoderWorker::start(format, 8000000, enc_wakes.callback(), nullptr);
    auto decoder = H264DecoderWorker::start(format, dec_wakes.callback());
    enc_wakes.wait_for(1);
    dec_wakes.wait_for(1);
    encoder->take_reply();
    decoder->take_reply();
    std::uint32_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ScreenImage frame = s.frame(i);
        state.ResumeTiming();
        const std::int64_t t = 1 + std::int64_t{++i} * 333333;
        (void)encoder->submit(frame, t, WorkerClock::now());
        enc_wakes.wait_for(++enc_seen);
        auto unit = encoder->take_reply();
        auto message = build_h264_frame_message(kWidth, kHeight, kFps, unit->unit.bytes, t);
        (void)decoder->submit(std::move(*message), WorkerClock::now());
        dec_wakes.wait_for(++dec_seen);
        auto picture = decoder->take_reply();
        if (picture->kind != H264DecoderReply::Kind::Picture) {
            state.SkipWithError("no picture");
            return;
        }
    }
}

}  // namespace

BENCHMARK(BM_RgbToNv12)->Arg(Desktop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Nv12ToRgb)->Arg(Desktop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeStream)
    ->Arg(Desktop)
    ->Arg(Photo)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncodeKeyFrames)
    ->Arg(Desktop)
    ->Arg(Photo)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeStream)
    ->Arg(Desktop)
    ->Arg(Photo)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WorkerRoundTrip)
    ->Arg(Desktop)
    ->Arg(Photo)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace qm

BENCHMARK_MAIN();
