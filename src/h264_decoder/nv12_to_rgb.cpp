#include "h264_decoder/nv12_to_rgb.h"

#include "avc_stream/parallel_rows.h"
#include "avc_stream/rgb_lanes.h"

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

struct Planes {
    const std::uint8_t* y_plane;
    std::size_t y_stride;
    const std::uint8_t* u_plane;
    std::size_t u_stride;
    const std::uint8_t* v_plane;
    std::size_t v_stride;
    std::size_t uv_step;  // bytes between a row's chroma samples: 2 for interleaved NV12, 1 for planes
    std::size_t width;
    std::size_t height;
    std::uint8_t* out;
};

// Pixels [x0, width) of one or two luma rows sharing a chroma row; the chroma terms of
// yuv_to_rgb are computed once per block.
void convert_pair_scalar(const std::uint8_t* luma0, const std::uint8_t* luma1, const std::uint8_t* u_row,
                         const std::uint8_t* v_row, std::size_t uv_step, std::uint8_t* dst0,
                         std::uint8_t* dst1, std::size_t x0, std::size_t width) {
    for (std::size_t x = x0; x < width; x += 2) {
        const int u = u_row[(x / 2) * uv_step];
        const int v = v_row[(x / 2) * uv_step];
        const int red = 459 * v - 63392;
        const int green = -55 * u - 136 * v + 19808;
        const int blue = 541 * u - 73888;
        put_pixel(dst0 + x * 3, luma0[x], red, green, blue);
        put_pixel(dst0 + x * 3 + 3, luma0[x + 1], red, green, blue);
        if (dst1) {
            put_pixel(dst1 + x * 3, luma1[x], red, green, blue);
            put_pixel(dst1 + x * 3 + 3, luma1[x + 1], red, green, blue);
        }
    }
}

#define QM_LANES __attribute__((target("ssse3,sse4.1")))

// Signed saturation to 16 bits, then unsigned to 8: the clamp to 0..255.
QM_LANES __m128i narrow(const __m128i v[4]) {
    return _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
}

// ka a + kb b + k in 32-bit lanes.
QM_LANES __m128i terms(__m128i a, int ka, __m128i b, int kb, int k) {
    return _mm_add_epi32(
        _mm_add_epi32(_mm_mullo_epi32(a, _mm_set1_epi32(ka)), _mm_mullo_epi32(b, _mm_set1_epi32(kb))),
        _mm_set1_epi32(k));
}

// Sixteen pixels of one luma row from the terms of their eight blocks (each term duplicated
// for the block's two pixels, four 32-bit lanes per register).
QM_LANES void row16(const std::uint8_t* luma, const __m128i red[4],
                                                 const __m128i green[4], const __m128i blue[4],
                                                 std::uint8_t* dst) {
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma));
    const __m128i ys[4] = {_mm_cvtepu8_epi32(y8), _mm_cvtepu8_epi32(_mm_srli_si128(y8, 4)),
                           _mm_cvtepu8_epi32(_mm_srli_si128(y8, 8)),
                           _mm_cvtepu8_epi32(_mm_srli_si128(y8, 12))};
    __m128i r32[4], g32[4], b32[4];
    for (int i = 0; i < 4; ++i) {
        const __m128i l = _mm_mullo_epi32(_mm_max_epi32(ys[i], _mm_set1_epi32(16)), _mm_set1_epi32(298));
        r32[i] = _mm_srai_epi32(_mm_add_epi32(l, red[i]), 8);
        g32[i] = _mm_srai_epi32(_mm_add_epi32(l, green[i]), 8);
        b32[i] = _mm_srai_epi32(_mm_add_epi32(l, blue[i]), 8);
    }
    rgb_lanes::pack(narrow(r32), narrow(g32), narrow(b32), dst);
}

// Four 32-bit lanes of block terms, each repeated for the block's two pixels.
QM_LANES void spread(__m128i blocks_lo, __m128i blocks_hi, __m128i out[4]) {
    out[0] = _mm_unpacklo_epi32(blocks_lo, blocks_lo);
    out[1] = _mm_unpackhi_epi32(blocks_lo, blocks_lo);
    out[2] = _mm_unpacklo_epi32(blocks_hi, blocks_hi);
    out[3] = _mm_unpackhi_epi32(blocks_hi, blocks_hi);
}

