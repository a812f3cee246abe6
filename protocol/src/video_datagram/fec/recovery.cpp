#include "video_datagram/fec/recovery.h"

#include <algorithm>

namespace qm {

std::optional<Bytes> recover_fec_group(FecStore& store, ByteView datagram,
                                       std::uint32_t expected_frame) {
    std::erase_if(store, [&](const auto& entry) {
        return !frame_within_window(entry.first, expected_frame);
    });

    std::uint32_t frame_id = 0;
    std::size_t count = 0, group_start = 0;
    std::optional<std::size_t> data_index;
    if (auto parity = parse_video_parity_header(datagram)) {
        frame_id = parity->frame_id;
        count = parity->fragment_count;
        group_start = parity->group_start;
    } else if (auto data = parse_video_datagram_header(datagram);
               data && datagram.size() <= kVideoParityMaxCovered && data->flags == 0) {
        frame_id = data->frame_id;
        count = data->fragment_count;
        data_index = data->fragment_index;
        group_start = *data_index - *data_index % kVideoParityGroup;
    } else {
        return std::nullopt;
    }
    if (!frame_within_window(frame_id, expected_frame)) return std::nullopt;

    auto [it, created] = store.try_emplace(frame_id);
    FecRecoveryRecord& record = it->second;
    if (created) record.slots.resize(count);
    if (record.slots.size() != count) return std::nullopt;

    const auto start_key = static_cast<std::uint16_t>(group_start);
    if (data_index)
        record.slots[*data_index] = Bytes(datagram.begin(), datagram.end());
    else
        record.parity[start_key] = Bytes(datagram.begin(), datagram.end());

    auto parity_it = record.parity.find(start_key);
    if (parity_it == record.parity.end()) return std::nullopt;
    // The stored parity was checked when it came in; parse it again only for its fields.
    auto parity = parse_video_parity_header(parity_it->second);
    if (!parity) return std::nullopt;
    const std::size_t m = parity->group_size;
    auto missing = missing_fragment_indices(record.slots, group_start, group_start + m);
    if (missing.size() != 1) return std::nullopt;
    const std::size_t k = missing.front();

    Bytes rebuilt(parity->xor_bytes.begin(), parity->xor_bytes.end());
    for (std::size_t j = group_start; j < group_start + m; ++j) {
        if (j == k) continue;
        const Bytes& present = *record.slots[j];
        if (present.size() > rebuilt.size()) return std::nullopt;
        for (std::size_t i = 0; i < present.size(); ++i) rebuilt[i] ^= present[i];
    }
    rebuilt.resize(std::min<std::size_t>(rebuilt.size(), parity->lengths[k - group_start]));

    auto header = parse_video_datagram_header(rebuilt);
    if (!header || header->flags != 0 || header->fragment_count != count ||
        header->fragment_index != k || header->frame_id != frame_id)
        return std::nullopt;

    record.slots[k] = rebuilt;
    record.parity.erase(parity_it);
    return rebuilt;
}

}  // namespace qm
