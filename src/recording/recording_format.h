#pragma once
// The fixed numbers of an MP4 recording: which sizes and rates it takes, its bit rate, the time
// stamps of its samples, and the R, G, B to NV12 conversion (BT.709, range 16..235) that places
// every picture into the size of the first one.

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"
#include "screen/screen_image.h"

namespace qm {

inline constexpr std::string_view kRecordingRangeText =
    "Размер экрана или частота кадров вне диапазона записи H.264";
inline constexpr std::string_view kRecordingBadFrameText = "Некорректный кадр экрана";

// True for the frame rates a recording runs at: 30, 60, 90 and 120.
bool is_recording_rate(std::uint32_t fps);

// True when a first frame of width x height can be recorded (each 1..4096).
bool is_recording_size(std::uint64_t width, std::uint64_t height);

// n rounded up to even.
constexpr std::uint64_t round_up_even(std::uint64_t n) { return n + (n & 1); }

// Average bit rate of a W x H recording at fps: W x H x fps / 10, kept within 500000..28000000.
std::uint32_t recording_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// Start and length of sample index at fps, in 100 ns units (integer division), so consecutive
// samples meet exactly and no rounding error builds up.
struct SampleTiming {
    std::int64_t time = 0;
    std::int64_t duration = 0;
    bool operator==(const SampleTiming&) const = default;
};
SampleTiming recording_sample_timing(std::uint64_t index, std::uint32_t fps);

// The index of the sample due elapsed_100ns after the first one: the larger of the next in line
// and the whole frames elapsed, so a recorder that fell behind skips indexes instead of
// stretching time.
std::uint64_t recording_sample_index(std::uint64_t next, std::int64_t elapsed_100ns,
                                     std::uint32_t fps);

// The picture as W x H NV12 (W x H luma bytes, then H / 2 rows of W interleaved Cb, Cr bytes).
// A picture whose size rounded up to even is W x H fills it, its last column and row repeated;
// any other is scaled (nearest pixel) to fit, centred, with black around it. A picture with no
// pixels or a pixel length other than width x height x 3, or an odd or zero W or H, gives
// "Некорректный кадр экрана".
Result<Bytes> convert_rgb_to_nv12(const ScreenImage& picture, std::uint32_t width,
                                  std::uint32_t height);

// The luma of one pixel and the chroma of one 2 x 2 block from its sums of R, G and B.
constexpr std::uint8_t recording_luma(int r, int g, int b) {
    return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}
constexpr std::uint8_t recording_cb(int sum_r, int sum_g, int sum_b) {
    int cb = (112 * sum_b - 26 * sum_r - 87 * sum_g + 512) >> 10;
    if (cb < -112) cb = -112;  // the upper end stays within 112 for every input
    return static_cast<std::uint8_t>(cb + 128);
}
constexpr std::uint8_t recording_cr(int sum_r, int sum_g, int sum_b) {
    // Within -112..112 for every input, so no clamp is needed.
    return static_cast<std::uint8_t>(((112 * sum_r - 102 * sum_g - 10 * sum_b + 512) >> 10) + 128);
}

}  // namespace qm
