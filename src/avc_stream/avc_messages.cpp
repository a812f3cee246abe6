#include "avc_stream/avc_messages.h"

#include <string>

namespace qm {
namespace {

constexpr std::string_view kBadAnnexB = "Некорректный формат H.264 Annex B";
constexpr std::string_view kBadFormat = "Неподдерживаемый размер или частота кадров H.264";
constexpr std::string_view kShortHeader = "Неполный заголовок кадра H.264";
constexpr std::string_view kIncompleteUnit = "Неполный кадр H.264";

constexpr std::uint8_t kNalSlice = 1;
constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;

bool starts_with_start_code(ByteView unit) {
    if (unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) return true;
    return unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1;
}

bool access_unit_shape_ok(ByteView unit) {
    return unit.size() >= kMinAccessUnitSize && unit.size() <= kMaxAccessUnitSize &&
           starts_with_start_code(unit);
}

}  // namespace

bool is_wire_avc_format(const AvcFormat& f) {
    return f.width >= kAvcMinWidth && f.width <= kAvcMaxWidth && f.height >= kAvcMinHeight &&
           f.height <= kAvcMaxHeight && f.width % 2 == 0 && f.height % 2 == 0 &&
           f.fps >= kAvcMinFps && f.fps <= kAvcMaxFps;
}

Result<Bytes> build_h264_frame_message(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       ByteView access_unit, std::int64_t timestamp) {
    if (!access_unit_shape_ok(access_unit) || timestamp < 0)
        return fail(ErrorKind::InvalidInput, std::string(kBadAnnexB));
    // The header holds 16-bit sizes and an 8-bit rate: a format off the wire ranges would be
    // written truncated, so it is refused here rather than by the peer.
    if (!is_wire_avc_format(AvcFormat{width, height, fps}))
        return fail(ErrorKind::InvalidInput, std::string(kBadFormat));
    Bytes out;
    out.reserve(kH264FrameHeaderSize + access_unit.size());
    ByteWriter w(out);
    w.text(kScreenH264Tag)
        .u16(static_cast<std::uint16_t>(width))
        .u16(static_cast<std::uint16_t>(height))
        .u8(static_cast<std::uint8_t>(fps))
        .u64(static_cast<std::uint64_t>(timestamp))
        .bytes(access_unit);
    return out;
}

Result<H264FrameMessage> parse_h264_frame_message(ByteView message) {
    ByteReader r(message);
    if (message.size() < kH264FrameHeaderSize || !r.skip_prefix(as_bytes(kScreenH264Tag)))
        return fail(ErrorKind::InvalidData, std::string(kShortHeader));
    const std::uint16_t width = *r.u16();
    const std::uint16_t height = *r.u16();
    const std::uint8_t fps = *r.u8();
    const std::uint64_t timestamp = *r.u64();
    const AvcFormat format{width, height, fps};
    if (!is_wire_avc_format(format)) return fail(ErrorKind::InvalidData, std::string(kBadFormat));
    const ByteView unit = r.rest();
    if ((timestamp >> 63) != 0 || !access_unit_shape_ok(unit))
        return fail(ErrorKind::InvalidData, std::string(kBadAnnexB));
    return H264FrameMessage{format, static_cast<std::int64_t>(timestamp), unit};
}

std::vector<std::uint8_t> annex_b_nal_types(ByteView unit) {
    std::vector<std::uint8_t> types;
    for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            types.push_back(unit[i + 3] & 0x1F);
            i += 2;
        }
    }
    return types;
}

Result<bool> check_annex_b_access_unit(ByteView unit) {
    if (!access_unit_shape_ok(unit)) return fail(ErrorKind::InvalidData, std::string(kBadAnnexB));
    bool slice = false, idr = false, sps = false, pps = false;
    for (std::uint8_t type : annex_b_nal_types(unit)) {
        slice |= type == kNalSlice;
        idr |= type == kNalIdr;
        sps |= type == kNalSps;
        pps |= type == kNalPps;
    }
    if (idr ? !(sps && pps) : !slice)
        return fail(ErrorKind::InvalidData, std::string(kIncompleteUnit));
    return idr;
}

Result<Bytes> build_avc_format_message(std::string_view tag, const AvcAnnouncement& a) {
    if (!is_wire_avc_format(a.format))
        return fail(ErrorKind::InvalidInput, std::string(kBadFormat));
    Bytes out;
    ByteWriter w(out);
    w.text(tag)
        .u64(a.number)
        .u16(static_cast<std::uint16_t>(a.format.width))
        .u16(static_cast<std::uint16_t>(a.format.height))
        .u8(static_cast<std::uint8_t>(a.format.fps));
    return out;
}

std::optional<AvcAnnouncement> parse_avc_format_message(ByteView payload) {
    if (payload.size() != kAvcFormatPayloadSize) return std::nullopt;
    ByteReader r(payload);
    AvcAnnouncement a;
    a.number = *r.u64();
    a.format.width = *r.u16();
    a.format.height = *r.u16();
    a.format.fps = *r.u8();
    if (!is_wire_avc_format(a.format)) return std::nullopt;
    return a;
}

}  // namespace qm
