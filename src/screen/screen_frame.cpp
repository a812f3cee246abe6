#include "screen/screen_frame.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "screen/data_parallel.h"
#include "screen/jpeg_codec.h"
#include "screen/screen_streamer.h"

namespace qm {
namespace {

constexpr std::uint64_t kTile = 128;
constexpr std::uint64_t kMaxFrameBytes = 67108864;  // 64 MiB of R, G, B pixels
constexpr std::uint64_t kMaxRegions = 4096;
constexpr std::uint64_t kFrameHeaderBytes = 22;
constexpr std::uint64_t kRegionHeaderBytes = 21;  // five numbers and the method byte
constexpr std::uint64_t kParallelLossyPixels = 2073600;  // 1920 x 1080
constexpr auto kResendDelay = std::chrono::milliseconds(150);
// From this many pixels in two or more regions a message's regions are decoded side by side.
constexpr std::uint64_t kParallelDecodePixels = 256 * 1024;

// One zlib compressor and one decompressor per thread, reset for each use.
struct Deflater {
    z_stream z{};
    bool ready = false;
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
};

struct Inflater {
    z_stream z{};
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&z);
    }
};

Result<z_stream*> deflater() {
    thread_local Deflater d;
    if (!d.ready) {
        if (deflateInit(&d.z, 1) != Z_OK) return fail(ErrorKind::Other, "zlib compressor could not be made");
        d.ready = true;
    } else if (deflateReset(&d.z) != Z_OK) {
        return fail(ErrorKind::Other, "zlib compressor could not be reset");
    }
    return &d.z;
}

Result<z_stream*> inflater() {
    thread_local Inflater d;
    if (!d.ready) {
        if (inflateInit(&d.z) != Z_OK) return fail(ErrorKind::Other, "zlib decompressor could not be made");
        d.ready = true;
    } else if (inflateReset(&d.z) != Z_OK) {
        return fail(ErrorKind::Other, "zlib decompressor could not be reset");
    }
    return &d.z;
}

std::string zlib_error(const z_stream* z, const char* fallback) {
    return z->msg ? std::string(z->msg) : std::string(fallback);
}

