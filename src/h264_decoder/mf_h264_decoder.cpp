#include "h264_decoder/mf_h264_decoder.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "avc_stream/avc_messages.h"
#include "h264_decoder/nv12_to_rgb.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace qm {
namespace {

constexpr std::size_t kMaxUnitSize = 8388608;
// Slice threads decode one picture in parallel without holding pictures back (frame threads
// would add a picture of delay per thread).
constexpr int kDecoderThreads = 4;
constexpr AVRational kSampleTimeBase{1, 10000000};
constexpr std::uint8_t kMaxHeldAfterFirst = 2;
constexpr std::uint8_t kMaxHeldBeforeFirst = 18;
constexpr std::chrono::seconds kFirstPictureWait{12};

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::string library_error(std::string_view what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return fmt::format("{}: {} ({})", what, text, code);
}

void quiet_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

std::uint32_t round_up_16(std::uint32_t v) {
    return (v + 15) / 16 * 16;
}

bool starts_with_start_code(ByteView unit) {
    if (unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) return true;
    return unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1;
}

}  // namespace

struct MfH264Decoder::Codec {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
};

MfH264Decoder::MfH264Decoder(std::unique_ptr<Codec> codec, AvcFormat format)
    : codec_(std::move(codec)), format_(format) {}

MfH264Decoder::~MfH264Decoder() = default;

Result<std::unique_ptr<MfH264Decoder>> MfH264Decoder::create(const AvcFormat& format) {
    if (!is_wire_avc_format(format))
        return fail(ErrorKind::InvalidInput, "Размер кадра H.264 вне диапазона");
    quiet_library_log();
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!decoder) return fail(ErrorKind::Other, "Декодер H.264 недоступен");

    auto codec = std::make_unique<Codec>();
    codec->context.reset(avcodec_alloc_context3(decoder));
    codec->frame.reset(av_frame_alloc());
    codec->packet.reset(av_packet_alloc());
    if (!codec->context || !codec->frame || !codec->packet)
        return fail(ErrorKind::Other, library_error("avcodec_alloc_context3", AVERROR(ENOMEM)));
    AVCodecContext* c = codec->context.get();
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = kDecoderThreads;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->pkt_timebase = kSampleTimeBase;
    if (const int ret = avcodec_open2(c, decoder, nullptr); ret < 0)
        return fail(ErrorKind::Other, library_error("avcodec_open2", ret));
    return std::unique_ptr<MfH264Decoder>(new MfH264Decoder(std::move(codec), format));
}

Result<std::optional<ScreenImage>> MfH264Decoder::decode(
    ByteView unit, std::int64_t timestamp, std::chrono::steady_clock::time_point now) {
    using Picture = std::optional<ScreenImage>;
    if (last_timestamp_ && *last_timestamp_ >= timestamp) return Picture{};
    auto key = check_annex_b_access_unit(unit);
    if (!key) return fail(std::move(key.error()));
    if (!last_timestamp_ && !*key) return Picture{};
    if (unit.size() < 5 || unit.size() > kMaxUnitSize || !starts_with_start_code(unit) ||
        timestamp < 0)
        return fail(ErrorKind::InvalidData, "Некорректный кадр H.264");

    AVPacket* pkt = codec_->packet.get();
    if (const int ret = av_new_packet(pkt, static_cast<int>(unit.size())); ret < 0)
        return fail(ErrorKind::Other, library_error("av_new_packet", ret));
    std::memcpy(pkt->data, unit.data(), unit.size());
    pkt->pts = timestamp;
    pkt->duration = 10000000 / format_.fps;
    const int sent = avcodec_send_packet(codec_->context.get(), pkt);
    av_packet_unref(pkt);
    // A unit the decoder refuses (invalid data included) is the decoder's failure; only a unit
    // it takes and holds back gives no picture, and the count of those decides when the stream
    // is given up.
    if (sent < 0) return fail(ErrorKind::InvalidData, library_error("avcodec_send_packet", sent));

    Result<std::optional<ScreenImage>> picture = receive_frame();
    if (!picture) return fail(std::move(picture.error()));
    last_timestamp_ = timestamp;

    if (!*picture) {
        if (held_ < 255) ++held_;
        if (!has_output_ && !waiting_since_) waiting_since_ = now;
        const bool too_many =
            has_output_ ? held_ > kMaxHeldAfterFirst : held_ > kMaxHeldBeforeFirst;
        const bool too_long = !has_output_ && now - *waiting_since_ > kFirstPictureWait;
        if (too_many || too_long)
            return fail(ErrorKind::InvalidData, "Декодер H.264 удерживает слишком много кадров");
        return Picture{};
    }
    has_output_ = true;
    held_ = 0;
    return picture;
}

Result<std::optional<ScreenImage>> MfH264Decoder::receive_frame() {
    AVFrame* f = codec_->frame.get();
    std::optional<ScreenImage> newest;
    for (;;) {
        const int ret = avcodec_receive_frame(codec_->context.get(), f);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
        if (ret < 0)
            return fail(ErrorKind::InvalidData, library_error("avcodec_receive_frame", ret));

        // The picture may be coded up to the next multiple of 16; the rows and columns beyond
        // the stream's size are left out.
        const std::uint32_t w = format_.width, h = format_.height;
        const int fw = f->width, fh = f->height;
        const bool size_ok = fw > 0 && fh > 0 && fw % 2 == 0 && fh % 2 == 0 &&
                             static_cast<std::uint32_t>(fw) >= w &&
                             static_cast<std::uint32_t>(fh) >= h &&
                             static_cast<std::uint32_t>(fw) <= round_up_16(w) &&
                             static_cast<std::uint32_t>(fh) <= round_up_16(h);
        if (!size_ok) {
            av_frame_unref(f);
            return fail(ErrorKind::InvalidData, "Размер выхода H.264 не соответствует кадру");
        }
        const bool planar = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
        if (!planar || f->linesize[0] < fw || f->linesize[1] < fw / 2 || f->linesize[2] < fw / 2) {
            av_frame_unref(f);
            return fail(ErrorKind::InvalidData, "Поток изменил размер кадра H.264");
        }
        newest =
            ScreenImage{w, h,
                        yuv420p_to_rgb(f->data[0], static_cast<std::size_t>(f->linesize[0]),
                                       f->data[1], static_cast<std::size_t>(f->linesize[1]),
                                       f->data[2], static_cast<std::size_t>(f->linesize[2]), w, h)};
        av_frame_unref(f);
    }
    return newest;
}

}  // namespace qm
