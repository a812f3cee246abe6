#include "h264_encoder/h264_encoder_session.h"

#include <algorithm>
#include <string>

#include "avc_stream/avc_messages.h"
#include "h264_encoder/nv12_convert.h"

namespace qm {
namespace {

constexpr std::string_view kWrongSize = "Размер изображения не совпадает с форматом H.264";

}  // namespace

std::uint32_t h264_session_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                   std::uint32_t requested) {
    const std::uint64_t natural = std::uint64_t{width} * height * fps / 8;
    const std::uint64_t bounded =
        std::min<std::uint64_t>(std::max<std::uint64_t>(natural, 600000), 16000000);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bounded, requested));
}

Result<H264EncoderSession> H264EncoderSession::open(const AvcFormat& format,
                                                    std::uint32_t requested_bitrate,
                                                    GpuDevice* device,
                                                    const H264EncoderFactory& factory) {
    const std::uint32_t bitrate =
        h264_session_bitrate(format.width, format.height, format.fps, requested_bitrate);
    const H264EncoderParams params{format.width, format.height, format.fps, bitrate, device};
    Result<std::unique_ptr<H264EncoderCodec>> codec;
    if (factory) {
        codec = factory(params);
    } else {
        auto made = MfH264Encoder::create(params);
        if (made)
            codec = std::unique_ptr<H264EncoderCodec>(std::move(*made));
        else
            codec = fail(std::move(made.error()));
    }
    if (!codec) return fail(std::move(codec.error()));
    if (!*codec) return fail(ErrorKind::Other, "Кодировщик H.264 недоступен");
    Bytes staging;
    if (!device) staging.assign(std::size_t{format.width} * format.height * 3 / 2, 0);
    return H264EncoderSession(std::move(*codec), format, bitrate, std::move(staging));
}

void H264EncoderSession::request_key_frame() {
    if (first_ && expected_ == Expect::None) return;
    force_key_ = true;
}

Result<bool> H264EncoderSession::feed(const H264EncodeJob& job, WorkerInstant now) {
    if (expected_ != Expect::None) return false;
    if (!wait_start_) wait_start_ = now;
    bool key_forced = false;
    if (force_key_) key_forced = codec_->force_key_frame();

    Result<bool> taken = false;
    if (const auto* texture = std::get_if<Nv12Texture>(&job.picture)) {
        taken = codec_->submit_texture(*texture, job.sample_time);
    } else {
        const ScreenImage& image = std::get<ScreenImage>(job.picture);
        const std::size_t w = format_.width, h = format_.height;
        if (image.width != w || image.height != h || image.pixels.size() != w * h * 3 ||
            staging_.size() != w * h * 3 / 2)
            return fail(ErrorKind::InvalidInput, std::string(kWrongSize));
        if (auto converted = rgb_to_nv12(image.pixels, format_.width, format_.height, staging_);
            !converted)
            return fail(std::move(converted.error()));
        taken = codec_->submit_nv12(staging_, job.sample_time);
    }
    if (!taken) return fail(std::move(taken.error()));
    if (!*taken) return false;
    force_key_ = false;
    expected_ = (key_forced || first_) ? Expect::Key : Expect::Plain;
    wait_start_ = now;
    return true;
}

Result<std::optional<H264AccessUnit>> H264EncoderSession::poll_output(WorkerInstant now) {
    auto polled = codec_->poll_events();
    if (!polled) return fail(std::move(polled.error()));
    if (!*polled) {
        const auto limit = first_           ? kWorkerFirstFrameTimeout
                           : codec_->slow() ? kWorkerSlowFrameTimeout
                                            : kWorkerFrameTimeout;
        if (wait_start_ && now - *wait_start_ >= limit)
            return fail(ErrorKind::TimedOut, "Кодировщик H.264 перестал обрабатывать кадры");
        return std::optional<H264AccessUnit>{};
    }
    if (expected_ == Expect::None)
        return fail(ErrorKind::InvalidData, "Лишний кадр от кодировщика H.264");
    const bool key_required = expected_ == Expect::Key;
    expected_ = Expect::None;
    wait_start_.reset();
    first_ = false;
    H264EncoderOutput& out = **polled;
    auto key = check_annex_b_access_unit(out.bytes);
    if (!key) return fail(std::move(key.error()));
    if (key_required && !*key)
        return fail(ErrorKind::InvalidData, "Кодировщик H.264 не выдал запрошенный ключевой кадр");
    return std::optional<H264AccessUnit>(
        H264AccessUnit{std::move(out.bytes), out.sample_time, *key});
}

}  // namespace qm