// Feeds bytes to the compressor (which has room for its whole output).
Result<void> deflate_more(z_stream* z, const std::uint8_t* data, std::uint64_t size) {
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = static_cast<uInt>(size);
    while (z->avail_in > 0) {
        const int rc = deflate(z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(ErrorKind::Other, zlib_error(z, "zlib compression failed"));
        if (rc == Z_BUF_ERROR && z->avail_out == 0) return fail(ErrorKind::Other, "zlib output buffer is full");
    }
    return {};
}

Result<void> deflate_finish(z_stream* z) {
    for (;;) {
        const int rc = deflate(z, Z_FINISH);
        if (rc == Z_STREAM_END) return {};
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(ErrorKind::Other, zlib_error(z, "zlib compression failed"));
        if (z->avail_out == 0) return fail(ErrorKind::Other, "zlib output buffer is full");
    }
}

// Inflates a zlib stream that must give exactly expected bytes.
Result<Bytes> inflate_exact(ByteView input, std::uint64_t expected) {
    auto zs = inflater();
    if (!zs) return fail(zs.error());
    z_stream* z = *zs;
    // One byte more than wanted tells a stream that is too long.
    Bytes out(expected + 1);
    z->next_in = const_cast<Bytef*>(input.data());
    z->avail_in = static_cast<uInt>(input.size());
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(z, Z_FINISH);
    if (rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return fail(ErrorKind::InvalidData, zlib_error(z, "zlib stream is invalid"));
    if (z->total_out != expected)
        return fail(ErrorKind::InvalidData, "Неверный размер распакованного участка");
    if (rc != Z_STREAM_END) return fail(ErrorKind::InvalidData, "zlib stream is truncated");
    out.resize(expected);
    return out;
}

bool checked_frame_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t& bytes) {
    std::uint64_t pixels = 0;
    if (__builtin_mul_overflow(width, height, &pixels)) return false;
    return !__builtin_mul_overflow(pixels, std::uint64_t{3}, &bytes);
}

ScreenRect whole_of(std::uint64_t width, std::uint64_t height) { return {0, 0, width, height}; }

// The pixels of rect, rows packed.
Bytes extract(const ScreenImage& image, ScreenRect rect) {
    Bytes out(rect.width * rect.height * 3);
    const std::uint64_t stride = image.width * 3;
    for (std::uint64_t row = 0; row < rect.height; ++row)
        std::memcpy(out.data() + row * rect.width * 3,
                    image.pixels.data() + (rect.y + row) * stride + rect.x * 3, rect.width * 3);
    return out;
}

bool tile_differs(const std::uint8_t* cur, const std::uint8_t* prev, std::uint64_t width,
                  ScreenRect tile) {
    for (std::uint64_t row = tile.y; row < tile.bottom(); ++row) {
        const std::uint64_t off = (row * width + tile.x) * 3;
        if (std::memcmp(cur + off, prev + off, tile.width * 3) != 0) return true;
    }
    return false;
}

// The box around the differing pixels of one row span; false when the span is equal.
bool row_span_diff(const std::uint8_t* cur, const std::uint8_t* prev, std::uint64_t count,
                   std::uint64_t& first, std::uint64_t& last) {
    if (std::memcmp(cur, prev, count * 3) == 0) return false;
    first = 0;
    while (first < count && std::memcmp(cur + first * 3, prev + first * 3, 3) == 0) ++first;
    last = count - 1;
    while (last > first && std::memcmp(cur + last * 3, prev + last * 3, 3) == 0) --last;
    return true;
}

ScreenRect refine_tile(const std::uint8_t* cur, const std::uint8_t* prev, std::uint64_t width,
                       ScreenRect tile) {
    std::uint64_t left = tile.width, right = 0, top = 0, bottom = 0;
    bool any = false;
    for (std::uint64_t row = tile.y; row < tile.bottom(); ++row) {
        const std::uint64_t off = (row * width + tile.x) * 3;
        std::uint64_t first = 0, last = 0;
        if (!row_span_diff(cur + off, prev + off, tile.width, first, last)) continue;
        left = std::min(left, first);
        right = std::max(right, last + 1);
        if (!any) top = row;
        bottom = row + 1;
        any = true;
    }
    if (!any) return tile;
    return ScreenRect{tile.x + left, top, right - left, bottom - top};
}

// True when n sampled rows compress to more than a fifth of their size.
Result<bool> hard_to_compress(const ScreenImage& image) {
    const std::uint64_t n = std::min<std::uint64_t>(image.height, 8);
    const std::uint64_t row_bytes = image.width * 3;
    auto zs = deflater();
    if (!zs) return fail(zs.error());
    z_stream* z = *zs;
    Bytes out(deflateBound(z, static_cast<uLong>(n * row_bytes)));
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(out.size());
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t row = i * image.height / n;
        if (auto fed = deflate_more(z, image.pixels.data() + row * row_bytes, row_bytes); !fed)
            return fail(fed.error());
    }
    if (auto done = deflate_finish(z); !done) return fail(done.error());
    return static_cast<std::uint64_t>(z->total_out) * 5 > n * row_bytes;
}

struct EncodedRegion {
    ScreenRect rect;
    RegionPayload payload;
};

// How one region is coded: as the lossy block (JPEG 4:2:0) or by encode_region_payload.
struct RegionCoder {
    bool lossy = false;
    int quality = 100;
};

Result<RegionPayload> code_pixels(RegionCoder coder, ScreenRect rect, ByteView pixels) {
    if (coder.lossy) {
        auto jpeg = encode_jpeg_rgb(rect.width, rect.height, pixels, coder.quality, JpegSampling::Halved420);
        if (!jpeg) return fail(jpeg.error());
        return RegionPayload{RegionMethod::Jpeg, std::move(*jpeg)};
    }
    return encode_region_payload(rect.width, rect.height, pixels, coder.quality);
}

