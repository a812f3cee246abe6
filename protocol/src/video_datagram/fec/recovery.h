#pragma once
// The receiving half of the XOR parity: a store of each windowed frame's data and parity
// datagrams, and the rebuild of a group's single missing data datagram.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "video_datagram/fec/parity.h"

namespace qm {

// What the store keeps of one frame: its data datagrams by index (whole "QMVD1" datagrams
// without prefix) and its parity datagrams by group start.
struct FecRecoveryRecord {
    std::vector<FragmentSlot> slots;
    std::map<std::uint16_t, Bytes> parity;
};

// Recovery records by frame id; only frames within the window of the expected frame stay.
using FecStore = std::map<std::uint32_t, FecRecoveryRecord>;

// Drops every frame outside the window of the expected frame, stores the datagram (data of at
// most 1014 bytes with flags 0, or a well-formed parity datagram) when its frame is within the
// window, and when that leaves its group with parity and exactly one data datagram missing,
// rebuilds it, stores it, forgets the group's parity and returns it. Anything else gives nothing.
std::optional<Bytes> recover_fec_group(FecStore& store, ByteView datagram,
                                       std::uint32_t expected_frame);

}  // namespace qm
