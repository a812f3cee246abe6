#pragma once
// R, G, B pixels to NV12 on the CPU, BT.709 limited range, in the fixed integer arithmetic that
// both ends of a stream agree on.

#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

// Converts width x height R, G, B pixels (rows top-down, packed) into out: the Y plane
// (width x height bytes) followed by the interleaved Cb, Cr plane (height / 2 rows of width
// bytes), each chroma pair from the sums over one 2 x 2 block. Width and height must be even and
// the sizes exact, else "Размер изображения не совпадает с форматом H.264".
Result<void> rgb_to_nv12(ByteView rgb, std::uint32_t width, std::uint32_t height,
                         std::span<std::uint8_t> out);

// The same conversion one pixel at a time: the reference that the vectorised form of
// rgb_to_nv12 must match byte for byte.
Result<void> rgb_to_nv12_reference(ByteView rgb, std::uint32_t width, std::uint32_t height,
                                   std::span<std::uint8_t> out);

// The luma of one pixel: ((47 R + 157 G + 16 B + 128) >> 8) + 16.
constexpr std::uint8_t nv12_luma(int r, int g, int b) {
    return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

// Cb and Cr of one 2 x 2 block from its sums of R, G and B (each 0..1020).
constexpr std::uint8_t nv12_cb(int sum_r, int sum_g, int sum_b) {
    int cb = (113 * sum_b - 87 * sum_g - 26 * sum_r + 512) >> 10;
    cb = cb < -112 ? -112 : cb > 112 ? 112 : cb;
    return static_cast<std::uint8_t>(cb + 128);
}
constexpr std::uint8_t nv12_cr(int sum_r, int sum_g, int sum_b) {
    // Within 16..240 for every input, so no clamp is needed.
    return static_cast<std::uint8_t>(((112 * sum_r - 102 * sum_g - 10 * sum_b + 512) >> 10) + 128);
}

}  // namespace qm