// Codes rect of image; a region too large for one message is cut in halves (rows first, at
// multiples of 16 where it can) until every piece fits.
Result<void> code_region(const ScreenImage& image, ScreenRect rect, RegionCoder coder,
                         std::vector<EncodedRegion>& out) {
    const bool whole = rect == whole_of(image.width, image.height);
    Bytes copy;
    ByteView pixels = image.pixels;
    if (!whole) {
        copy = extract(image, rect);
        pixels = copy;
    }
    auto payload = code_pixels(coder, rect, pixels);
    if (!payload) return fail(payload.error());
    if (kFrameHeaderBytes + kRegionHeaderBytes + payload->bytes.size() <= kScreenMessageLimit) {
        out.push_back(EncodedRegion{rect, std::move(*payload)});
        return {};
    }
    ScreenRect first = rect, second = rect;
    if (rect.height > 1) {
        std::uint64_t top = rect.height / 2;
        if (top >= 32) top -= top % 16;
        first.height = top;
        second.y = rect.y + top;
        second.height = rect.height - top;
    } else if (rect.width > 1) {
        first.width = rect.width / 2;
        second.x = rect.x + first.width;
        second.width = rect.width - first.width;
    } else {
        return fail(ErrorKind::Other, "screen region does not fit a message");
    }
    if (auto a = code_region(image, first, coder, out); !a) return a;
    return code_region(image, second, coder, out);
}

void start_message(Bytes& message, std::uint8_t flags, std::uint64_t width, std::uint64_t height) {
    message.clear();
    ByteWriter w(message);
    w.text(kRegionFrameTag).u8(flags).u32(static_cast<std::uint32_t>(width))
        .u32(static_cast<std::uint32_t>(height)).u32(0);
}

// Packs the regions into as few messages as the stream frame limit allows.
ScreenMessages pack_regions(std::vector<EncodedRegion>& regions, bool key, std::uint64_t width,
                            std::uint64_t height) {
    ScreenMessages messages;
    if (regions.empty()) return messages;
    Bytes current;
    std::uint32_t count = 0;
    start_message(current, kRegionFlagMethodBytes | (key ? kRegionFlagKey : 0), width, height);
    for (EncodedRegion& region : regions) {
        const std::uint64_t size = kRegionHeaderBytes + region.payload.bytes.size();
        if (count > 0 && (current.size() + size > kScreenMessageLimit || count == kMaxRegions)) {
            store_u32_be(current.data() + 18, count);
            messages.push_back(std::move(current));
            current = Bytes{};
            count = 0;
            start_message(current, kRegionFlagMethodBytes, width, height);
        }
        const ScreenRect& r = region.rect;
        write_region_header(current, r.x, r.y, r.width, r.height, region.payload.method,
                            region.payload.bytes);
        ++count;
    }
    store_u32_be(current.data() + 18, count);
    messages.push_back(std::move(current));
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) messages[i][9] |= kRegionFlagContinued;
    return messages;
}

// Codes the lossy block; from 1920 x 1080 pixels up in strips on the data-parallel pool.
Result<void> code_lossy_block(const ScreenImage& image, ScreenRect box, int quality,
                              std::vector<EncodedRegion>& out) {
    const RegionCoder coder{true, quality};
    if (box.width * box.height < kParallelLossyPixels) return code_region(image, box, coder, out);
    const std::uint64_t threads = std::min<std::uint64_t>(data_parallel_threads(), 4);
    const std::uint64_t unit = 16 * threads;
    const std::uint64_t strip = (box.height + unit - 1) / unit * 16;
    if (strip >= box.height) return code_region(image, box, coder, out);
    const std::uint64_t strips = (box.height + strip - 1) / strip;
    std::vector<std::vector<EncodedRegion>> coded(strips);
    std::vector<Result<void>> results(strips);
    parallel_for(strips, [&](std::size_t i) {
        ScreenRect r = box;
        r.y = box.y + i * strip;
        r.height = std::min(strip, box.bottom() - r.y);
        results[i] = code_region(image, r, coder, coded[i]);
    });
    for (std::uint64_t i = 0; i < strips; ++i) {
        if (!results[i]) return results[i];
        for (auto& region : coded[i]) out.push_back(std::move(region));
    }
    return {};
}

}  // namespace

