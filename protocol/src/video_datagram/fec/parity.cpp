#include "video_datagram/fec/parity.h"

#include <algorithm>

namespace qm {

std::optional<std::vector<Bytes>> build_parity_datagrams(std::span<const Bytes> data) {
    if (data.empty()) return std::nullopt;
    // A frame never has more datagrams than its count field allows; more would wrap group starts.
    if (data.size() > kVideoMaxFragments) return std::nullopt;
    if (data.size() < kVideoParityMinFragments) return std::vector<Bytes>{};
    if (!parse_video_datagram_header(data[0])) return std::nullopt;
    const std::uint8_t* first = data[0].data();

    std::vector<Bytes> out;
    out.reserve((data.size() + kVideoParityGroup - 1) / kVideoParityGroup);
    for (std::size_t start = 0; start < data.size(); start += kVideoParityGroup) {
        const std::size_t m = std::min(kVideoParityGroup, data.size() - start);
        if (m == 1) continue;
        auto group = data.subspan(start, m);
        std::size_t longest = 0;
        for (const auto& d : group) longest = std::max(longest, d.size());
        if (longest > kVideoParityMaxCovered) return std::nullopt;

        Bytes parity;
        parity.reserve(kBaseNumberPrefixSize + kVideoParityHeaderSize + 2 * m + longest);
        ByteWriter w(parity);
        w.text(kVideoParityMagic)
            .bytes(ByteView(first + 5, 4))   // frame id, as the data datagrams carry it
            .bytes(ByteView(first + 11, 2))  // fragment count, likewise
            .u16(static_cast<std::uint16_t>(start))
            .u8(static_cast<std::uint8_t>(m));
        for (const auto& d : group) w.u16(static_cast<std::uint16_t>(d.size()));
        const std::size_t xor_at = parity.size();
        parity.resize(xor_at + longest, 0);
        for (const auto& d : group)
            for (std::size_t i = 0; i < d.size(); ++i) parity[xor_at + i] ^= d[i];
        out.push_back(std::move(parity));
    }
    return out;
}

std::vector<std::size_t> missing_fragment_indices(std::span<const FragmentSlot> slots,
                                                  std::size_t first, std::size_t end) {
    std::vector<std::size_t> missing;
    end = std::min(end, slots.size());
    for (std::size_t i = first; i < end; ++i)
        if (!slots[i]) missing.push_back(i);
    return missing;
}

std::optional<VideoParityHeader> parse_video_parity_header(ByteView datagram) {
    if (datagram.size() < kVideoParityHeaderSize) return std::nullopt;
    if (!starts_with_magic(datagram, kVideoParityMagic)) return std::nullopt;
    VideoParityHeader h;
    h.frame_id = load_u32_be(datagram.data() + 5);
    h.fragment_count = load_u16_be(datagram.data() + 9);
    h.group_start = load_u16_be(datagram.data() + 11);
    h.group_size = datagram[13];
    const std::size_t c = h.fragment_count, s = h.group_start, m = h.group_size;
    if (c < 1 || c > kVideoMaxFragments) return std::nullopt;
    if (s % kVideoParityGroup != 0) return std::nullopt;
    if (m < 2 || m > kVideoParityGroup) return std::nullopt;
    if (s + m > c || std::min(c - s, kVideoParityGroup) != m) return std::nullopt;
    if (datagram.size() < kVideoParityHeaderSize + 2 * m) return std::nullopt;
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint16_t len = load_u16_be(datagram.data() + kVideoParityHeaderSize + 2 * j);
        if (len < kVideoDataMinSize || len > kVideoParityMaxCovered) return std::nullopt;
        h.lengths[j] = len;
        h.longest = std::max<std::size_t>(h.longest, len);
    }
    const std::size_t xor_at = kVideoParityHeaderSize + 2 * m;
    if (datagram.size() != xor_at + h.longest) return std::nullopt;
    h.xor_bytes = datagram.subspan(xor_at);
    return h;
}

}  // namespace qm
