#pragma once
// XOR parity over groups of eight data datagrams: enough to rebuild one lost datagram per group.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "video_datagram/format.h"

namespace qm {

// One fragment slot of a frame: empty, or the bytes received for it.
using FragmentSlot = std::optional<Bytes>;

// Builds the parity datagrams for a frame's data datagrams given in index order: one per group
// of eight (the last group may be smaller; a group of one gets none), in group order. Frames of
// one to three datagrams get an empty list. Gives nothing for an empty list, more than 256
// datagrams, a first datagram that is not a valid data datagram, or a group whose longest
// datagram exceeds 1014 bytes.
std::optional<std::vector<Bytes>> build_parity_datagrams(std::span<const Bytes> data);

// The indices in [first, end) whose slot is empty, ascending; end is clamped to the slot count.
std::vector<std::size_t> missing_fragment_indices(std::span<const FragmentSlot> slots,
                                                  std::size_t first, std::size_t end);

// The parsed form of a parity datagram; xor_bytes views its last `longest` bytes.
struct VideoParityHeader {
    std::uint32_t frame_id = 0;
    std::uint16_t fragment_count = 0;
    std::uint16_t group_start = 0;
    std::uint8_t group_size = 0;
    std::array<std::uint16_t, kVideoParityGroup> lengths{};
    std::size_t longest = 0;
    ByteView xor_bytes;
};

// Parses a parity datagram (without prefix). Accepts only a well-formed one: count 1 to 256, group
// start a multiple of 8, group size 2 to 8 equal to the smaller of 8 and the fragments left from
// the start, every listed length 15 to 1014, and a total length of exactly 14 + 2 × size +
// the longest listed length.
std::optional<VideoParityHeader> parse_video_parity_header(ByteView datagram);

}  // namespace qm
