#pragma once
// Baseline JPEG coding of R, G, B pictures for screen frames and regions.

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "screen/screen_image.h"

namespace qm {

enum class JpegSampling {
    Full444,     // no chroma subsampling
    Halved420,   // chroma halved both ways
};

// A baseline JPEG of width x height (each 1 to 65535) R, G, B pixels (exactly width x height x 3
// bytes) at quality 1 to 100, with the encoder's standard tables.
Result<Bytes> encode_jpeg_rgb(std::uint64_t width, std::uint64_t height, ByteView pixels,
                              int quality, JpegSampling sampling);

struct JpegSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Decodes an 8-bit, three-component JPEG into R, G, B pixels. With expected, the picture must
// have exactly that size. Errors: the decoder's text, "У изображения нет размеров",
// "Неверный формат кадра", "Неверный размер JPEG" (wrong size, or more than 22369621 pixels).
Result<ScreenImage> decode_jpeg_rgb(ByteView jpeg, std::optional<JpegSize> expected);

}  // namespace qm
