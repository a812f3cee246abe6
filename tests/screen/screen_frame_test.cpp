#include "screen/screen_frame.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "screen/data_parallel.h"
#include "screen/jpeg_codec.h"
#include "screen/screen_streamer.h"
#include "screen/test_pictures.h"

namespace qm {
namespace {

using test::desktop_picture;
using test::photo_picture;

struct ParsedRegion {
    ScreenRect rect;
    std::uint8_t method = 0;
    std::uint64_t payload_size = 0;
};

struct ParsedFrame {
    std::uint8_t flags = 0;
    std::uint64_t width = 0, height = 0;
    std::vector<ParsedRegion> regions;
};

// Reads a region frame the encoder made (trusted: it fails the test on any surprise).
ParsedFrame parse(const Bytes& message) {
    ParsedFrame f;
    EXPECT_GE(message.size(), 22u);
    EXPECT_EQ(as_text(ByteView(message).first(9)), "QMSCREEN3");
    ByteReader r(ByteView(message).subspan(9));
    f.flags = *r.u8();
    f.width = *r.u32();
    f.height = *r.u32();
    const std::uint32_t count = *r.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        ParsedRegion p;
        p.rect = {*r.u32(), *r.u32(), *r.u32(), *r.u32()};
        const std::uint32_t length = *r.u32();
        auto body = r.take(length);
        EXPECT_TRUE(body.has_value());
        if (!body) return f;
        p.method = (*body)[0];
        p.payload_size = length - 1;
        f.regions.push_back(p);
    }
    EXPECT_TRUE(r.empty());
    return f;
}

// Mean and largest absolute difference per channel.
std::pair<double, int> difference(const ScreenImage& a, const ScreenImage& b) {
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    double sum = 0;
    int worst = 0;
    for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        const int d = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
        sum += d;
        worst = std::max(worst, d);
    }
    return {sum / static_cast<double>(a.pixels.size()), worst};
}

ScreenMessages encode(ScreenStreamer& s, ScreenImage image, ChangeExtent extent) {
    auto messages = encode_region_frame(s, std::move(image), extent);
    EXPECT_TRUE(messages.has_value()) << (messages ? "" : messages.error().text);
    return messages ? std::move(*messages) : ScreenMessages{};
}

RemoteFrame decode_all(std::optional<ScreenImage>& base, const ScreenMessages& messages) {
    RemoteFrame last;
    for (const Bytes& m : messages) {
        auto frame = decode_screen_frame(base, m, ScreenFrameKind::Region);
        EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().text);
        if (frame) last = std::move(*frame);
    }
    return last;
}

TEST(RegionFrame, DesktopRoundTripIsExactThroughKeyAndSmallChange) {
    ScreenStreamer s;
    std::optional<ScreenImage> base;
    const ScreenImage first = desktop_picture();
    ScreenMessages key = encode(s, first, ChangeExtent::whole_frame());
    ASSERT_EQ(key.size(), 1u);
    ParsedFrame parsed = parse(key[0]);
    EXPECT_EQ(parsed.flags, 0x81);
    ASSERT_EQ(parsed.regions.size(), 1u);
    EXPECT_EQ(parsed.regions[0].rect, (ScreenRect{0, 0, 1920, 1080}));
    EXPECT_EQ(parsed.regions[0].method, 1);  // flat desktop: zlib
    RemoteFrame shown = decode_all(base, key);
    EXPECT_EQ(shown.image.pixels, first.pixels);
    EXPECT_FALSE(shown.changed);  // key frame: whole

    const ScreenImage second = test::with_new_text_line(first);
    ScreenMessages small = encode(s, second, ChangeExtent::only(test::kTextLine));
    ASSERT_EQ(small.size(), 1u);
    parsed = parse(small[0]);
    EXPECT_EQ(parsed.flags, 0x80);
    shown = decode_all(base, small);
    EXPECT_EQ(shown.image.pixels, second.pixels);
    ASSERT_TRUE(shown.changed);
    const ScreenRect c = *shown.changed;
    EXPECT_LE(c.x, test::kTextLine.x + 4);
    EXPECT_LE(c.y, test::kTextLine.y + 3);
    EXPECT_GE(c.right(), test::kTextLine.right() - 4);
    EXPECT_LE(c.right(), test::kTextLine.right());
    EXPECT_EQ(s.previous->pixels, second.pixels);
}

