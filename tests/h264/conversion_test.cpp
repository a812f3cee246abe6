// The fixed-arithmetic colour conversions of both ends: known colours, plane layout, padding of
// decoded pictures, refusals, and the vectorised forms against the pixel-by-pixel references.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "h264_decoder/nv12_to_rgb.h"
#include "h264_encoder/nv12_convert.h"
#include "screen/test_pictures.h"

namespace qm {
namespace {

struct Yuv {
    int y, cb, cr;
};

// The NV12 of a 2 x 2 picture of one colour.
Yuv convert_block(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes rgb;
    for (int i = 0; i < 4; ++i) rgb.insert(rgb.end(), {r, g, b});
    Bytes nv12(6);
    EXPECT_TRUE(rgb_to_nv12(rgb, 2, 2, nv12));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(nv12[i], nv12[0]);
    return {nv12[0], nv12[4], nv12[5]};
}

TEST(Nv12Conversion, KnownColours) {
    struct Case {
        const char* name;
        std::uint8_t r, g, b;
        int y, cb, cr;
    };
    const Case cases[] = {
        {"red", 255, 0, 0, 63, 102, 240},
        {"white", 255, 255, 255, 235, 128, 128},
        {"black", 0, 0, 0, 16, 128, 128},
        {"green", 0, 255, 0, 172, 41, 26},
        // Cb of pure blue computes to 113 and is clamped to 112.
        {"blue", 0, 0, 255, 32, 240, 118},
        {"grey", 128, 128, 128, 126, 128, 128},
    };
    for (const Case& c : cases) {
        const Yuv got = convert_block(c.r, c.g, c.b);
        EXPECT_EQ(got.y, c.y) << c.name;
        EXPECT_EQ(got.cb, c.cb) << c.name;
        EXPECT_EQ(got.cr, c.cr) << c.name;
    }
}

TEST(Nv12Conversion, PlaneLayoutAndBlockSums) {
    // 4 x 2: the left block red, the right block white on top and black below.
    Bytes rgb;
    const std::uint8_t row0[] = {255, 0, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    const std::uint8_t row1[] = {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0};
    rgb.insert(rgb.end(), std::begin(row0), std::end(row0));
    rgb.insert(rgb.end(), std::begin(row1), std::end(row1));
    Bytes nv12(12, 0xAA);
    ASSERT_TRUE(rgb_to_nv12(rgb, 4, 2, nv12));
    const Bytes expected = {63, 63, 235, 235, 63, 63, 16, 16, 102, 240, 128, 128};
    EXPECT_EQ(nv12, expected);
}

TEST(Nv12Conversion, SizeRefusals) {
    const std::string text = "Размер изображения не совпадает с форматом H.264";
    Bytes rgb(4 * 2 * 3), nv12(12), small(11);
    EXPECT_EQ(rgb_to_nv12(rgb, 4, 2, small).error().text, text);
    EXPECT_EQ(rgb_to_nv12(Bytes(23), 4, 2, nv12).error().text, text);
    Bytes odd_rgb(3 * 2 * 3), odd_nv12(9);
    EXPECT_EQ(rgb_to_nv12(odd_rgb, 3, 2, odd_nv12).error().text, text);
}

TEST(YuvToRgb, KnownColours) {
    struct Case {
        const char* name;
        int y, u, v;
        Rgb rgb;
    };
    const Case cases[] = {
        {"red block", 63, 102, 240, {255, 1, 0}},     {"white", 235, 128, 128, {255, 255, 255}},
        {"black", 16, 128, 128, {0, 0, 0}},           {"below black", 3, 128, 128, {0, 0, 0}},
        {"mid grey", 126, 128, 128, {128, 128, 128}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(yuv_to_rgb(c.y, c.u, c.v), c.rgb) << c.name;
        // The same through a whole 2 x 2 NV12 picture.
        const Bytes nv12 = {static_cast<std::uint8_t>(c.y), static_cast<std::uint8_t>(c.y),
                            static_cast<std::uint8_t>(c.y), static_cast<std::uint8_t>(c.y),
                            static_cast<std::uint8_t>(c.u), static_cast<std::uint8_t>(c.v)};
        auto rgb = nv12_to_rgb(nv12, 2, 2, 2, 2);
        ASSERT_TRUE(rgb) << c.name;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ((*rgb)[i * 3], c.rgb.r) << c.name;
            EXPECT_EQ((*rgb)[i * 3 + 1], c.rgb.g) << c.name;
            EXPECT_EQ((*rgb)[i * 3 + 2], c.rgb.b) << c.name;
        }
    }
}

// A picture decoded into padded buffers (a wider stride, extra rows) converts as if unpadded,
// and the three-plane form gives the same pixels.
TEST(YuvToRgb, PaddedBuffersAndPlanarForm) {
    const ScreenImage picture = test::photo_picture(64, 48, 5);
    Bytes tight(64 * 48 * 3 / 2);
    ASSERT_TRUE(rgb_to_nv12(picture.pixels, 64, 48, tight));
    auto expected = nv12_to_rgb(tight, 64, 48, 64, 48);
    ASSERT_TRUE(expected);

    const std::size_t stride = 80, padded = 64;
    Bytes padded_nv12(stride * (padded + padded / 2), 0x5A);  // padding holds junk
    for (std::size_t y = 0; y < 48; ++y)
        std::copy_n(tight.begin() + y * 64, 64, padded_nv12.begin() + y * stride);
    for (std::size_t y = 0; y < 24; ++y)
        std::copy_n(tight.begin() + 64 * 48 + y * 64, 64,
                    padded_nv12.begin() + stride * padded + y * stride);
    auto got = nv12_to_rgb(padded_nv12, 64, 48, stride, padded);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *expected);

    Bytes u(32 * 24), v(32 * 24);
    for (std::size_t i = 0; i < u.size(); ++i) {
        u[i] = tight[64 * 48 + i * 2];
        v[i] = tight[64 * 48 + i * 2 + 1];
    }
    EXPECT_EQ(yuv420p_to_rgb(tight.data(), 64, u.data(), 32, v.data(), 32, 64, 48), *expected);
}

TEST(YuvToRgb, FullHdInto1088RowsAccepted) {
    Bytes nv12(1920 * (1088 + 544), 128);
    auto rgb = nv12_to_rgb(nv12, 1920, 1080, 1920, 1088);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->size(), 1920u * 1080 * 3);
}

TEST(YuvToRgb, Refusals) {
    const std::string text = "Кадр NV12 меньше заявленного размера";
    const Bytes enough(64 * 72, 128);  // 64 x 48 with stride 64
    struct Case {
        const char* name;
        std::size_t bytes;
        std::uint32_t stride, padded;
    };
    const Case cases[] = {
        {"padded height below height", enough.size(), 64, 46},
        {"stride below width", enough.size(), 62, 48},
        {"odd padded height", enough.size() + 64 * 2, 64, 49},
        {"one byte short", enough.size() - 1, 64, 48},
    };
    for (const Case& c : cases) {
        Bytes data(c.bytes, 128);
        auto rgb = nv12_to_rgb(data, 64, 48, c.stride, c.padded);
        ASSERT_FALSE(rgb) << c.name;
        EXPECT_EQ(rgb.error().text, text) << c.name;
    }
    EXPECT_TRUE(nv12_to_rgb(enough, 64, 48, 64, 48));
}

// Both directions together lose at most a few levels on a picture whose 2 x 2 blocks are flat
// (so that chroma subsampling loses nothing).
TEST(YuvToRgb, RoundTripOfFlatBlocksIsClose) {
    test::Lcg rng(11);
    const std::uint32_t w = 64, h = 64;
    Bytes rgb(w * h * 3);
    for (std::uint32_t by = 0; by < h; by += 2)
        for (std::uint32_t bx = 0; bx < w; bx += 2) {
            const std::uint8_t c[3] = {static_cast<std::uint8_t>(rng.below(256)),
                                       static_cast<std::uint8_t>(rng.below(256)),
                                       static_cast<std::uint8_t>(rng.below(256))};
            for (std::uint32_t y = by; y < by + 2; ++y)
                for (std::uint32_t x = bx; x < bx + 2; ++x)
                    std::copy_n(c, 3, rgb.begin() + (y * w + x) * 3);
        }
    Bytes nv12(w * h * 3 / 2);
    ASSERT_TRUE(rgb_to_nv12(rgb, w, h, nv12));
    auto back = nv12_to_rgb(nv12, w, h, w, h);
    ASSERT_TRUE(back);
    int worst = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i)
        worst = std::max(worst, std::abs(rgb[i] - (*back)[i]));
    EXPECT_LE(worst, 4);
}

