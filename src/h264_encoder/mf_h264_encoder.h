#pragma once
// The H.264 encoder for low-latency screen streaming: NV12 pictures in, one Annex B access unit
// out for each picture, SPS and PPS before every IDR. Software coding on the CPU through
// libavcodec's x264; the GPU input path (desktop textures) does not exist on this system and
// reports itself unavailable.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

// The GPU device that desktop duplication would lend to the encoder; none exists here, so only
// a null pointer is ever passed.
struct GpuDevice;

// An NV12 picture on the GPU; none exists here, so every texture is refused.
struct Nv12Texture {};

// One access unit from the encoder: its bytes, the sample time of its picture (100 ns units)
// and whether the codec marked it a key frame.
struct H264EncoderOutput {
    Bytes bytes;
    std::int64_t sample_time = 0;
    bool key_frame = false;
};

// What the encoder thread drives. The real encoder is MfH264Encoder; tests put stand-ins here.
class H264EncoderCodec {
public:
    virtual ~H264EncoderCodec() = default;

    // True when a frame may take long enough that the owner must use the long deadlines.
    virtual bool slow() const = 0;

    // Hands one NV12 picture to the codec: true when taken, false when it cannot take one now
    // (an output must be collected first), an error otherwise.
    virtual Result<bool> submit_nv12(ByteView nv12, std::int64_t sample_time) = 0;

    // The same for a picture on the GPU.
    virtual Result<bool> submit_texture(const Nv12Texture& texture, std::int64_t sample_time) = 0;

    // The next access unit if there is one; never waits.
    virtual Result<std::optional<H264EncoderOutput>> poll_events() = 0;

    // Asks for the next picture taken to be coded as an IDR; true when the codec agreed.
    virtual bool force_key_frame() = 0;
};

// Width, height, fps and bitrate of a new encoder; a device asks for GPU input.
struct H264EncoderParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
    GpuDevice* device = nullptr;
};

class MfH264Encoder final : public H264EncoderCodec {
public:
    // A constant-bitrate Baseline encoder without B frames, one reference frame, CAVLC and a key
    // frame every fps pictures. Width and height even, 2..4096, fps 1..120, bitrate
    // 100000..50000000, else "Некорректный формат NV12"; a device gives
    // "DXGI Media Foundation недоступен на этой системе"; no encoder at all gives
    // "Кодировщик H.264 недоступен"; other failures carry the library's message and code.
    static Result<std::unique_ptr<MfH264Encoder>> create(const H264EncoderParams& params);

    ~MfH264Encoder() override;
    MfH264Encoder(const MfH264Encoder&) = delete;
    MfH264Encoder& operator=(const MfH264Encoder&) = delete;

    // x264 at its fastest preset codes a 1920 x 1080 picture in about 7 ms on four threads, far
    // inside the per-frame deadline, so it runs under the normal deadlines.
    bool slow() const override { return false; }

    // Exactly width x height x 3 / 2 bytes ("Некорректный кадр NV12") with a sample time that is
    // not negative and above the last one taken ("Некорректное время кадра NV12").
    Result<bool> submit_nv12(ByteView nv12, std::int64_t sample_time) override;

    // Always "Некорректная текстура NV12": no texture can belong to this encoder.
    Result<bool> submit_texture(const Nv12Texture& texture, std::int64_t sample_time) override;

    Result<std::optional<H264EncoderOutput>> poll_events() override;
    bool force_key_frame() override;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Bytes of one NV12 picture of this encoder.
    std::size_t frame_bytes() const {
        return std::size_t{width_} * height_ + std::size_t{width_} * height_ / 2;
    }

private:
    struct Codec;
    MfH264Encoder(std::unique_ptr<Codec> codec, std::uint32_t width, std::uint32_t height);

    std::unique_ptr<Codec> codec_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::optional<std::int64_t> last_sample_time_;
    bool force_key_ = false;
};

}  // namespace qm