TEST(RegionFrame, PhotoRoundTripStaysCloseAndSharpensAfterTheResend) {
    ScreenStreamer s;
    std::optional<ScreenImage> base;
    const ScreenImage desk = desktop_picture();
    decode_all(base, encode(s, desk, ChangeExtent::whole_frame()));

    // A photograph over the whole screen: large and hard to compress, so a quick lossy block.
    const ScreenImage photo = photo_picture();
    ScreenMessages quick = encode(s, photo, ChangeExtent::whole_frame());
    ASSERT_FALSE(quick.empty());
    for (const Bytes& m : quick)
        for (const ParsedRegion& r : parse(m).regions) EXPECT_EQ(r.method, 0);
    RemoteFrame shown = decode_all(base, quick);
    auto [mean, worst] = difference(shown.image, photo);
    EXPECT_LT(mean, 6.0);
    EXPECT_LT(worst, 120);
    ASSERT_TRUE(s.resend_at);
    ASSERT_TRUE(s.lossy_area);
    EXPECT_EQ(*s.lossy_area, (ScreenRect{0, 0, 1920, 1080}));

    // 150 ms after the screen stopped: the same area again, as one whole-frame region.
    s.resend_at = ScreenClock::now() - std::chrono::milliseconds(1);
    auto resent = encode_screen_frame(s, true);
    ASSERT_TRUE(resent.has_value());
    ASSERT_EQ(resent->size(), 1u);
    ParsedFrame parsed = parse((*resent)[0]);
    ASSERT_EQ(parsed.regions.size(), 1u);
    EXPECT_EQ(parsed.regions[0].rect, (ScreenRect{0, 0, 1920, 1080}));
    EXPECT_FALSE(s.resend_at);
    EXPECT_FALSE(s.lossy_area);
    shown = decode_all(base, *resent);
    auto [sharp_mean, sharp_worst] = difference(shown.image, photo);
    EXPECT_LT(sharp_mean, mean);
    EXPECT_LT(sharp_worst, 60);
}

TEST(RegionFrame, LargePhotographicChangeGoesOutInParallelStrips) {
    const std::uint64_t threads = std::min<std::uint64_t>(data_parallel_threads(), 4);
    ScreenStreamer s;
    s.previous = ScreenImage{2560, 1440, Bytes(2560 * 1440 * 3, 0)};
    s.high_rate = true;
    auto messages = encode_region_frame(s, photo_picture(2560, 1440), ChangeExtent::whole_frame());
    ASSERT_TRUE(messages.has_value());
    ASSERT_EQ(messages->size(), 1u);
    const ParsedFrame parsed = parse((*messages)[0]);
    const std::uint64_t strip = (1440 + 16 * threads - 1) / (16 * threads) * 16;
    std::uint64_t y = 0;
    for (const ParsedRegion& r : parsed.regions) {
        EXPECT_EQ(r.rect, (ScreenRect{0, y, 2560, std::min<std::uint64_t>(strip, 1440 - y)}));
        EXPECT_EQ(r.method, 0);
        y += r.rect.height;
    }
    EXPECT_EQ(y, 1440u);
    if (threads == 4) {
        ASSERT_EQ(parsed.regions.size(), 4u);
        EXPECT_EQ(parsed.regions[3].rect.height, 336u);
        EXPECT_EQ(parsed.regions[0].rect.height, 368u);
    }
}

TEST(RegionFrame, TileRulesInWholeMode) {
    const ScreenImage first = desktop_picture();
    struct Case {
        const char* name;
        std::vector<ScreenRect> dots;  // one changed pixel each, in different tiles
        std::size_t regions;
        bool refined;
    };
    std::vector<ScreenRect> thirteen;
    for (std::uint64_t i = 0; i < 13; ++i) thirteen.push_back({i * 128 + 5, 700, 1, 1});
    const Case cases[] = {
        {"3 tiles: refined", {{5, 5, 1, 1}, {1000, 130, 1, 3}, {300, 300, 2, 1}}, 3, true},
        {"13 tiles: whole tiles", thirteen, 13, false},
    };
    for (const Case& c : cases) {
        ScreenStreamer s;
        s.previous = first;
        ScreenImage next = first;
        for (const ScreenRect& d : c.dots) test::fill_rect(next, d, 255, 0, 255);
        ScreenMessages m = encode(s, next, ChangeExtent::whole_frame());
        ASSERT_EQ(m.size(), 1u) << c.name;
        const ParsedFrame parsed = parse(m[0]);
        ASSERT_EQ(parsed.regions.size(), c.regions) << c.name;
        for (std::size_t i = 0; i < parsed.regions.size(); ++i) {
            const ScreenRect& d = c.dots[i];
            if (c.refined)
                EXPECT_EQ(parsed.regions[i].rect, d) << c.name;
            else
                EXPECT_EQ(parsed.regions[i].rect, (ScreenRect{d.x / 128 * 128, 640, 128, 128})) << c.name;
        }
        std::optional<ScreenImage> base = first;
        EXPECT_EQ(decode_all(base, m).image.pixels, next.pixels) << c.name;
    }
}

