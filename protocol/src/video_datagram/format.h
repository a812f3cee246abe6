#pragma once
// Byte formats of the video datagrams: data datagrams ("QMVD1") carry one fragment of an encoded
// frame, parity datagrams ("QMVF1") the XOR of up to eight of them. Integers are big-endian.
//
// Data datagram:   "QMVD1" | frame id u32 | index u16 | count u16 | flags u8 | fragment bytes
// Parity datagram: "QMVF1" | frame id u32 | count u16 | group start u16 | group size u8 |
//                  group size × (whole length u16) | XOR of the group's datagrams, zero-padded
// On the wire each of them follows the 4-byte base number of its key-frame base.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace qm {

inline constexpr std::string_view kVideoDataMagic = "QMVD1";
inline constexpr std::string_view kVideoParityMagic = "QMVF1";

inline constexpr std::size_t kBaseNumberPrefixSize = 4;
inline constexpr std::size_t kVideoDataHeaderSize = 14;
inline constexpr std::size_t kVideoDataMinSize = kVideoDataHeaderSize + 1;
inline constexpr std::size_t kVideoMaxFragmentBytes = 1100;
inline constexpr std::size_t kVideoDataMaxSize = kVideoDataHeaderSize + kVideoMaxFragmentBytes;
// The packetizer's fragment size, and so the largest data datagram that parity protects.
inline constexpr std::size_t kVideoChunkSize = 1000;
inline constexpr std::size_t kVideoParityMaxCovered = kVideoDataHeaderSize + kVideoChunkSize;
inline constexpr std::size_t kVideoMaxFragments = 256;
inline constexpr std::size_t kVideoParityHeaderSize = 14;
inline constexpr std::size_t kVideoParityGroup = 8;
// Frames before this many fragments carry no parity.
inline constexpr std::size_t kVideoParityMinFragments = 4;
// A frame id lies within the window of the expected frame when it is at most this far ahead.
inline constexpr std::uint32_t kVideoFrameWindow = 3;

// The parsed header of a data datagram; fragment views the datagram's bytes from offset 14.
struct VideoDatagramHeader {
    std::uint32_t frame_id = 0;
    std::uint16_t fragment_index = 0;
    std::uint16_t fragment_count = 0;
    std::uint8_t flags = 0;
    ByteView fragment;
};

// Parses a data datagram (without base-number prefix). Checks, in order, the length (15 to 1114),
// the magic, flags at most 1 and index < count <= 256; any failure gives nothing.
std::optional<VideoDatagramHeader> parse_video_datagram_header(ByteView datagram);

// True when frame id a is newer than b (their wrapping difference is positive as signed 32-bit).
constexpr bool is_newer_frame_id(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

// True when id is the expected frame or at most three frames ahead of it, with wrapping.
constexpr bool frame_within_window(std::uint32_t id, std::uint32_t expected) {
    return static_cast<std::uint32_t>(id - expected) <= kVideoFrameWindow;
}

// True when bytes start with the given magic text.
bool starts_with_magic(ByteView bytes, std::string_view magic);

}  // namespace qm
