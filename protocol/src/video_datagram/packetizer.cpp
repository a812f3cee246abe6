#include "video_datagram/packetizer.h"

#include <algorithm>
#include <iterator>

#include "video_datagram/fec/parity.h"
#include "video_datagram/format.h"

namespace qm {

std::optional<std::vector<Bytes>> split_frame_into_datagrams(std::uint32_t frame_id,
                                                             std::uint8_t flags, ByteView frame,
                                                             std::size_t chunk_size,
                                                             std::size_t most_fragments) {
    if (frame.empty()) return std::nullopt;
    if (chunk_size == 0 || chunk_size > kVideoMaxFragmentBytes || flags > 1) return std::nullopt;
    const std::size_t count = frame.size() / chunk_size + (frame.size() % chunk_size != 0);
    if (count > most_fragments || count > kVideoMaxFragments) return std::nullopt;

    std::vector<Bytes> out;
    out.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        auto chunk = frame.subspan(index * chunk_size,
                                   std::min(chunk_size, frame.size() - index * chunk_size));
        Bytes d;
        // Room for the base-number prefix, so prefixing does not reallocate.
        d.reserve(kBaseNumberPrefixSize + kVideoDataHeaderSize + chunk.size());
        ByteWriter(d)
            .text(kVideoDataMagic)
            .u32(frame_id)
            .u16(static_cast<std::uint16_t>(index))
            .u16(static_cast<std::uint16_t>(count))
            .u8(flags)
            .bytes(chunk);
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<Bytes> prefix_base_number(std::vector<Bytes> datagrams, std::uint32_t base_number) {
    std::uint8_t prefix[kBaseNumberPrefixSize];
    store_u32_be(prefix, base_number);
    for (auto& d : datagrams) d.insert(d.begin(), prefix, prefix + kBaseNumberPrefixSize);
    return datagrams;
}

std::optional<std::vector<Bytes>> packetize_video_frame(std::uint32_t base_number,
                                                        std::uint32_t frame_id, ByteView frame,
                                                        std::size_t most_fragments) {
    auto data = split_frame_into_datagrams(frame_id, 0, frame, kVideoChunkSize, most_fragments);
    if (!data) return std::nullopt;
    auto parity = build_parity_datagrams(*data);
    if (!parity) return std::nullopt;
    auto out = prefix_base_number(std::move(*data), base_number);
    auto tail = prefix_base_number(std::move(*parity), base_number);
    out.reserve(out.size() + tail.size());
    std::move(tail.begin(), tail.end(), std::back_inserter(out));
    return out;
}

}  // namespace qm