TEST(RegionFrame, UnchangedScreenSendsNothingButReplacesPrevious) {
    ScreenStreamer s;
    const ScreenImage first = desktop_picture(640, 480);
    ASSERT_EQ(encode(s, first, ChangeExtent::whole_frame()).size(), 1u);
    EXPECT_TRUE(encode(s, first, ChangeExtent::whole_frame()).empty());
    EXPECT_TRUE(encode(s, first, ChangeExtent::only(ScreenRect{})).empty());
    // An empty rectangle over changed pixels searches the whole frame.
    const ScreenImage second = test::with_new_text_line(first, 3, {20, 20, 300, 50});
    EXPECT_EQ(encode(s, second, ChangeExtent::only(ScreenRect{})).size(), 1u);
    EXPECT_EQ(s.previous->pixels, second.pixels);
    EXPECT_TRUE(encode(s, second, ChangeExtent::only(ScreenRect{})).empty());
    EXPECT_FALSE(s.resend_at);
}

TEST(RegionFrame, SizeChangeStartsAKeyFrame) {
    ScreenStreamer s;
    encode(s, desktop_picture(640, 480), ChangeExtent::whole_frame());
    ScreenMessages m = encode(s, desktop_picture(800, 600), ChangeExtent::only({0, 0, 10, 10}));
    ASSERT_EQ(m.size(), 1u);
    const ParsedFrame parsed = parse(m[0]);
    EXPECT_EQ(parsed.flags, 0x81);
    ASSERT_EQ(parsed.regions.size(), 1u);
    EXPECT_EQ(parsed.regions[0].rect, (ScreenRect{0, 0, 800, 600}));
}

TEST(RegionFrame, OversizedFrameIsSplitOverSeveralMessages) {
    // Grain all over a large screen: neither zlib nor JPEG gets it under one stream frame.
    const std::uint64_t w = 3000, h = 1800;
    ScreenImage noise{w, h, Bytes(w * h * 3)};
    test::Lcg rng(99);
    for (auto& b : noise.pixels) b = static_cast<std::uint8_t>(rng.next());
    ScreenStreamer s;
    ScreenMessages m = encode(s, noise, ChangeExtent::whole_frame());
    ASSERT_GE(m.size(), 2u);
    for (std::size_t i = 0; i < m.size(); ++i) {
        EXPECT_LE(m[i].size(), kScreenMessageLimit);
        const std::uint8_t flags = m[i][9];
        EXPECT_EQ((flags & kRegionFlagKey) != 0, i == 0);
        EXPECT_EQ(region_frame_continues(m[i]), i + 1 < m.size());
    }
    std::optional<ScreenImage> base;
    const RemoteFrame shown = decode_all(base, m);
    auto [mean, worst] = difference(shown.image, noise);
    EXPECT_LT(mean, 3.0);
    EXPECT_LT(worst, 60);
}

TEST(RegionPayload, FlatPixelsTakeZlibAndGrainTakesJpeg) {
    const ScreenImage flat = desktop_picture(256, 256);
    auto a = encode_region_payload(256, 256, flat.pixels, 100);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->method, RegionMethod::Zlib);
    const ScreenImage photo = photo_picture(256, 256);
    auto b = encode_region_payload(256, 256, photo.pixels, 94);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->method, RegionMethod::Jpeg);
    EXPECT_FALSE(encode_region_payload(256, 256, ByteView(photo.pixels).first(100), 94).has_value());
}