Result<RegionPayload> encode_region_payload(std::uint64_t width, std::uint64_t height,
                                            ByteView pixels, int quality) {
    std::uint64_t bytes = 0;
    if (!checked_frame_bytes(width, height, bytes) || bytes != pixels.size() || bytes == 0 ||
        bytes > kMaxFrameBytes)
        return fail(ErrorKind::InvalidInput, "region pixels do not match its size");
    const std::uint64_t limit = std::max<std::uint64_t>(64, bytes / 3);
    auto zs = deflater();
    if (!zs) return fail(zs.error());
    z_stream* z = *zs;
    Bytes compressed(deflateBound(z, static_cast<uLong>(bytes)));
    z->next_out = compressed.data();
    z->avail_out = static_cast<uInt>(compressed.size());
    std::optional<Bytes> jpeg;
    for (std::uint64_t offset = 0; offset < bytes; offset += 65536) {
        const std::uint64_t piece = std::min<std::uint64_t>(65536, bytes - offset);
        if (auto fed = deflate_more(z, pixels.data() + offset, piece); !fed) return fail(fed.error());
        const std::uint64_t so_far = z->total_out;
        if (so_far > limit) {
            if (!jpeg) {
                auto coded = encode_jpeg_rgb(width, height, pixels, quality, JpegSampling::Full444);
                if (!coded) return fail(coded.error());
                jpeg = std::move(*coded);
            }
            if (jpeg->size() < so_far) return RegionPayload{RegionMethod::Jpeg, std::move(*jpeg)};
        }
    }
    if (auto done = deflate_finish(z); !done) return fail(done.error());
    compressed.resize(z->total_out);
    if (compressed.size() <= limit) return RegionPayload{RegionMethod::Zlib, std::move(compressed)};
    if (!jpeg) {
        auto coded = encode_jpeg_rgb(width, height, pixels, quality, JpegSampling::Full444);
        if (!coded) return fail(coded.error());
        jpeg = std::move(*coded);
    }
    if (jpeg->size() < compressed.size()) return RegionPayload{RegionMethod::Jpeg, std::move(*jpeg)};
    return RegionPayload{RegionMethod::Zlib, std::move(compressed)};
}

void write_region_header(Bytes& message, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                         std::uint64_t height, RegionMethod method, ByteView payload) {
    ByteWriter w(message);
    w.u32(static_cast<std::uint32_t>(x)).u32(static_cast<std::uint32_t>(y))
        .u32(static_cast<std::uint32_t>(width)).u32(static_cast<std::uint32_t>(height))
        .u32(static_cast<std::uint32_t>(payload.size() + 1))
        .u8(static_cast<std::uint8_t>(method)).bytes(payload);
}

