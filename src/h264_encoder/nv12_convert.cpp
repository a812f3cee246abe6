#include "h264_encoder/nv12_convert.h"

#include <string>

#include "avc_stream/parallel_rows.h"
#include "avc_stream/rgb_lanes.h"

namespace qm {
namespace {

bool sizes_ok(ByteView rgb, std::size_t w, std::size_t h, std::span<std::uint8_t> out) {
    return w % 2 == 0 && h % 2 == 0 && rgb.size() == w * h * 3 && out.size() == w * h * 3 / 2;
}

Error bad_size() {
    return Error{ErrorKind::InvalidInput, "Размер изображения не совпадает с форматом H.264"};
}

// Blocks [x0, w) of one line of 2 x 2 blocks, one pixel at a time.
void convert_line_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* luma0,
                         std::uint8_t* luma1, std::uint8_t* uv, std::size_t x0, std::size_t w) {
    for (std::size_t x = x0; x < w; x += 2) {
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

#define QM_LANES __attribute__((target("ssse3,sse4.1")))

// The luma of eight pixels; the sums fit unsigned 16 bits (at most 220 x 255 + 128).
QM_LANES __m128i luma8(__m128i r, __m128i g, __m128i b) {
    __m128i s = _mm_mullo_epi16(r, _mm_set1_epi16(47));
    s = _mm_add_epi16(s, _mm_mullo_epi16(g, _mm_set1_epi16(157)));
    s = _mm_add_epi16(s, _mm_slli_epi16(b, 4));
    s = _mm_add_epi16(s, _mm_set1_epi16(128));
    return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

QM_LANES __m128i luma16(__m128i r, __m128i g, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = luma8(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i hi = luma8(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero));
    return _mm_packus_epi16(lo, hi);
}

// Four blocks: (ab . ab_coeff + c1 . c_coeff) >> 10, optionally clamped to -112..112, plus 128.
QM_LANES __m128i chroma4(__m128i ab, __m128i c1, __m128i ab_coeff, __m128i c_coeff, bool clamp) {
    __m128i v = _mm_add_epi32(_mm_madd_epi16(ab, ab_coeff), _mm_madd_epi16(c1, c_coeff));
    v = _mm_srai_epi32(v, 10);
    if (clamp) v = _mm_min_epi32(_mm_max_epi32(v, _mm_set1_epi32(-112)), _mm_set1_epi32(112));
    return _mm_add_epi32(v, _mm_set1_epi32(128));
}

// (c0 a + c1 b + c2 c + 512) >> 10 for eight blocks' sums a, b, c, as eight 16-bit values.
QM_LANES __m128i chroma8(__m128i a, __m128i b, __m128i c, __m128i ab_coeff, __m128i c_coeff, bool clamp) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i lo = chroma4(_mm_unpacklo_epi16(a, b), _mm_unpacklo_epi16(c, one), ab_coeff, c_coeff, clamp);
    const __m128i hi = chroma4(_mm_unpackhi_epi16(a, b), _mm_unpackhi_epi16(c, one), ab_coeff, c_coeff, clamp);
    return _mm_packs_epi32(lo, hi);
}

// One line of 2 x 2 blocks, sixteen pixels (eight blocks) at a time, the rest one by one.
QM_LANES void convert_line_simd(const std::uint8_t* row0,
                                                             const std::uint8_t* row1,
                                                             std::uint8_t* luma0, std::uint8_t* luma1,
                                                             std::uint8_t* uv, std::size_t w) {
    const __m128i ones = _mm_set1_epi8(1);
    // Cb = (113 B - 87 G - 26 R + 512) >> 10, Cr = (112 R - 102 G - 10 B + 512) >> 10.
    const __m128i cb_bg = _mm_setr_epi16(113, -87, 113, -87, 113, -87, 113, -87);
    const __m128i cb_r = _mm_setr_epi16(-26, 512, -26, 512, -26, 512, -26, 512);
    const __m128i cr_rg = _mm_setr_epi16(112, -102, 112, -102, 112, -102, 112, -102);
    const __m128i cr_b = _mm_setr_epi16(-10, 512, -10, 512, -10, 512, -10, 512);
    std::size_t x = 0;
    for (; x + 16 <= w; x += 16) {
        __m128i r0, g0, b0, r1, g1, b1;
        rgb_lanes::unpack(row0 + x * 3, r0, g0, b0);
        rgb_lanes::unpack(row1 + x * 3, r1, g1, b1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0 + x), luma16(r0, g0, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1 + x), luma16(r1, g1, b1));
        // Pairs of neighbours summed, then the two rows: the block sums, 0..1020.
        const __m128i sr = _mm_add_epi16(_mm_maddubs_epi16(r0, ones), _mm_maddubs_epi16(r1, ones));
        const __m128i sg = _mm_add_epi16(_mm_maddubs_epi16(g0, ones), _mm_maddubs_epi16(g1, ones));
        const __m128i sb = _mm_add_epi16(_mm_maddubs_epi16(b0, ones), _mm_maddubs_epi16(b1, ones));
        const __m128i cb = chroma8(sb, sg, sr, cb_bg, cb_r, true);
        const __m128i cr = chroma8(sr, sg, sb, cr_rg, cr_b, false);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_or_si128(cb, _mm_slli_epi16(cr, 8)));
    }
    convert_line_scalar(row0, row1, luma0, luma1, uv, x, w);
}

#undef QM_LANES

void convert(ByteView rgb, std::size_t w, std::size_t h, std::span<std::uint8_t> out, bool simd) {
    const std::uint8_t* src = rgb.data();
    std::uint8_t* y_plane = out.data();
    std::uint8_t* uv_plane = out.data() + w * h;
    // One band unit is a pair of rows: the rows of one line of 2 x 2 blocks.
    for_row_bands(h / 2, w * 2, [=](std::size_t first, std::size_t last) {
        for (std::size_t by = first; by < last; ++by) {
            const std::uint8_t* row0 = src + by * 2 * w * 3;
            std::uint8_t* luma0 = y_plane + by * 2 * w;
            if (simd)
                convert_line_simd(row0, row0 + w * 3, luma0, luma0 + w, uv_plane + by * w, w);
            else
                convert_line_scalar(row0, row0 + w * 3, luma0, luma0 + w, uv_plane + by * w, 0, w);
        }
    });
}

}  // namespace

Result<void> rgb_to_nv12(ByteView rgb, std::uint32_t width, std::uint32_t height,
                         std::span<std::uint8_t> out) {
    if (!sizes_ok(rgb, width, height, out)) return std::unexpected(bad_size());
    convert(rgb, width, height, out, rgb_lanes::supported());
    return {};
}

Result<void> rgb_to_nv12_reference(ByteView rgb, std::uint32_t width, std::uint32_t height,
                                   std::span<std::uint8_t> out) {
    if (!sizes_ok(rgb, width, height, out)) return std::unexpected(bad_size());
    convert(rgb, width, height, out, false);
    return {};
}

}  // namespace qm