Bytes random_bytes(test::Lcg& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng.next() >> 7);
    return out;
}

// Sizes around the sixteen-pixel steps of the vector code (tails of 2 to 14 pixels, pictures
// narrower than one step) and a full HD picture split into bands, with random pixels and the
// extremes (all 0, all 255) that exercise the clamps.
struct ConversionSize {
    std::uint32_t width, height;
};
constexpr ConversionSize kConversionSizes[] = {{2, 2},   {14, 2},  {16, 2},   {18, 4},
                                               {30, 6},  {34, 10}, {46, 14},  {66, 18},
                                               {130, 98}, {638, 62}, {1920, 1080}};

TEST(ColourConversionVectors, RgbToNv12MatchesReference) {
    test::Lcg rng(21);
    for (const ConversionSize& size : kConversionSizes) {
        const std::size_t pixels = std::size_t{size.width} * size.height;
        for (int fill : {-1, 0, 255}) {
            const Bytes rgb = fill < 0 ? random_bytes(rng, pixels * 3) : Bytes(pixels * 3, fill);
            Bytes fast(pixels * 3 / 2, 0xAA), reference(pixels * 3 / 2, 0x55);
            ASSERT_TRUE(rgb_to_nv12(rgb, size.width, size.height, fast));
            ASSERT_TRUE(rgb_to_nv12_reference(rgb, size.width, size.height, reference));
            ASSERT_EQ(fast, reference) << size.width << " x " << size.height << " fill " << fill;
        }
    }
}

