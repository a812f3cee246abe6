#pragma once
// The two screen messages that carry pictures without H.264: the region frame ("QMSCREEN3",
// the changed rectangles, each as JPEG or zlib) and the JPEG frame ("QMSCREEN1", the whole
// screen), with the host's encoder and the viewer's decoder. The encoder works against the
// streamer's previous image, the decoder against the caller's base image; every region frame
// updates both, a key frame restarts both.
//
// Region frame layout (big-endian): tag (9 bytes), flags (1: bit 7 = regions carry a method
// byte, bit 1 = the frame continues in the next message, bit 0 = key frame), width (4),
// height (4), region count (4, 1 to 4096), then per region x, y, width, height, length L (4
// each), method (1: 0 JPEG, 1 zlib) and L - 1 payload bytes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "screen/screen_image.h"
#include "screen/screen_rect.h"

namespace qm {

struct ScreenStreamer;

inline constexpr std::string_view kRegionFrameTag = "QMSCREEN3";
inline constexpr std::string_view kJpegFrameTag = "QMSCREEN1";

inline constexpr std::uint8_t kRegionFlagMethodBytes = 0x80;
inline constexpr std::uint8_t kRegionFlagContinued = 0x02;
inline constexpr std::uint8_t kRegionFlagKey = 0x01;

// A stream frame holds at most 8 MiB; a screen message leaves room for its sealing envelope.
inline constexpr std::uint64_t kStreamFrameLimit = 8388608;
inline constexpr std::uint64_t kScreenMessageLimit = kStreamFrameLimit - 64;

// Screen messages produced by one step, in sending order; empty means nothing to send.
using ScreenMessages = std::vector<Bytes>;

enum class RegionMethod : std::uint8_t { Jpeg = 0, Zlib = 1 };

struct RegionPayload {
    RegionMethod method = RegionMethod::Zlib;
    Bytes bytes;
};

enum class ScreenFrameKind {
    Region,  // "QMSCREEN3"
    Jpeg,    // "QMSCREEN1"
};

// Encodes the changed regions of image against the streamer's previous image and updates its
// previous image, lossy area and re-send time. Nothing when no region is due. A frame that
// would not fit one stream frame is split over several messages: only the first carries the
// key flag, each but the last carries the continuation flag, and each is a complete region
// frame for the decoder.
Result<ScreenMessages> encode_region_frame(ScreenStreamer& streamer, ScreenImage image,
                                           ChangeExtent extent);

// Codes one region's pixels: zlib at level 1 unless a JPEG 4:4:4 at the given quality is
// smaller (zlib gives up as soon as a JPEG is known to be smaller).
Result<RegionPayload> encode_region_payload(std::uint64_t width, std::uint64_t height,
                                            ByteView pixels, int quality);

// Appends one region: x, y, width, height, L = payload length + 1, method byte, payload.
void write_region_header(Bytes& message, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                         std::uint64_t height, RegionMethod method, ByteView payload);

// The whole-frame message: "QMSCREEN1" and a JPEG of the image at quality 100 without chroma
// subsampling (lower qualities with halved chroma only when that would not fit a stream frame).
Result<Bytes> encode_jpeg_frame(const ScreenImage& image);

// Decodes a screen message against base (the caller keeps it between frames) and returns the
// frame to show. Errors are the Russian texts a viewer reports; a failed region frame leaves
// the base with the regions applied before the failure.
Result<RemoteFrame> decode_screen_frame(std::optional<ScreenImage>& base, ByteView message,
                                        ScreenFrameKind kind);

// True when a region frame says that the next message continues it.
bool region_frame_continues(ByteView message);

// Reads a big-endian u32 from the reader; "Обрезанный кадр" when fewer than 4 bytes remain.
Result<std::uint32_t> read_u32_be(ByteReader& reader);

// The base image, made a black width x height image first when there is none.
ScreenImage& base_image_or_blank(std::optional<ScreenImage>& base, std::uint64_t width,
                                 std::uint64_t height);

// The box around the pixels that differ between current and previous (whole rows of the
// smaller buffer), or the whole frame as soon as the box covers half of it; nothing when equal.
std::optional<ScreenRect> find_changed_rect(std::uint64_t width, std::uint64_t height,
                                            ByteView current, ByteView previous);

}  // namespace qm
