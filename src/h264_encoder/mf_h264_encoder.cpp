#include "h264_encoder/mf_h264_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace qm {
namespace {

constexpr std::string_view kBadFormat = "Некорректный формат NV12";
constexpr std::string_view kBadFrame = "Некорректный кадр NV12";
constexpr std::string_view kBadTime = "Некорректное время кадра NV12";
constexpr std::string_view kBadTexture = "Некорректная текстура NV12";
constexpr std::string_view kNoGpuInput = "DXGI Media Foundation недоступен на этой системе";
constexpr std::string_view kNoEncoder = "Кодировщик H.264 недоступен";

// Up to four encoder threads: four measured fastest at full HD; more threads or the automatic
// count were slower. Fewer cores get one thread per core.
int encoder_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw, 1u, 4u));
}
// Sample times are 100 ns units, used as the codec's timestamps unchanged.
constexpr AVRational kSampleTimeBase{1, 10000000};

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

// The library writes its notes to stderr; only real errors are worth that.
void quiet_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace

struct MfH264Encoder::Codec {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
};

MfH264Encoder::MfH264Encoder(std::unique_ptr<Codec> codec, std::uint32_t width,
                             std::uint32_t height)
    : codec_(std::move(codec)), width_(width), height_(height) {}

MfH264Encoder::~MfH264Encoder() = default;

Result<std::unique_ptr<MfH264Encoder>> MfH264Encoder::create(const H264EncoderParams& p) {
    const bool size_ok = p.width % 2 == 0 && p.height % 2 == 0 && p.width >= 2 && p.width <= 4096 &&
                         p.height >= 2 && p.height <= 4096;
    if (!size_ok || p.fps < 1 || p.fps > 120 || p.bitrate < 100000 || p.bitrate > 50000000)
        return fail(ErrorKind::InvalidInput, std::string(kBadFormat));
    if (p.device) return fail(ErrorKind::Other, std::string(kNoGpuInput));
    quiet_library_log();

    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder) return fail(ErrorKind::Other, std::string(kNoEncoder));

    auto codec = std::make_unique<Codec>();
    codec->context.reset(avcodec_alloc_context3(encoder));
    codec->frame.reset(av_frame_alloc());
    codec->packet.reset(av_packet_alloc());
    if (!codec->context || !codec->frame || !codec->packet)
        return fail(ErrorKind::Other, library_error("avcodec_alloc_context3", AVERROR(ENOMEM)));

    AVCodecContext* c = codec->context.get();
    c->width = static_cast<int>(p.width);
    c->height = static_cast<int>(p.height);
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->time_base = kSampleTimeBase;
    c->framerate = AVRational{static_cast<int>(p.fps), 1};
    c->sample_aspect_ratio = AVRational{1, 1};
    c->gop_size = static_cast<int>(p.fps);  // one key frame per second of pictures
    c->max_b_frames = 0;
    c->refs = 1;
    // Constant bitrate: the average, capped over a buffer of one second (half a second left a
    // full HD key frame of a desktop visibly soft).
    c->bit_rate = p.bitrate;
    c->rc_max_rate = p.bitrate;
    c->rc_buffer_size = static_cast<int>(p.bitrate);
    c->thread_count = encoder_threads();
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    // Baseline gives CAVLC; zerolatency gives one packet out for each picture in, with no
    // look-ahead; forced-idr makes a requested key frame an IDR with SPS and PPS in front.
    // Forcing slice threads on top of zerolatency's own choice measured slower on moving
    // pictures, so the threading stays the library's.
    const std::pair<const char*, const char*> options[] = {{"preset", "ultrafast"},
                                                           {"tune", "zerolatency"},
                                                           {"profile", "baseline"},
                                                           {"forced-idr", "1"}};
    for (const auto& [name, value] : options) {
        const int ret = av_opt_set(c->priv_data, name, value, 0);
        if (ret < 0) return fail(ErrorKind::Other, library_error(name, ret));
    }
    if (const int ret = avcodec_open2(c, encoder, nullptr); ret < 0)
        return fail(ErrorKind::Other, library_error("avcodec_open2", ret));

    AVFrame* f = codec->frame.get();
    f->format = AV_PIX_FMT_NV12;
    f->width = c->width;
    f->height = c->height;
    if (const int ret = av_frame_get_buffer(f, 0); ret < 0)
        return fail(ErrorKind::Other, library_error("av_frame_get_buffer", ret));
    return std::unique_ptr<MfH264Encoder>(new MfH264Encoder(std::move(codec), p.width, p.height));
}

Result<bool> MfH264Encoder::submit_nv12(ByteView nv12, std::int64_t sample_time) {
    if (nv12.size() != frame_bytes()) return fail(ErrorKind::InvalidInput, std::string(kBadFrame));
    if (sample_time < 0 || (last_sample_time_ && sample_time <= *last_sample_time_))
        return fail(ErrorKind::InvalidInput, std::string(kBadTime));

    AVFrame* f = codec_->frame.get();
    // The codec may still hold the previous picture's buffer; this gives a fresh one then.
    if (const int ret = av_frame_make_writable(f); ret < 0)
        return fail(ErrorKind::Other, library_error("av_frame_make_writable", ret));
    const std::size_t w = width_;
    const std::uint8_t* luma = nv12.data();
    const std::uint8_t* chroma = nv12.data() + w * height_;
    for (std::size_t y = 0; y < height_; ++y)
        std::memcpy(f->data[0] + y * static_cast<std::size_t>(f->linesize[0]), luma + y * w, w);
    for (std::size_t y = 0; y < height_ / 2; ++y)
        std::memcpy(f->data[1] + y * static_cast<std::size_t>(f->linesize[1]), chroma + y * w, w);
    f->pts = sample_time;
    f->pict_type = force_key_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

    const int ret = avcodec_send_frame(codec_->context.get(), f);
    if (ret == AVERROR(EAGAIN)) return false;
    if (ret < 0) return fail(ErrorKind::Other, library_error("avcodec_send_frame", ret));
    last_sample_time_ = sample_time;
    force_key_ = false;
    return true;
}

Result<bool> MfH264Encoder::submit_texture(const Nv12Texture&, std::int64_t) {
    return fail(ErrorKind::InvalidInput, std::string(kBadTexture));
}

Result<std::optional<H264EncoderOutput>> MfH264Encoder::poll_events() {
    AVPacket* pkt = codec_->packet.get();
    const int ret = avcodec_receive_packet(codec_->context.get(), pkt);
    if (ret == AVERROR(EAGAIN)) return std::optional<H264EncoderOutput>{};
    if (ret < 0) return fail(ErrorKind::Other, library_error("avcodec_receive_packet", ret));
    H264EncoderOutput out;
    out.bytes.assign(pkt->data, pkt->data + pkt->size);
    out.sample_time = pkt->pts;
    out.key_frame = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(pkt);
    return std::optional<H264EncoderOutput>(std::move(out));
}

bool MfH264Encoder::force_key_frame() {
    force_key_ = true;
    return true;
}

}  // namespace qm