TEST(ColourConversionVectors, Nv12AndPlanesToRgbMatchReference) {
    test::Lcg rng(22);
    for (const ConversionSize& size : kConversionSizes) {
        for (int fill : {-1, 0, 255}) {
            // A padded NV12 buffer: wider rows and extra rows of random bytes.
            const std::uint32_t stride = size.width + 6, padded = size.height + 2;
            const std::size_t bytes = std::size_t{stride} * (padded + padded / 2);
            const Bytes nv12 = fill < 0 ? random_bytes(rng, bytes) : Bytes(bytes, fill);
            auto fast = nv12_to_rgb(nv12, size.width, size.height, stride, padded);
            auto reference = nv12_to_rgb_reference(nv12, size.width, size.height, stride, padded);
            ASSERT_TRUE(fast);
            ASSERT_TRUE(reference);
            ASSERT_EQ(*fast, *reference) << size.width << " x " << size.height << " fill " << fill;

            // Three planes with their own strides; an odd height leaves a last row of its own.
            const std::uint32_t h = size.height - (size.height > 2 ? 1 : 0);
            const std::size_t y_stride = size.width + 3, c_stride = size.width / 2 + 5;
            const std::size_t c_rows = (h + 1) / 2;
            const Bytes y = fill < 0 ? random_bytes(rng, y_stride * h) : Bytes(y_stride * h, fill);
            const Bytes u = fill < 0 ? random_bytes(rng, c_stride * c_rows) : Bytes(c_stride * c_rows, fill);
            const Bytes v = fill < 0 ? random_bytes(rng, c_stride * c_rows) : Bytes(c_stride * c_rows, fill);
            EXPECT_EQ(yuv420p_to_rgb(y.data(), y_stride, u.data(), c_stride, v.data(), c_stride, size.width, h),
                      yuv420p_to_rgb_reference(y.data(), y_stride, u.data(), c_stride, v.data(), c_stride,
                                               size.width, h))
                << size.width << " x " << h << " fill " << fill;
        }
    }
}

// Every luma and every chroma pair against the one-pixel formulas, over all values of the
// inputs that drive the clamps.
TEST(ColourConversionVectors, EveryYuvValueMatchesFormula) {
    const std::uint32_t w = 32, h = 2;
    Bytes nv12(w * h * 3 / 2);
    for (int yv = 0; yv < 256; yv += 3) {
        for (int u = 0; u < 256; u += 5) {
            for (std::uint32_t x = 0; x < w; ++x) nv12[x] = nv12[w + x] = static_cast<std::uint8_t>(yv + (x % 3));
            for (std::uint32_t b = 0; b < w / 2; ++b) {
                nv12[w * h + b * 2] = static_cast<std::uint8_t>(u);
                nv12[w * h + b * 2 + 1] = static_cast<std::uint8_t>((u * 7 + b * 17) % 256);
            }
            auto rgb = nv12_to_rgb(nv12, w, h, w, h);
            ASSERT_TRUE(rgb);
            for (std::uint32_t x = 0; x < w; ++x) {
                const Rgb want = yuv_to_rgb(nv12[x], nv12[w * h + (x / 2) * 2], nv12[w * h + (x / 2) * 2 + 1]);
                const Rgb got{(*rgb)[x * 3], (*rgb)[x * 3 + 1], (*rgb)[x * 3 + 2]};
                ASSERT_EQ(got, want) << "y " << int(nv12[x]) << " u " << u << " x " << x;
            }
        }
    }
}

}  // namespace
}  // namespace qm