Result<ScreenMessages> encode_region_frame(ScreenStreamer& streamer, ScreenImage image,
                                           ChangeExtent extent) {
    const std::uint64_t W = image.width;
    const std::uint64_t H = image.height;
    std::uint64_t bytes = 0;
    if (W == 0 || H == 0 || W > UINT32_MAX || H > UINT32_MAX || !checked_frame_bytes(W, H, bytes) ||
        bytes != image.pixels.size())
        return fail(ErrorKind::InvalidInput, "screen image does not match its size");
    const auto now = ScreenClock::now();
    const ScreenImage* prev = streamer.previous ? &*streamer.previous : nullptr;
    const bool key = !prev || prev->width != W || prev->height != H;
    const ScreenRect whole = whole_of(W, H);

    // Search area, clipped to the frame.
    ScreenRect search = whole;
    bool rect_mode = false;
    if (!extent.whole && !key) {
        ScreenRect r = extent.rect;
        if (!r.empty()) {
            const std::uint64_t x = std::min(r.x, W), y = std::min(r.y, H);
            search = ScreenRect{x, y, std::min(r.width, W - x), std::min(r.height, H - y)};
            rect_mode = true;
        } else if (image.pixels == prev->pixels) {
            search = ScreenRect{0, 0, 0, 0};
            rect_mode = true;
        }
    }

    // Tiles of a fixed 128 x 128 grid that the search area touches.
    std::vector<ScreenRect> taken;
    std::uint64_t changed_area = 0;
    std::uint64_t box_left = W, box_top = H, box_right = 0, box_bottom = 0;
    if (!search.empty()) {
        const std::uint64_t tx0 = search.x / kTile, tx1 = (search.right() - 1) / kTile;
        const std::uint64_t ty0 = search.y / kTile, ty1 = (search.bottom() - 1) / kTile;
        for (std::uint64_t ty = ty0; ty <= ty1; ++ty) {
            for (std::uint64_t tx = tx0; tx <= tx1; ++tx) {
                const ScreenRect tile{tx * kTile, ty * kTile, std::min(kTile, W - tx * kTile),
                                      std::min(kTile, H - ty * kTile)};
                if (!key && !tile_differs(image.pixels.data(), prev->pixels.data(), W, tile)) continue;
                taken.push_back(tile);
                changed_area += tile.width * tile.height;
                box_left = std::min(box_left, tile.x);
                box_top = std::min(box_top, tile.y);
                box_right = std::max(box_right, tile.right());
                box_bottom = std::max(box_bottom, tile.bottom());
            }
        }
    }
    const ScreenRect box = taken.empty() ? whole
                                         : ScreenRect{box_left, box_top, box_right - box_left,
                                                      box_bottom - box_top};
    const std::uint64_t frame_area = W * H;
    const bool large = !key && changed_area > frame_area * 2 / 5;
    const bool resend_due = taken.empty() && streamer.resend_at && *streamer.resend_at <= now;
    bool hard = false;
    if (large) {
        auto probe = hard_to_compress(image);
        if (!probe) return fail(probe.error());
        hard = *probe;
    }

    std::vector<ScreenRect> chosen;
    bool lossy = false;
    const auto refine_all = [&] {
        for (const ScreenRect& t : taken)
            chosen.push_back(refine_tile(image.pixels.data(), prev->pixels.data(), W, t));
    };
    const auto whole_mode_rule = [&] {
        if (taken.size() <= 12)
            refine_all();
        else
            chosen = taken;
    };
    std::optional<ScreenRect> new_lossy_area = streamer.lossy_area;
    if (key) {
        chosen.push_back(whole);
    } else if (resend_due) {
        if (streamer.lossy_area) {
            chosen.push_back(*streamer.lossy_area);
            new_lossy_area.reset();
        } else {
            chosen.push_back(whole);
        }
    } else if (large && hard) {
        lossy = true;
        new_lossy_area = box;
    } else if (large) {
        chosen.push_back(box.width * box.height > frame_area * 7 / 10 ? whole : box);
    } else if (rect_mode) {
        const std::uint64_t rect_area = search.width * search.height;
        if (taken.size() < 4) {
            refine_all();
        } else if (taken.size() > 36) {
            chosen = taken;
        } else if (rect_area <= frame_area / 4 && changed_area >= rect_area * 3 / 4) {
            chosen.push_back(search);
        } else {
            whole_mode_rule();
        }
    } else {
        whole_mode_rule();
    }

    std::vector<EncodedRegion> regions;
    if (lossy) {
        if (auto coded = code_lossy_block(image, box, streamer.high_rate ? 82 : 88, regions); !coded)
            return fail(coded.error());
    } else {
        for (const ScreenRect& r : chosen) {
            // A lossy area from a frame of another size is clipped to this one.
            ScreenRect clipped = r;
            clipped.x = std::min(clipped.x, W);
            clipped.y = std::min(clipped.y, H);
            clipped.width = std::min(clipped.width, W - clipped.x);
            clipped.height = std::min(clipped.height, H - clipped.y);
            if (clipped.empty()) continue;
            const bool is_whole = clipped == whole;
            const int quality = is_whole ? ((large || resend_due) ? 94 : 100) : (large ? 94 : 100);
            if (auto coded = code_region(image, clipped, RegionCoder{false, quality}, regions); !coded)
                return fail(coded.error());
        }
    }

    if (key || resend_due)
        streamer.resend_at.reset();
    else if (lossy || (!regions.empty() && streamer.resend_at))
        streamer.resend_at = now + kResendDelay;
    streamer.lossy_area = new_lossy_area;
    ScreenMessages messages = pack_regions(regions, key, W, H);
    // The image sent before this one is done with; desktop duplication can reuse its memory.
    if (streamer.previous && streamer.dxgi) streamer.dxgi->give_back(std::move(*streamer.previous));
    streamer.previous = std::move(image);
    return messages;
}

Result<Bytes> encode_jpeg_frame(const ScreenImage& image) {
    auto jpeg = encode_jpeg_rgb(image.width, image.height, image.pixels, 100, JpegSampling::Full444);
    if (!jpeg) return fail(jpeg.error());
    // A picture too detailed for one stream frame steps down in quality rather than fail.
    static constexpr int kFallbackQualities[] = {90, 75, 60, 45, 30};
    for (std::size_t i = 0; kJpegFrameTag.size() + jpeg->size() > kScreenMessageLimit; ++i) {
        if (i == std::size(kFallbackQualities))
            return fail(ErrorKind::Other, "screen picture does not fit a message");
        jpeg = encode_jpeg_rgb(image.width, image.height, image.pixels, kFallbackQualities[i],
                               JpegSampling::Halved420);
        if (!jpeg) return fail(jpeg.error());
    }
    Bytes message;
    message.reserve(kJpegFrameTag.size() + jpeg->size());
    ByteWriter(message).text(kJpegFrameTag).bytes(*jpeg);
    return message;
}

