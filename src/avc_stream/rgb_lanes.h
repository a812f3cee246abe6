#pragma once
// Packing and unpacking sixteen R, G, B pixels (48 bytes) to and from three registers of one
// channel each, for the vectorised colour conversions of both ends. Callers check
// rgb_lanes_supported() once and only then call the other functions.

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace qm::rgb_lanes {

inline bool supported() {
    static const bool yes = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    return yes;
}

namespace detail {

// Byte masks for _mm_shuffle_epi8: from the channel registers to output block `part` (bytes
// 16 part .. 16 part + 15 of the packed pixels), and from input block `part` to the channel.
constexpr std::array<std::int8_t, 16> pack_mask(int channel, int part) {
    std::array<std::int8_t, 16> m{};
    for (int j = 0; j < 16; ++j) {
        const int byte = part * 16 + j;
        m[j] = byte % 3 == channel ? static_cast<std::int8_t>(byte / 3) : std::int8_t{-128};
    }
    return m;
}
constexpr std::array<std::int8_t, 16> unpack_mask(int channel, int part) {
    std::array<std::int8_t, 16> m{};
    for (int p = 0; p < 16; ++p) {
        const int byte = p * 3 + channel;
        m[p] = byte / 16 == part ? static_cast<std::int8_t>(byte % 16) : std::int8_t{-128};
    }
    return m;
}

template <std::array<std::int8_t, 16> M>
__attribute__((target("ssse3,sse4.1"))) inline __m128i shuffle(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(M[0], M[1], M[2], M[3], M[4], M[5], M[6], M[7], M[8],
                                             M[9], M[10], M[11], M[12], M[13], M[14], M[15]));
}

}  // namespace detail

// Writes sixteen pixels from one register per channel to 48 bytes at out.
__attribute__((target("ssse3,sse4.1"))) inline void pack(__m128i r, __m128i g, __m128i b,
                                                        std::uint8_t* out) {
    using namespace detail;
    const __m128i o0 = _mm_or_si128(_mm_or_si128(shuffle<pack_mask(0, 0)>(r), shuffle<pack_mask(1, 0)>(g)),
                                    shuffle<pack_mask(2, 0)>(b));
    const __m128i o1 = _mm_or_si128(_mm_or_si128(shuffle<pack_mask(0, 1)>(r), shuffle<pack_mask(1, 1)>(g)),
                                    shuffle<pack_mask(2, 1)>(b));
    const __m128i o2 = _mm_or_si128(_mm_or_si128(shuffle<pack_mask(0, 2)>(r), shuffle<pack_mask(1, 2)>(g)),
                                    shuffle<pack_mask(2, 2)>(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), o1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), o2);
}

// Reads sixteen pixels (48 bytes at in) into one register per channel.
__attribute__((target("ssse3,sse4.1"))) inline void unpack(const std::uint8_t* in, __m128i& r,
                                                          __m128i& g, __m128i& b) {
    using namespace detail;
    const __m128i i0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i i1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i i2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    r = _mm_or_si128(_mm_or_si128(shuffle<unpack_mask(0, 0)>(i0), shuffle<unpack_mask(0, 1)>(i1)),
                     shuffle<unpack_mask(0, 2)>(i2));
    g = _mm_or_si128(_mm_or_si128(shuffle<unpack_mask(1, 0)>(i0), shuffle<unpack_mask(1, 1)>(i1)),
                     shuffle<unpack_mask(1, 2)>(i2));
    b = _mm_or_si128(_mm_or_si128(shuffle<unpack_mask(2, 0)>(i0), shuffle<unpack_mask(2, 1)>(i1)),
                     shuffle<unpack_mask(2, 2)>(i2));
}

}  // namespace qm::rgb_lanes