TEST(JpegFrame, RoundTripStaysClose) {
    const ScreenImage photo = photo_picture(800, 600);
    auto message = encode_jpeg_frame(photo);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(as_text(ByteView(*message).first(9)), "QMSCREEN1");
    std::optional<ScreenImage> base;
    auto frame = decode_screen_frame(base, *message, ScreenFrameKind::Jpeg);
    ASSERT_TRUE(frame.has_value()) << frame.error().text;
    EXPECT_FALSE(frame->changed);
    EXPECT_FALSE(base);  // a JPEG frame leaves the base alone
    auto [mean, worst] = difference(frame->image, photo);
    EXPECT_LT(mean, 2.0);
    EXPECT_LT(worst, 40);
}

// Hand-made messages for the decoder's refusals.
struct RegionSpec {
    std::uint32_t x, y, w, h;
    std::optional<std::uint32_t> length;  // none: the payload's length + 1
    std::uint8_t method;
    Bytes payload;
};

Bytes make_frame(std::uint8_t flags, std::uint32_t width, std::uint32_t height,
                 std::uint32_t count, const std::vector<RegionSpec>& regions) {
    ByteWriter w;
    w.text("QMSCREEN3").u8(flags).u32(width).u32(height).u32(count);
    for (const RegionSpec& r : regions) {
        w.u32(r.x).u32(r.y).u32(r.w).u32(r.h);
        w.u32(r.length.value_or(static_cast<std::uint32_t>(r.payload.size() + 1)));
        w.u8(r.method).bytes(r.payload);
    }
    return w.take();
}

Bytes bytes_of(std::string_view text) {
    const ByteView v = as_bytes(text);
    return Bytes(v.begin(), v.end());
}

