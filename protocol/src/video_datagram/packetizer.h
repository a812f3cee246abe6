#pragma once
// The sending half of the video datagrams: cuts one encoded frame into numbered data datagrams
// that fit one QUIC datagram each and adds the XOR parity datagrams of its groups.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"

namespace qm {

// Cuts frame into datagrams of chunk_size fragment bytes (the last holds the rest), in index
// order. Gives nothing for empty frame bytes, more fragments than most_fragments, and anything
// that would not make valid data datagrams (chunk size 0 or over 1100, flags over 1, more than
// 256 fragments).
std::optional<std::vector<Bytes>> split_frame_into_datagrams(std::uint32_t frame_id,
                                                             std::uint8_t flags, ByteView frame,
                                                             std::size_t chunk_size,
                                                             std::size_t most_fragments);

// Puts the 4-byte big-endian base number in front of each datagram.
std::vector<Bytes> prefix_base_number(std::vector<Bytes> datagrams, std::uint32_t base_number);

// Everything the host sends for one frame: the base-prefixed data datagrams (1000-byte fragments)
// in index order, then the base-prefixed parity datagrams in group order; nothing when the frame
// is empty or needs more than most_fragments fragments.
std::optional<std::vector<Bytes>> packetize_video_frame(std::uint32_t base_number,
                                                        std::uint32_t frame_id, ByteView frame,
                                                        std::size_t most_fragments);

}  // namespace qm
