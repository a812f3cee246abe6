#include "h264_encoder/nv12_convert.h"

#include <string>

#include "avc_stream/parallel_rows.h"

namespace qm {

Result<void> rgb_to_nv12(ByteView rgb, std::uint32_t width, std::uint32_t height,
                         std::span<std::uint8_t> out) {
    const std::size_t w = width, h = height;
    if (w % 2 != 0 || h % 2 != 0 || rgb.size() != w * h * 3 || out.size() != w * h * 3 / 2)
        return fail(ErrorKind::InvalidInput, "Размер изображения не совпадает с форматом H.264");
    const std::uint8_t* src = rgb.data();
    std::uint8_t* y_plane = out.data();
    std::uint8_t* uv_plane = out.data() + w * h;
    // One band unit is a pair of rows: the rows of one line of 2 x 2 blocks.
    for_row_bands(h / 2, w * 2, [=](std::size_t first, std::size_t last) {
        for (std::size_t by = first; by < last; ++by) {
            const std::uint8_t* row0 = src + by * 2 * w * 3;
            const std::uint8_t* row1 = row0 + w * 3;
            std::uint8_t* luma0 = y_plane + by * 2 * w;
            std::uint8_t* luma1 = luma0 + w;
            std::uint8_t* uv = uv_plane + by * w;
            for (std::size_t x = 0; x < w; x += 2) {
                const std::uint8_t* a = row0 + x * 3;
                const std::uint8_t* c = row1 + x * 3;
                luma0[x] = nv12_luma(a[0], a[1], a[2]);
                luma0[x + 1] = nv12_luma(a[3], a[4], a[5]);
                luma1[x] = nv12_luma(c[0], c[1], c[2]);
                luma1[x + 1] = nv12_luma(c[3], c[4], c[5]);
                const int sr = a[0] + a[3] + c[0] + c[3];
                const int sg = a[1] + a[4] + c[1] + c[4];
                const int sb = a[2] + a[5] + c[2] + c[5];
                uv[x] = nv12_cb(sr, sg, sb);
                uv[x + 1] = nv12_cr(sr, sg, sb);
            }
        }
    });
    return {};
}

}  // namespace qm