Bytes first_bytes(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

Bytes zlib_of(std::size_t size, std::uint8_t value = 0x40) {
    Bytes raw(size, value);
    uLongf out_size = compressBound(static_cast<uLong>(size));
    Bytes out(out_size);
    compress2(out.data(), &out_size, raw.data(), static_cast<uLong>(size), 1);
    out.resize(out_size);
    return out;
}

Bytes gray_jpeg(int w, int h) {
    Bytes gray(static_cast<std::size_t>(w * h), 128);
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, gray.data(), w, w, h, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 90, 0);
    Bytes jpeg(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

TEST(RegionFrameDecoder, RefusalTable) {
    const ScreenImage tile = desktop_picture(8, 4);
    const Bytes rgb_jpeg = *encode_jpeg_rgb(8, 4, tile.pixels, 90, JpegSampling::Full444);
    const ScreenImage base16{16, 8, Bytes(16 * 8 * 3, 9)};
    struct Case {
        const char* name;
        Bytes message;
        bool with_base;
        const char* error;
    };
    Bytes long_zlib_frame = make_frame(0x81, 16, 8, 1, {{0, 0, 16, 8, {}, 1, zlib_of(16 * 8 * 3 + 1)}});
    const Case cases[] = {
        {"tag only", bytes_of("QMSCREEN3"), false, "Пустой кадр"},
        {"header cut", first_bytes(make_frame(0x81, 16, 8, 1, {}), 15), false, "Обрезанный кадр"},
        {"count 0", make_frame(0x81, 16, 8, 0, {}), false, "Неверное число участков"},
        {"count 4097", make_frame(0x81, 16, 8, 4097, {}), false, "Неверное число участков"},
        {"width 0", make_frame(0x81, 0, 8, 1, {}), false, "Слишком большой экран"},
        {"over 64 MiB", make_frame(0x81, 8192, 8192, 1, {}), false, "Слишком большой экран"},
        {"product overflows", make_frame(0x81, 0xffffffff, 0xffffffff, 1, {}), false, "Слишком большой экран"},
        {"no base", make_frame(0x80, 16, 8, 1, {{0, 0, 16, 8, {}, 1, zlib_of(384)}}), false, "Нет начального кадра"},
        {"base of another size", make_frame(0x80, 8, 8, 1, {{0, 0, 8, 8, {}, 1, zlib_of(192)}}), true,
         "Размер экрана изменился без начального кадра"},
        {"past the right edge", make_frame(0x81, 16, 8, 1, {{9, 0, 8, 4, {}, 1, zlib_of(96)}}), false,
         "Неверные границы участка"},
        {"past the bottom edge", make_frame(0x81, 16, 8, 1, {{0, 5, 8, 4, {}, 1, zlib_of(96)}}), false,
         "Неверные границы участка"},
        {"edge sum wraps in 32 bits", make_frame(0x81, 16, 8, 1, {{0xfffffff8, 0, 16, 4, {}, 1, zlib_of(192)}}),
         false, "Неверные границы участка"},
        {"zero width", make_frame(0x81, 16, 8, 1, {{0, 0, 0, 4, {}, 1, {}}}), false, "Неверные границы участка"},
        {"length past the end", make_frame(0x81, 16, 8, 1, {{0, 0, 8, 4, 500, 1, zlib_of(96)}}), false,
         "Неверные границы участка"},
        {"region numbers cut", make_frame(0x81, 16, 8, 2, {{0, 0, 8, 4, {}, 1, zlib_of(96)}}), false,
         "Обрезанный кадр"},
        {"empty region", make_frame(0x81, 16, 8, 1, {{0, 0, 8, 4, 0, 1, {}}}), false, "Пустой участок"},
        {"unknown method", make_frame(0x81, 16, 8, 1, {{0, 0, 8, 4, {}, 2, zlib_of(96)}}), false,
         "Неизвестный способ сжатия"},
        {"zlib one byte too many", long_zlib_frame, false, "Неверный размер распакованного участка"},
        {"zlib one byte short", make_frame(0x81, 16, 8, 1, {{0, 0, 16, 8, {}, 1, zlib_of(16 * 8 * 3 - 1)}}),
         false, "Неверный размер распакованного участка"},
        {"trailing bytes", [&] {
             Bytes m = make_frame(0x81, 16, 8, 1, {{0, 0, 16, 8, {}, 1, zlib_of(384)}});
             m.push_back(0);
             return m;
         }(),
         false, "Лишние данные кадра"},
        {"JPEG of another size", make_frame(0x81, 16, 8, 1, {{0, 0, 16, 8, {}, 0, rgb_jpeg}}), false,
         "Неверный размер JPEG"},
        {"grey JPEG", make_frame(0x81, 16, 8, 1, {{0, 0, 8, 4, {}, 0, gray_jpeg(8, 4)}}), false,
         "Неверный формат кадра"},
    };
    for (const Case& c : cases) {
        std::optional<ScreenImage> base;
        if (c.with_base) base = base16;
        auto result = decode_screen_frame(base, c.message, ScreenFrameKind::Region);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().text, c.error) << c.name;
    }
}

TEST(RegionFrameDecoder, BrokenPayloadsFailWithoutHarm) {
    const Bytes junk = {0x78, 0x01, 0xff, 0xfe, 0x00, 0x13, 0x99, 0x42};
    for (std::uint8_t method : {0, 1}) {
        std::optional<ScreenImage> base;
        auto result = decode_screen_frame(
            base, make_frame(0x81, 16, 8, 1, {{0, 0, 16, 8, {}, method, junk}}), ScreenFrameKind::Region);
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().text.empty());
    }
    std::optional<ScreenImage> base;
    auto cut = zlib_of(384);
    cut.resize(cut.size() - 4);  // no checksum
    EXPECT_FALSE(decode_screen_frame(base, make_frame(0x81, 16, 8, 1, {{0, 0, 16, 8, {}, 1, cut}}),
                                     ScreenFrameKind::Region)
                     .has_value());
    EXPECT_FALSE(decode_screen_frame(base, bytes_of("QMSCREEN1"), ScreenFrameKind::Jpeg).has_value());
    EXPECT_FALSE(decode_screen_frame(base, bytes_of("QMSCREEN1xyz"), ScreenFrameKind::Jpeg).has_value());
}

TEST(RegionFrameDecoder, PartialKeyFrameDrawsOnBlackAndFailuresKeepAppliedRegions) {
    std::optional<ScreenImage> base;
    auto frame = decode_screen_frame(
        base, make_frame(0x81, 16, 8, 1, {{4, 2, 8, 4, {}, 1, zlib_of(96, 0x77)}}), ScreenFrameKind::Region);
    ASSERT_TRUE(frame.has_value()) << frame.error().text;
    EXPECT_FALSE(frame->changed);  // key frame: the whole picture
    ASSERT_TRUE(base);
    EXPECT_EQ(base->pixels[0], 0);                     // black outside the region
    EXPECT_EQ(base->pixels[(2 * 16 + 4) * 3], 0x77);  // the region itself

    // The first region applies, the second is refused: the base keeps the first.
    auto failed = decode_screen_frame(
        base,
        make_frame(0x80, 16, 8, 2, {{0, 0, 2, 1, {}, 1, zlib_of(6, 0x11)}, {0, 0, 2, 1, {}, 9, {}}}),
        ScreenFrameKind::Region);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(base->pixels[0], 0x11);

    // A small change reports its rectangle; half of the frame or more reports the whole.
    auto small = decode_screen_frame(base, make_frame(0x80, 16, 8, 1, {{1, 1, 3, 2, {}, 1, zlib_of(18)}}),
                                     ScreenFrameKind::Region);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->changed, (ScreenRect{1, 1, 3, 2}));
    auto half = decode_screen_frame(base, make_frame(0x80, 16, 8, 1, {{0, 0, 16, 4, {}, 1, zlib_of(192)}}),
                                    ScreenFrameKind::Region);
    ASSERT_TRUE(half.has_value());
    EXPECT_FALSE(half->changed);
}

