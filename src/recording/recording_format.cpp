#include "recording/recording_format.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace qm {

bool is_recording_rate(std::uint32_t fps) {
    return fps == 30 || fps == 60 || fps == 90 || fps == 120;
}

bool is_recording_size(std::uint64_t width, std::uint64_t height) {
    return width >= 1 && width <= 4096 && height >= 1 && height <= 4096;
}

std::uint32_t recording_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    const std::uint64_t bits = std::uint64_t{width} * height * fps / 10;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bits, 500000, 28000000));
}

SampleTiming recording_sample_timing(std::uint64_t index, std::uint32_t fps) {
    if (fps == 0) return {};
    const auto at = [fps](std::uint64_t i) {
        return static_cast<std::int64_t>(i * 10000000 / fps);
    };
    return {at(index), at(index + 1) - at(index)};
}

std::uint64_t recording_sample_index(std::uint64_t next, std::int64_t elapsed_100ns,
                                     std::uint32_t fps) {
    if (elapsed_100ns <= 0) return next;
    const auto due = static_cast<std::uint64_t>(elapsed_100ns) * fps / 10000000;
    return std::max(next, due);
}

namespace {

constexpr std::int64_t kBlack = -1;

// For each output coordinate, the source coordinate it shows, or kBlack.
std::vector<std::int64_t> fill_map(std::uint64_t out, std::uint64_t source) {
    std::vector<std::int64_t> map(out);
    for (std::uint64_t i = 0; i < out; ++i)
        map[i] = static_cast<std::int64_t>(std::min(i, source - 1));
    return map;
}

std::vector<std::int64_t> fit_map(std::uint64_t out, std::uint64_t fitted, std::uint64_t source) {
    std::vector<std::int64_t> map(out, kBlack);
    const std::uint64_t offset = (out - fitted) / 2;
    for (std::uint64_t i = 0; i < fitted; ++i)
        map[offset + i] = static_cast<std::int64_t>(i * source / fitted);
    return map;
}

}  // namespace

Result<Bytes> convert_rgb_to_nv12(const ScreenImage& picture, std::uint32_t width,
                                  std::uint32_t height) {
    const std::uint64_t sw = picture.width;
    const std::uint64_t sh = picture.height;
    const auto bad = [] { return fail(ErrorKind::InvalidData, std::string(kRecordingBadFrameText)); };
    if (sw == 0 || sh == 0 || width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0)
        return bad();
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (sw > max / sh || sw * sh > max / 3 || picture.pixels.size() != sw * sh * 3) return bad();

    std::vector<std::int64_t> xs;
    std::vector<std::int64_t> ys;
    if (round_up_even(sw) == width && round_up_even(sh) == height) {
        xs = fill_map(width, sw);
        ys = fill_map(height, sh);
    } else {
        // Fit inside W x H keeping the aspect ratio: whichever side limits decides the scale.
        std::uint64_t fw = width;
        std::uint64_t fh = height;
        if (sw * height > sh * width)
            fh = std::max<std::uint64_t>(1, sh * width / sw);
        else
            fw = std::max<std::uint64_t>(1, sw * height / sh);
        xs = fit_map(width, fw, sw);
        ys = fit_map(height, fh, sh);
    }

    const std::size_t w = width;
    Bytes out(w * height * 3 / 2);
    std::uint8_t* luma = out.data();
    std::uint8_t* chroma = out.data() + w * height;
    const std::uint8_t* rgb = picture.pixels.data();
    const auto pixel = [&](std::int64_t x, std::int64_t y, int c) -> int {
        if (x == kBlack || y == kBlack) return 0;
        return rgb[(static_cast<std::size_t>(y) * sw + static_cast<std::size_t>(x)) * 3 + c];
    };
    for (std::size_t y = 0; y < height; y += 2) {
        for (std::size_t x = 0; x < w; x += 2) {
            int sum[3] = {0, 0, 0};
            for (std::size_t dy = 0; dy < 2; ++dy) {
                for (std::size_t dx = 0; dx < 2; ++dx) {
                    const int r = pixel(xs[x + dx], ys[y + dy], 0);
                    const int g = pixel(xs[x + dx], ys[y + dy], 1);
                    const int b = pixel(xs[x + dx], ys[y + dy], 2);
                    luma[(y + dy) * w + x + dx] = recording_luma(r, g, b);
                    sum[0] += r;
                    sum[1] += g;
                    sum[2] += b;
                }
            }
            chroma[y / 2 * w + x] = recording_cb(sum[0], sum[1], sum[2]);
            chroma[y / 2 * w + x + 1] = recording_cr(sum[0], sum[1], sum[2]);
        }
    }
    return out;
}

}  // namespace qm
