#include "video_datagram/format.h"

#include <algorithm>

namespace qm {

bool starts_with_magic(ByteView bytes, std::string_view magic) {
    auto m = as_bytes(magic);
    return bytes.size() >= m.size() && std::equal(m.begin(), m.end(), bytes.begin());
}

std::optional<VideoDatagramHeader> parse_video_datagram_header(ByteView datagram) {
    if (datagram.size() < kVideoDataMinSize || datagram.size() > kVideoDataMaxSize)
        return std::nullopt;
    if (!starts_with_magic(datagram, kVideoDataMagic)) return std::nullopt;
    VideoDatagramHeader header;
    header.flags = datagram[13];
    if (header.flags > 1) return std::nullopt;
    header.frame_id = load_u32_be(datagram.data() + 5);
    header.fragment_index = load_u16_be(datagram.data() + 9);
    header.fragment_count = load_u16_be(datagram.data() + 11);
    if (header.fragment_index >= header.fragment_count) return std::nullopt;
    if (header.fragment_count > kVideoMaxFragments) return std::nullopt;
    header.fragment = datagram.subspan(kVideoDataHeaderSize);
    return header;
}

}  // namespace qm
