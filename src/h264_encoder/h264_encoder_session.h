#pragma once
// The encoder thread's state: the codec, the NV12 staging buffer that the CPU conversion writes
// into, and what output the thread waits for since when.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "avc_stream/worker_flight.h"
#include "core/bytes.h"
#include "core/error.h"
#include "h264_encoder/mf_h264_encoder.h"
#include "screen/avc_format.h"
#include "screen/screen_image.h"

namespace qm {

// Makes the codec for a session, on the encoder thread. Empty means MfH264Encoder::create.
using H264EncoderFactory =
    std::function<Result<std::unique_ptr<H264EncoderCodec>>(const H264EncoderParams&)>;

// The bitrate a session asks of its codec: w x h x fps / 8, at least 600000, at most 16000000,
// and never above the requested one.
std::uint32_t h264_session_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                   std::uint32_t requested);

// One picture for the encoder thread: the capture's pixels or a texture, its sample time and
// whether it must be a key frame.
struct H264EncodeJob {
    std::variant<ScreenImage, Nv12Texture> picture;
    std::int64_t sample_time = 0;
    bool key_frame = false;
};

// One checked access unit: Annex B bytes, the sample time of its picture, and whether it holds
// an IDR.
struct H264AccessUnit {
    Bytes bytes;
    std::int64_t sample_time = 0;
    bool key_frame = false;
};

class H264EncoderSession {
public:
    // Opens the codec for the format with h264_session_bitrate of the requested bitrate; without
    // a device the zeroed staging buffer of w x h x 3 / 2 bytes is made. Codec errors are
    // returned.
    static Result<H264EncoderSession> open(const AvcFormat& format, std::uint32_t requested_bitrate,
                                           GpuDevice* device,
                                           const H264EncoderFactory& factory = {});

    // The codec asks for the long deadlines.
    bool slow() const { return codec_->slow(); }

    // A job asked for a key frame: the next picture taken is forced to be one, unless no picture
    // has been taken yet (the first output is a key frame anyway).
    void request_key_frame();

    // Hands the job to the codec unless an output is still awaited (then false). Pixels must be
    // the format's size ("Размер изображения не совпадает с форматом H.264"); they are converted
    // into the staging buffer first. Codec errors are returned.
    Result<bool> feed(const H264EncodeJob& job, WorkerInstant now);

    // The awaited output, checked; nothing yet; or an error: the codec's, "Кодировщик H.264
    // перестал обрабатывать кадры" when waiting since 12 s for the first frame (2.5 s for a slow
    // codec, 450 ms otherwise), "Лишний кадр от кодировщика H.264" for an output nobody awaited,
    // the Annex B check's, or "Кодировщик H.264 не выдал запрошенный ключевой кадр".
    Result<std::optional<H264AccessUnit>> poll_output(WorkerInstant now);

    std::uint32_t bitrate() const { return bitrate_; }
    const AvcFormat& format() const { return format_; }

private:
    enum class Expect { None, Plain, Key };

    H264EncoderSession(std::unique_ptr<H264EncoderCodec> codec, AvcFormat format,
                       std::uint32_t bitrate, Bytes staging)
        : codec_(std::move(codec)),
          format_(format),
          bitrate_(bitrate),
          staging_(std::move(staging)) {}

    std::unique_ptr<H264EncoderCodec> codec_;
    AvcFormat format_;
    std::uint32_t bitrate_ = 0;
    Bytes staging_;
    std::optional<WorkerInstant> wait_start_;
    bool force_key_ = false;
    bool first_ = true;
    Expect expected_ = Expect::None;
};

}  // namespace qm