Result<std::uint32_t> read_u32_be(ByteReader& reader) {
    auto v = reader.u32();
    if (!v) return fail(ErrorKind::UnexpectedEof, "Обрезанный кадр");
    return *v;
}

ScreenImage& base_image_or_blank(std::optional<ScreenImage>& base, std::uint64_t width,
                                 std::uint64_t height) {
    if (!base) base = ScreenImage{width, height, Bytes(width * height * 3, 0)};
    return *base;
}

bool region_frame_continues(ByteView message) {
    return message.size() >= 10 &&
           as_text(message.first(kRegionFrameTag.size())) == kRegionFrameTag &&
           (message[9] & kRegionFlagContinued) != 0;
}

Result<RemoteFrame> decode_screen_frame(std::optional<ScreenImage>& base, ByteView message,
                                        ScreenFrameKind kind) {
    if (message.size() < kRegionFrameTag.size())
        return fail(ErrorKind::UnexpectedEof, "Обрезанный кадр");
    if (kind == ScreenFrameKind::Jpeg) {
        auto image = decode_jpeg_rgb(message.subspan(kJpegFrameTag.size()), std::nullopt);
        if (!image) return fail(image.error());
        return RemoteFrame{std::move(*image), std::nullopt};
    }
    if (message.size() == kRegionFrameTag.size()) return fail(ErrorKind::InvalidData, "Пустой кадр");
    ByteReader reader(message.subspan(kRegionFrameTag.size()));
    const auto flags = reader.u8();
    if (!flags) return fail(ErrorKind::UnexpectedEof, "Обрезанный кадр");
    auto width = read_u32_be(reader);
    if (!width) return fail(width.error());
    auto height = read_u32_be(reader);
    if (!height) return fail(height.error());
    auto count = read_u32_be(reader);
    if (!count) return fail(count.error());
    const std::uint64_t W = *width, H = *height;
    std::uint64_t frame_bytes = 0;
    if (!checked_frame_bytes(W, H, frame_bytes) || frame_bytes < 1 || frame_bytes > kMaxFrameBytes)
        return fail(ErrorKind::InvalidData, "Слишком большой экран");
    if (*count < 1 || *count > kMaxRegions)
        return fail(ErrorKind::InvalidData, "Неверное число участков");
    const bool key = (*flags & kRegionFlagKey) != 0;
    const bool method_bytes = (*flags & kRegionFlagMethodBytes) != 0;
    if (key) {
        base.reset();
    } else if (!base) {
        return fail(ErrorKind::InvalidData, "Нет начального кадра");
    } else if (base->width != W || base->height != H) {
        return fail(ErrorKind::InvalidData, "Размер экрана изменился без начального кадра");
    }

    // The region headers first; the payloads are then decoded side by side and applied in
    // message order. The first failure in message order fails the frame, as one pass would.
    struct Region {
        std::uint64_t x, y, w, h;
        RegionMethod method;
        ByteView payload;
    };
    std::vector<Region> regions;
    regions.reserve(*count);
    std::optional<Error> header_error;
    for (std::uint32_t i = 0; i < *count && !header_error; ++i) {
        std::uint32_t fields[5] = {};
        for (auto& f : fields) {
            auto v = read_u32_be(reader);
            if (!v) {
                header_error = v.error();
                break;
            }
            f = *v;
        }
        if (header_error) break;
        const std::uint64_t x = fields[0], y = fields[1], w = fields[2], h = fields[3], L = fields[4];
        if (w == 0 || h == 0 || x + w > W || y + h > H || L > reader.remaining()) {
            header_error = Error{ErrorKind::InvalidData, "Неверные границы участка"};
            break;
        }
        const ByteView body = *reader.take(L);
        ByteView payload = body;
        RegionMethod method = RegionMethod::Jpeg;
        if (method_bytes) {
            if (L == 0) {
                header_error = Error{ErrorKind::InvalidData, "Пустой участок"};
                break;
            }
            if (body[0] > 1) {
                header_error = Error{ErrorKind::InvalidData, "Неизвестный способ сжатия"};
                break;
            }
            method = static_cast<RegionMethod>(body[0]);
            payload = body.subspan(1);
        }
        regions.push_back(Region{x, y, w, h, method, payload});
    }

    // Regions are decoded in groups of at most one frame's worth of pixels, so that a message
    // naming many large regions never holds more than that decoded at once.
    std::uint64_t min_x = W, min_y = H, max_right = 0, max_bottom = 0;
    std::vector<Result<ScreenImage>> decoded;
    for (std::size_t first = 0; first < regions.size();) {
        std::size_t last = first;
        std::uint64_t group_bytes = 0;
        while (last < regions.size() &&
               (last == first || group_bytes + regions[last].w * regions[last].h * 3 <= frame_bytes)) {
            group_bytes += regions[last].w * regions[last].h * 3;
            ++last;
        }
        decoded.assign(last - first, fail(ErrorKind::Other, ""));
        const auto decode_one = [&](std::size_t k) {
            const Region& r = regions[first + k];
            if (r.method == RegionMethod::Zlib) {
                auto pixels = inflate_exact(r.payload, r.w * r.h * 3);
                decoded[k] = pixels ? Result<ScreenImage>(ScreenImage{r.w, r.h, std::move(*pixels)})
                                    : Result<ScreenImage>(fail(pixels.error()));
            } else {
                decoded[k] = decode_jpeg_rgb(r.payload, JpegSize{r.w, r.h});
            }
        };
        if (last - first > 1 && group_bytes >= kParallelDecodePixels * 3)
            parallel_for(last - first, decode_one);
        else
            for (std::size_t k = 0; k < last - first; ++k) decode_one(k);

        for (std::size_t k = 0; k < last - first; ++k) {
            if (!decoded[k]) return fail(decoded[k].error());
            const Region& r = regions[first + k];
            const std::uint64_t x = r.x, y = r.y, w = r.w, h = r.h;
            if (x == 0 && y == 0 && w == W && h == H) {
                base = std::move(*decoded[k]);
            } else {
                ScreenImage& target = base_image_or_blank(base, W, H);
                const ScreenImage& piece = *decoded[k];
                for (std::uint64_t row = 0; row < h; ++row)
                    std::memcpy(target.pixels.data() + ((y + row) * W + x) * 3,
                                piece.pixels.data() + row * w * 3, w * 3);
            }
            min_x = std::min(min_x, x);
            min_y = std::min(min_y, y);
            max_right = std::max(max_right, x + w);
            max_bottom = std::max(max_bottom, y + h);
        }
        first = last;
    }
    if (header_error) return fail(*header_error);
    if (!reader.empty()) return fail(ErrorKind::InvalidData, "Лишние данные кадра");
    if (!base) return fail(ErrorKind::InvalidData, "Нет декодированного кадра");

    std::optional<ScreenRect> changed;
    const std::uint64_t uw = max_right - min_x, uh = max_bottom - min_y;
    if (!key && uw * uh < (W * H) / 2) changed = ScreenRect{min_x, min_y, uw, uh};
    return RemoteFrame{*base, changed};
}

std::optional<ScreenRect> find_changed_rect(std::uint64_t width, std::uint64_t height,
                                            ByteView current, ByteView previous) {
    const std::uint64_t row_bytes = width * 3;
    if (row_bytes == 0) return std::nullopt;
    const std::uint64_t rows =
        std::min<std::uint64_t>(std::min(current.size(), previous.size()) / row_bytes, height);
    const std::uint64_t half = width * height / 2;
    std::uint64_t left = width, right = 0, top = 0, bottom = 0;
    bool any = false;
    for (std::uint64_t row = 0; row < rows; ++row) {
        std::uint64_t first = 0, last = 0;
        if (!row_span_diff(current.data() + row * row_bytes, previous.data() + row * row_bytes,
                           width, first, last))
            continue;
        left = std::min(left, first);
        right = std::max(right, last + 1);
        if (!any) top = row;
        bottom = row + 1;
        any = true;
        if ((right - left) * (bottom - top) >= half) return ScreenRect{0, 0, width, height};
    }
    if (!any) return std::nullopt;
    return ScreenRect{left, top, right - left, bottom - top};
}

}  // namespace qm