// Many regions, decoded side by side in groups of at most one frame's worth of pixels, apply in
// message order: overlapping whole-frame regions leave the last one, a later small region lies
// on top, and a broken region in the middle stops the frame with everything before it applied.
TEST(RegionFrameDecoder, ManyRegionsApplyInMessageOrder) {
    const std::uint32_t W = 640, H = 480;
    const std::size_t whole = std::size_t{W} * H * 3;
    std::vector<RegionSpec> regions;
    for (std::uint8_t v = 1; v <= 9; ++v) regions.push_back({0, 0, W, H, {}, 1, zlib_of(whole, v)});
    regions.push_back({10, 10, 4, 4, {}, 1, zlib_of(48, 0xEE)});
    std::optional<ScreenImage> base;
    auto frame = decode_screen_frame(base, make_frame(0x81, W, H, static_cast<std::uint32_t>(regions.size()), regions),
                                     ScreenFrameKind::Region);
    ASSERT_TRUE(frame.has_value()) << frame.error().text;
    EXPECT_EQ(base->pixels[0], 9);
    EXPECT_EQ(base->pixels[(10 * W + 10) * 3], 0xEE);
    EXPECT_EQ(base->pixels[whole - 1], 9);

    // Region 4 is broken: regions 1 to 3 are applied, 5 and later are not.
    std::vector<RegionSpec> broken;
    for (std::uint8_t v = 1; v <= 6; ++v)
        broken.push_back(v == 4 ? RegionSpec{0, 0, W, H, {}, 1, Bytes{0x78, 0x01, 0xff}}
                                : RegionSpec{0, 0, W / 2, H, {}, 1, zlib_of(whole / 2, static_cast<std::uint8_t>(20 + v))});
    auto failed = decode_screen_frame(base, make_frame(0x80, W, H, 6, broken), ScreenFrameKind::Region);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(base->pixels[0], 23);
    EXPECT_EQ(base->pixels[whole - 1], 9);  // the right half keeps the earlier frame
}

TEST(FindChangedRect, Table) {
    const std::uint64_t w = 20, h = 10;
    const Bytes prev(w * h * 3, 0);
    struct Case {
        const char* name;
        std::vector<ScreenRect> dots;
        std::optional<ScreenRect> expected;
    };
    const Case cases[] = {
        {"equal", {}, std::nullopt},
        {"one pixel", {{3, 4, 1, 1}}, ScreenRect{3, 4, 1, 1}},
        {"two spots", {{2, 1, 1, 1}, {7, 5, 2, 1}}, ScreenRect{2, 1, 7, 5}},
        {"half the frame", {{0, 0, 10, 10}}, ScreenRect{0, 0, 20, 10}},
        {"just under half", {{0, 0, 9, 10}}, ScreenRect{0, 0, 9, 10}},
    };
    for (const Case& c : cases) {
        ScreenImage cur{w, h, prev};
        for (const ScreenRect& d : c.dots) test::fill_rect(cur, d, 1, 2, 3);
        EXPECT_EQ(find_changed_rect(w, h, cur.pixels, prev), c.expected) << c.name;
    }
    // A shorter previous buffer compares only its whole rows.
    ScreenImage cur{w, h, prev};
    test::fill_rect(cur, {0, 9, 1, 1}, 1, 1, 1);
    EXPECT_EQ(find_changed_rect(w, h, cur.pixels, ByteView(prev).first(w * 3 * 9 + 5)), std::nullopt);
}

}  // namespace
}  // namespace qm
