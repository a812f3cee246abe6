#pragma once
// Decoded YUV 4:2:0 pictures to R, G, B pixels, BT.709 limited range, in the fixed integer
// arithmetic that both ends of a stream agree on.

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

// R, G and B of one pixel from its luma and its block's U and V: with Y' = max(Y, 16),
// R = (298 Y' + 459 V - 63392) >> 8, G = (298 Y' - 55 U - 136 V + 19808) >> 8,
// B = (298 Y' + 541 U - 73888) >> 8, each clamped to 0..255.
struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};
constexpr Rgb yuv_to_rgb(int y, int u, int v) {
    const int luma = 298 * (y < 16 ? 16 : y);
    const auto clamp = [](int c) {
        return static_cast<std::uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c);
    };
    return {clamp((luma + 459 * v - 63392) >> 8), clamp((luma - 55 * u - 136 * v + 19808) >> 8),
            clamp((luma + 541 * u - 73888) >> 8)};
}

// NV12 bytes with stride bytes per row in both planes and padded_height rows of Y (the U, V
// plane starts at stride x padded_height) to width x height R, G, B pixels, rows top-down.
// Requires padded_height >= height, stride >= width, padded_height even and at least
// stride x (padded_height + padded_height / 2) bytes, else "Кадр NV12 меньше заявленного
// размера"; width and height must be even.
Result<Bytes> nv12_to_rgb(ByteView nv12, std::uint32_t width, std::uint32_t height,
                          std::uint32_t stride, std::uint32_t padded_height);

// The same from three planes (Y, U, V) with their strides, as the decoder hands them out; the
// caller guarantees an even width and planes of height rows (height / 2 rounded up for U and V)
// of their strides.
Bytes yuv420p_to_rgb(const std::uint8_t* y_plane, std::size_t y_stride, const std::uint8_t* u_plane,
                     std::size_t u_stride, const std::uint8_t* v_plane, std::size_t v_stride,
                     std::uint32_t width, std::uint32_t height);

// The same two conversions one pixel at a time: the references that the vectorised forms must
// match byte for byte.
Result<Bytes> nv12_to_rgb_reference(ByteView nv12, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t stride, std::uint32_t padded_height);
Bytes yuv420p_to_rgb_reference(const std::uint8_t* y_plane, std::size_t y_stride,
                               const std::uint8_t* u_plane, std::size_t u_stride,
                               const std::uint8_t* v_plane, std::size_t v_stride, std::uint32_t width,
                               std::uint32_t height);

}  // namespace qm