QM_LANES void convert_pair_simd(const std::uint8_t* luma0,
                                                             const std::uint8_t* luma1,
                                                             const std::uint8_t* u_row,
                                                             const std::uint8_t* v_row,
                                                             std::size_t uv_step, std::uint8_t* dst0,
                                                             std::uint8_t* dst1, std::size_t width) {
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        // The eight blocks' U and V as 16-bit values.
        __m128i u16, v16;
        if (uv_step == 2 && v_row == u_row + 1) {
            const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u_row + x));
            u16 = _mm_and_si128(uv, _mm_set1_epi16(0xff));
            v16 = _mm_srli_epi16(uv, 8);
        } else if (uv_step == 1) {
            u16 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u_row + x / 2)));
            v16 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v_row + x / 2)));
        } else {
            break;  // a layout without a vector load: the rest pixel by pixel
        }
        const __m128i u_lo = _mm_cvtepi16_epi32(u16), u_hi = _mm_cvtepi16_epi32(_mm_srli_si128(u16, 8));
        const __m128i v_lo = _mm_cvtepi16_epi32(v16), v_hi = _mm_cvtepi16_epi32(_mm_srli_si128(v16, 8));
        __m128i red[4], green[4], blue[4];
        spread(terms(v_lo, 459, v_lo, 0, -63392), terms(v_hi, 459, v_hi, 0, -63392), red);
        spread(terms(u_lo, -55, v_lo, -136, 19808), terms(u_hi, -55, v_hi, -136, 19808), green);
        spread(terms(u_lo, 541, u_lo, 0, -73888), terms(u_hi, 541, u_hi, 0, -73888), blue);
        row16(luma0 + x, red, green, blue, dst0 + x * 3);
        if (dst1) row16(luma1 + x, red, green, blue, dst1 + x * 3);
    }
    convert_pair_scalar(luma0, luma1, u_row, v_row, uv_step, dst0, dst1, x, width);
}

#undef QM_LANES

// Converts lines of 2 x 2 blocks [first, last), two luma rows each (one for a last odd row).
void convert_blocks(const Planes& p, bool simd, std::size_t first, std::size_t last) {
    for (std::size_t by = first; by < last; ++by) {
        const std::uint8_t* luma0 = p.y_plane + by * 2 * p.y_stride;
        const std::uint8_t* luma1 = luma0 + p.y_stride;
        const std::uint8_t* u_row = p.u_plane + by * p.u_stride;
        const std::uint8_t* v_row = p.v_plane + by * p.v_stride;
        std::uint8_t* dst0 = p.out + by * 2 * p.width * 3;
        std::uint8_t* dst1 = by * 2 + 1 < p.height ? dst0 + p.width * 3 : nullptr;
        if (simd)
            convert_pair_simd(luma0, luma1, u_row, v_row, p.uv_step, dst0, dst1, p.width);
        else
            convert_pair_scalar(luma0, luma1, u_row, v_row, p.uv_step, dst0, dst1, 0, p.width);
    }
}

void convert(const Planes& p, std::size_t block_rows, bool simd) {
    for_row_bands(block_rows, p.width * 2,
                  [&](std::size_t first, std::size_t last) { convert_blocks(p, simd, first, last); });
}

Result<Bytes> nv12_convert(ByteView nv12, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                           std::uint32_t padded_height, bool simd) {
    const std::size_t s = stride, p = padded_height;
    if (p < height || s < width || p % 2 != 0 || nv12.size() < s * (p + p / 2) || width % 2 != 0 ||
        height % 2 != 0)
        return fail(ErrorKind::InvalidData, "Кадр NV12 меньше заявленного размера");
    Bytes out(std::size_t{width} * height * 3);
    const std::uint8_t* uv = nv12.data() + s * p;
    convert(Planes{nv12.data(), s, uv, s, uv + 1, s, 2, width, height, out.data()}, height / 2, simd);
    return out;
}

Bytes yuv420p_convert(const std::uint8_t* y_plane, std::size_t y_stride, const std::uint8_t* u_plane,
                      std::size_t u_stride, const std::uint8_t* v_plane, std::size_t v_stride,
                      std::uint32_t width, std::uint32_t height, bool simd) {
    Bytes out(std::size_t{width} * height * 3);
    convert(Planes{y_plane, y_stride, u_plane, u_stride, v_plane, v_stride, 1, width, height, out.data()},
            (std::size_t{height} + 1) / 2, simd);
    return out;
}

}  // namespace

Result<Bytes> nv12_to_rgb(ByteView nv12, std::uint32_t width, std::uint32_t height,
                          std::uint32_t stride, std::uint32_t padded_height) {
    return nv12_convert(nv12, width, height, stride, padded_height, rgb_lanes::supported());
}

Result<Bytes> nv12_to_rgb_reference(ByteView nv12, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t stride, std::uint32_t padded_height) {
    return nv12_convert(nv12, width, height, stride, padded_height, false);
}

Bytes yuv420p_to_rgb(const std::uint8_t* y_plane, std::size_t y_stride, const std::uint8_t* u_plane,
                     std::size_t u_stride, const std::uint8_t* v_plane, std::size_t v_stride,
                     std::uint32_t width, std::uint32_t height) {
    return yuv420p_convert(y_plane, y_stride, u_plane, u_stride, v_plane, v_stride, width, height,
                           rgb_lanes::supported());
}

Bytes yuv420p_to_rgb_reference(const std::uint8_t* y_plane, std::size_t y_stride,
                               const std::uint8_t* u_plane, std::size_t u_stride,
                               const std::uint8_t* v_plane, std::size_t v_stride, std::uint32_t width,
                               std::uint32_t height) {
    return yuv420p_convert(y_plane, y_stride, u_plane, u_stride, v_plane, v_stride, width, height, false);
}

}  // namespace qm
