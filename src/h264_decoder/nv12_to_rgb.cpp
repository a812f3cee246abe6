#include "h264_decoder/nv12_to_rgb.h"

#include "avc_stream/parallel_rows.h"

namespace qm {
namespace {

std::uint8_t clamp_channel(int c) {
    return static_cast<std::uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c);
}

void put_pixel(std::uint8_t* dst, int y, int red_term, int green_term, int blue_term) {
    const int luma = 298 * (y < 16 ? 16 : y);
    dst[0] = clamp_channel((luma + red_term) >> 8);
    dst[1] = clamp_channel((luma + green_term) >> 8);
    dst[2] = clamp_channel((luma + blue_term) >> 8);
}

// Converts lines of 2 x 2 blocks [first, last): chroma row by of the U and V sources (u_step
// bytes apart within a row: 2 for interleaved NV12, 1 for planes) with two luma rows each. The
// chroma terms of yuv_to_rgb are computed once per block.
void convert_blocks(const std::uint8_t* y_plane, std::size_t y_stride, const std::uint8_t* u_plane,
                    std::size_t u_stride, const std::uint8_t* v_plane, std::size_t v_stride,
                    std::size_t uv_step, std::size_t width, std::size_t height, std::uint8_t* out,
                    std::size_t first, std::size_t last) {
    for (std::size_t by = first; by < last; ++by) {
        const std::uint8_t* luma0 = y_plane + by * 2 * y_stride;
        const std::uint8_t* luma1 = luma0 + y_stride;
        const std::uint8_t* u_row = u_plane + by * u_stride;
        const std::uint8_t* v_row = v_plane + by * v_stride;
        std::uint8_t* dst0 = out + by * 2 * width * 3;
        std::uint8_t* dst1 = dst0 + width * 3;
        const bool second_row = by * 2 + 1 < height;
        for (std::size_t x = 0; x < width; x += 2) {
            const int u = u_row[(x / 2) * uv_step];
            const int v = v_row[(x / 2) * uv_step];
            const int red = 459 * v - 63392;
            const int green = -55 * u - 136 * v + 19808;
            const int blue = 541 * u - 73888;
            put_pixel(dst0 + x * 3, luma0[x], red, green, blue);
            put_pixel(dst0 + x * 3 + 3, luma0[x + 1], red, green, blue);
            if (second_row) {
                put_pixel(dst1 + x * 3, luma1[x], red, green, blue);
                put_pixel(dst1 + x * 3 + 3, luma1[x + 1], red, green, blue);
            }
        }
    }
}

}  // namespace

Result<Bytes> nv12_to_rgb(ByteView nv12, std::uint32_t width, std::uint32_t height,
                          std::uint32_t stride, std::uint32_t padded_height) {
    const std::size_t s = stride, p = padded_height;
    if (p < height || s < width || p % 2 != 0 || nv12.size() < s * (p + p / 2) || width % 2 != 0 ||
        height % 2 != 0)
        return fail(ErrorKind::InvalidData, "Кадр NV12 меньше заявленного размера");
    Bytes out(std::size_t{width} * height * 3);
    const std::uint8_t* y_plane = nv12.data();
    const std::uint8_t* uv = nv12.data() + s * p;
    std::uint8_t* dst = out.data();
    for_row_bands(height / 2, std::size_t{width} * 2, [=](std::size_t first, std::size_t last) {
        convert_blocks(y_plane, s, uv, s, uv + 1, s, 2, width, height, dst, first, last);
    });
    return out;
}

Bytes yuv420p_to_rgb(const std::uint8_t* y_plane, std::size_t y_stride, const std::uint8_t* u_plane,
                     std::size_t u_stride, const std::uint8_t* v_plane, std::size_t v_stride,
                     std::uint32_t width, std::uint32_t height) {
    Bytes out(std::size_t{width} * height * 3);
    std::uint8_t* dst = out.data();
    for_row_bands((std::size_t{height} + 1) / 2, std::size_t{width} * 2,
                  [=](std::size_t first, std::size_t last) {
                      convert_blocks(y_plane, y_stride, u_plane, u_stride, v_plane, v_stride, 1,
                                     width, height, dst, first, last);
                  });
    return out;
}

}  // namespace qm
