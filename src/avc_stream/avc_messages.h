#pragma once
// The H.264 stream messages: "QMSCREENH" (one Annex B access unit with its format and
// timestamp), the 13-byte format payload of "QMAVCFMT1" and "QMAVCRDY1", and the Annex B checks
// that the encoder side and the decoder side both apply.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "screen/avc_format.h"

namespace qm {

inline constexpr std::string_view kScreenH264Tag = "QMSCREENH";
inline constexpr std::string_view kAvcFormatTag = "QMAVCFMT1";
inline constexpr std::string_view kAvcReadyTag = "QMAVCRDY1";

// Tag (9), width (2), height (2), fps (1), timestamp (8).
inline constexpr std::size_t kH264FrameHeaderSize = 22;
inline constexpr std::size_t kAvcFormatPayloadSize = 13;
inline constexpr std::size_t kMinAccessUnitSize = 5;
inline constexpr std::size_t kMaxAccessUnitSize = 8387584;

// The H.264 picture sizes and rates that may cross the wire.
inline constexpr std::uint32_t kAvcMinWidth = 48;
inline constexpr std::uint32_t kAvcMaxWidth = 4096;
inline constexpr std::uint32_t kAvcMinHeight = 48;
inline constexpr std::uint32_t kAvcMaxHeight = 2304;
inline constexpr std::uint32_t kAvcMinFps = 1;
inline constexpr std::uint32_t kAvcMaxFps = 120;

// True when the format may cross the wire: width 48..4096, height 48..2304, both even, fps 1..120.
bool is_wire_avc_format(const AvcFormat& format);

// The header fields and the access unit of a "QMSCREENH" message; access_unit points into the
// parsed message.
struct H264FrameMessage {
    AvcFormat format;
    std::int64_t timestamp = 0;  // 100 ns units, never negative
    ByteView access_unit;
};

// "QMSCREENH" with the format and timestamp, then the access unit. The access unit must be
// 5..8387584 bytes and start with a start code, the timestamp must not be negative
// ("Некорректный формат H.264 Annex B"), and the format must fit the wire
// ("Неподдерживаемый размер или частота кадров H.264").
Result<Bytes> build_h264_frame_message(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       ByteView access_unit, std::int64_t timestamp);

// Reads a whole "QMSCREENH" message: "Неполный заголовок кадра H.264" when shorter than the
// header or another tag, "Неподдерживаемый размер или частота кадров H.264" for a format off the
// wire ranges, "Некорректный формат H.264 Annex B" for a bad timestamp or access unit.
Result<H264FrameMessage> parse_h264_frame_message(ByteView message);

// Checks one Annex B access unit: its length and leading start code ("Некорректный формат H.264
// Annex B"), and that it carries a picture: an IDR slice with both parameter sets, or a coded
// slice ("Неполный кадр H.264"). Gives true exactly when an IDR slice is present (a key frame).
Result<bool> check_annex_b_access_unit(ByteView access_unit);

// The NAL unit types (low five bits after each 00 00 01 start code) of an Annex B byte run, in
// order; for checks and diagnostics.
std::vector<std::uint8_t> annex_b_nal_types(ByteView access_unit);

// One H.264 format announcement: its number and the format.
struct AvcAnnouncement {
    std::uint64_t number = 0;
    AvcFormat format;

    bool operator==(const AvcAnnouncement&) const = default;
};

// The tag ("QMAVCFMT1" or "QMAVCRDY1") followed by the 13-byte payload; the format must fit the
// wire ("Неподдерживаемый размер или частота кадров H.264").
Result<Bytes> build_avc_format_message(std::string_view tag, const AvcAnnouncement& announcement);

// Reads the bytes after the tag of "QMAVCFMT1" or "QMAVCRDY1": exactly 13 bytes with a format
// that fits the wire, otherwise nothing (the message is ignored).
std::optional<AvcAnnouncement> parse_avc_format_message(ByteView payload);

}  // namespace qm
