// The H.264 half of the screen streamer: keeps the encoder thread matched to the screen's size
// and frame rate, switches the stream from region frames to H.264 only once the viewer has
// confirmed the format, keeps one frame in flight, and refuses outputs that come back too late
// to be worth showing (they cost a key frame instead).
#include "screen/h264_route.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "avc_stream/avc_messages.h"
#include "h264_encoder/h264_encoder_worker.h"
#include "h264_encoder/sample_time.h"
#include "screen/screen_streamer.h"

namespace qm {

namespace {

constexpr std::string_view kUnsupportedFormatText =
    "Неподдерживаемый размер или частота кадров H.264";
constexpr std::string_view kNoDuplicationText = "DXGI недоступен";
constexpr std::string_view kWorkerStoppedText = "Поток обработки H.264 остановлен";
constexpr std::string_view kWorkerLateText = "Поток обработки H.264 не ответил вовремя";
constexpr std::string_view kFrameStaleText = "Кадр H.264 устарел";

constexpr std::int64_t kLateLimit = 900000;       // 90 ms in 100 ns units
constexpr std::int64_t kSlowLateLimit = 25000000;  // 2.5 s, for a software codec
constexpr std::uint32_t kDefaultBitrate = 8000000;

H264RouteOutcome region_route() { return H264RouteOutcome{}; }

H264RouteOutcome message_outcome(Bytes message) {
    return H264RouteOutcome{H264RouteOutcome::Kind::Message, std::move(message), {}};
}

H264RouteOutcome failed(std::string_view text) {
    return H264RouteOutcome{H264RouteOutcome::Kind::Failed, {}, std::string(text)};
}

bool supported_size(std::uint64_t width, std::uint64_t height) {
    return width >= 48 && width <= 4096 && height >= 48 && height <= 2304 && width % 2 == 0 &&
           height % 2 == 0;
}

// The reply a missing answer stands for: the worker gone, or its frame overdue.
std::optional<H264RouteOutcome> missing_reply(const H264EncoderWorker& worker, WorkerInstant now) {
    if (worker.gone()) return failed(kWorkerStoppedText);
    if (worker.in_flight() && worker.deadline_passed(now)) return failed(kWorkerLateText);
    return std::nullopt;
}

}  // namespace

H264RouteOutcome run_h264_route(ScreenStreamer& st) {
    const WorkerInstant now = WorkerClock::now();

    // The session's key-frame request rides on the encoder's next picture; a new encoder's first
    // output is a key frame anyway.
    if (st.idr_requested) {
        if (st.encoder) st.encoder->request_key_frame();
        st.idr_requested = false;
    }

    if (st.encoder_on_gpu && st.encoder && st.acknowledged_format == st.encoder_format) {
        auto message = encode_gpu_h264_frame(st, false);
        if (!message) return failed(message.error().text);
        return message_outcome(std::move(*message));
    }

    const std::uint32_t fps = std::clamp<std::uint32_t>(st.fps, 15, 60);
    const ScreenImage* image = st.pending ? &st.pending->image : st.previous ? &*st.previous : nullptr;
    if (image) {
        if (!supported_size(image->width, image->height)) return failed(kUnsupportedFormatText);
        const AvcFormat format{static_cast<std::uint32_t>(image->width),
                               static_cast<std::uint32_t>(image->height), fps};
        if (!st.encoder || st.encoder_format != format) {
            const std::uint32_t bitrate =
                st.bitrate ? std::clamp<std::uint32_t>(*st.bitrate, 500000, 20000000) : kDefaultBitrate;
            // There is no GPU encoder on this platform: the duplication is still required for a
            // GPU request, and the codec then runs on the CPU from its pixels.
            if (st.gpu_requested && !st.dxgi) return failed(kNoDuplicationText);
            auto worker = H264EncoderWorker::start(format, bitrate, st.encoder_wake, nullptr, now);
            if (!worker) return failed(worker.error().text);
            const bool had_encoder = st.encoder != nullptr;
            st.encoder = std::make_shared<H264EncoderWorker>(std::move(*worker));
            st.encoder_format = format;
            st.encoder_on_gpu = false;
            if (had_encoder) st.encoder->request_key_frame();
            st.previous.reset();
            st.h264_started = false;
            st.h264_primed = false;
            st.late_frame_dropped = false;
            return region_route();
        }
    } else if (!st.encoder) {
        return region_route();
    }

    H264EncoderWorker& worker = *st.encoder;
    if (st.encoder_on_gpu) {
        auto reply = worker.take_reply();
        if (!reply) {
            if (auto e = missing_reply(worker, now)) return *e;
        } else if (reply->kind == H264EncoderReply::Kind::Failed) {
            return failed(reply->error.text);
        }
        return region_route();
    }

    const std::int64_t t = sample_time_100ns(now);
    std::optional<Bytes> output;
    if (auto reply = worker.take_reply()) {
        if (reply->kind == H264EncoderReply::Kind::Failed) return failed(reply->error.text);
        if (reply->kind == H264EncoderReply::Kind::AccessUnit) {
            const std::int64_t limit = worker.slow() ? kSlowLateLimit : kLateLimit;
            const std::int64_t s = reply->unit.sample_time;
            if (t - s > limit) {
                if ((st.h264_started || st.late_frame_dropped) &&
                    !(st.tolerate_late_frames && st.late_frames < 3)) {
                    // Late even by the long limit: the codec cannot keep up at all.
                    if (worker.slow()) return failed(kFrameStaleText);
                    // A busy machine makes the codec slower than the short limit allows: the
                    // long limit holds from now on, and this output still costs a key frame.
                    worker.set_slow(true);
                    st.late_frames = 0;
                }
                worker.request_key_frame();
                if (st.late_frames < 255) st.late_frames += 1;
                st.late_frame_dropped = true;
                st.force_full_capture = true;
                st.h264_started = false;
            } else {
                st.late_frames = 0;
                auto message = build_h264_frame_message(st.encoder_format.width,
                                                        st.encoder_format.height,
                                                        st.encoder_format.fps, reply->unit.bytes, s);
                if (!message) return failed(message.error().text);
                output = std::move(*message);
                if (st.acknowledged_format == st.encoder_format) st.h264_started = true;
            }
        }
    } else if (auto e = missing_reply(worker, now)) {
        return *e;
    }

    if (st.h264_started) {
        if (!worker.in_flight() && (!output || st.pipelined) && st.pending) {
            PendingFrame frame = std::move(*st.pending);
            st.pending.reset();
            auto taken = worker.submit(frame.image, t, now);
            if (!taken || !*taken) st.pending = std::move(frame);
            if (!taken) return failed(taken.error().text);
        }
        return message_outcome(output ? std::move(*output) : Bytes{});
    }

    const ScreenImage* newest = st.pending ? &st.pending->image : st.previous ? &*st.previous : nullptr;
    if (st.acknowledged_format == st.encoder_format && !worker.in_flight() && newest) {
        ScreenImage copy = *newest;
        auto taken = worker.submit(copy, t, now);
        if (!taken) return failed(taken.error().text);
        if (*taken) st.h264_primed = true;
    }
    if (st.h264_primed && st.acknowledged_format) {
        if (*st.acknowledged_format == st.encoder_format) return message_outcome(Bytes{});
        return region_route();
    }
    return region_route();
}

Result<Bytes> encode_gpu_h264_frame(ScreenStreamer& streamer, bool allow_submit) {
    (void)streamer;
    (void)allow_submit;
    return fail(ErrorKind::Other, "the GPU H.264 path is unavailable");
}

bool h264_encoder_busy_in_slow_mode(const ScreenStreamer& streamer) {
    return streamer.encoder && streamer.encoder->slow() && streamer.encoder->in_flight();
}

void stop_h264_encoder(ScreenStreamer& streamer) { streamer.encoder.reset(); }

}  // namespace qm
