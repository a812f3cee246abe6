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

// Eight pixels of one channel: (k_a a + k_b b + k_c c + k) >> 8 from 16-bit a, b, c (c, k_c may
// be zero), each product summed in 32 bits, narrowed with signed saturation to 16 bits.
QM_LANES __m128i channel8(__m128i a, __m128i b, __m128i ab_coeff, __m128i c, __m128i c_coeff, __m128i k) {
    const __m128i lo = _mm_srai_epi32(
        _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), ab_coeff),
                                    _mm_madd_epi16(_mm_unpacklo_epi16(c, c), c_coeff)),
                      k),
        8);
    const __m128i hi = _mm_srai_epi32(
        _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), ab_coeff),
                                    _mm_madd_epi16(_mm_unpackhi_epi16(c, c), c_coeff)),
                      k),
        8);
    return _mm_packs_epi32(lo, hi);
}

// Sixteen pixels of one luma row; u and v hold each pixel's block value (two pixels per block),
// pixels 0..7 in the first register of each pair and 8..15 in the second.
QM_LANES void row16(const std::uint8_t* luma, const __m128i u[2], const __m128i v[2], std::uint8_t* dst) {
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma));
    const __m128i floor = _mm_set1_epi16(16);
    const __m128i y[2] = {_mm_max_epi16(_mm_unpacklo_epi8(y8, _mm_setzero_si128()), floor),
                          _mm_max_epi16(_mm_unpackhi_epi8(y8, _mm_setzero_si128()), floor)};
    // R = 298 Y' + 459 V - 63392, G = 298 Y' - 55 U - 136 V + 19808, B = 298 Y' + 541 U - 73888.
    const __m128i yv_r = _mm_setr_epi16(298, 459, 298, 459, 298, 459, 298, 459);
    const __m128i yu_g = _mm_setr_epi16(298, -55, 298, -55, 298, -55, 298, -55);
    const __m128i v_g = _mm_setr_epi16(-136, 0, -136, 0, -136, 0, -136, 0);
    const __m128i yu_b = _mm_setr_epi16(298, 541, 298, 541, 298, 541, 298, 541);
    const __m128i none = _mm_setzero_si128();
    __m128i r16[2], g16[2], b16[2];
    for (int i = 0; i < 2; ++i) {
        r16[i] = channel8(y[i], v[i], yv_r, none, none, _mm_set1_epi32(-63392));
        g16[i] = channel8(y[i], u[i], yu_g, v[i], v_g, _mm_set1_epi32(19808));
        b16[i] = channel8(y[i], u[i], yu_b, none, none, _mm_set1_epi32(-73888));
    }
    // Unsigned saturation to 8 bits: with the signed step before, the clamp to 0..255.
    rgb_lanes::pack(_mm_packus_epi16(r16[0], r16[1]), _mm_packus_epi16(g16[0], g16[1]),
                    _mm_packus_epi16(b16[0], b16[1]), dst);
}

QM_LANES void convert_pair_simd(const std::uint8_t* luma0, const std::uint8_t* luma1, const std::uint8_t* u_row,
                              const std::uint8_t* v_row, std::size_t uv_step, std::uint8_t* dst0,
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
        const __m128i u[2] = {_mm_unpacklo_epi16(u16, u16), _mm_unpackhi_epi16(u16, u16)};
        const __m128i v[2] = {_mm_unpacklo_epi16(v16, v16), _mm_unpackhi_epi16(v16, v16)};
        row16(luma0 + x, u, v, dst0 + x * 3);
        if (dst1) row16(luma1 + x, u, v, dst1 + x * 3);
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
