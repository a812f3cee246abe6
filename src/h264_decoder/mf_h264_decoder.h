#pragma once
// The viewer's H.264 decoder: one Annex B access unit in, at most one R, G, B picture out, with
// no reorder delay (libavcodec's native decoder, low-delay mode, slice threads). Units with an
// old timestamp and units before the first IDR are skipped, and a decoder that keeps holding
// units back is an error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "screen/avc_format.h"
#include "screen/screen_image.h"

namespace qm {

// What the decoder thread drives. The real decoder is MfH264Decoder; tests put stand-ins here.
class H264DecoderCodec {
public:
    virtual ~H264DecoderCodec() = default;

    // Decodes one access unit with its timestamp (100 ns units): a picture, nothing (skipped or
    // held back), or an error.
    virtual Result<std::optional<ScreenImage>> decode(
        ByteView access_unit, std::int64_t timestamp,
        std::chrono::steady_clock::time_point now) = 0;
};

class MfH264Decoder final : public H264DecoderCodec {
public:
    // A decoder for the format: width 48..4096, height 48..2304, both even, fps 1..120, else
    // "Размер кадра H.264 вне диапазона"; library failures carry its message and code.
    static Result<std::unique_ptr<MfH264Decoder>> create(const AvcFormat& format);

    ~MfH264Decoder() override;
    MfH264Decoder(const MfH264Decoder&) = delete;
    MfH264Decoder& operator=(const MfH264Decoder&) = delete;

    // Skips (nothing) a unit whose timestamp is not above the last one given to the decoder,
    // and units without an IDR until one was given; Annex B errors come from the unit check,
    // "Некорректный кадр H.264" for a negative timestamp. A picture is width x height of the
    // format; "Размер выхода H.264 не соответствует кадру" when the decoded size is not the
    // format's (up to the next multiple of 16). A unit the decoder finds unusable gives no
    // picture, like one it holds back; "Декодер H.264 удерживает слишком много кадров" when more
    // than 2 units in a row give no picture once one came out (18 before), or 12 s pass without
    // the first picture.
    Result<std::optional<ScreenImage>> decode(ByteView access_unit, std::int64_t timestamp,
                                              std::chrono::steady_clock::time_point now) override;

    Result<std::optional<ScreenImage>> decode(ByteView access_unit, std::int64_t timestamp) {
        return decode(access_unit, timestamp, std::chrono::steady_clock::now());
    }

    const AvcFormat& format() const { return format_; }

private:
    struct Codec;
    MfH264Decoder(std::unique_ptr<Codec> codec, AvcFormat format);

    // The newest picture the decoder has ready, if any.
    Result<std::optional<ScreenImage>> receive_frame();

    std::unique_ptr<Codec> codec_;
    AvcFormat format_;
    std::optional<std::int64_t> last_timestamp_;
    std::optional<std::chrono::steady_clock::time_point> waiting_since_;
    bool has_output_ = false;
    std::uint8_t held_ = 0;
};

}  // namespace qm
