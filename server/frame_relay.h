#pragma once
// Forwarding of stream frames (a u32 big-endian length of 1 to 8388608, then the payload)
// without holding whole frames: a frame's first bytes are read to decide what to do with it,
// the rest goes through one small buffer, and the next chunk is read only once the destination
// has taken the last one. So each direction holds at most one chunk here plus what the QUIC
// layers hold (the destination's send window, the source's stream window), and a destination
// that does not drain holds its source back.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "quic/connection.h"
#include "server/server_log.h"

namespace qm::server {

inline constexpr std::size_t kRelayChunk = 16 * 1024;
// Enough of a frame to tell the relay's own messages apart ("QMRELAYKICK1" is 12 bytes).
inline constexpr std::size_t kFrameHead = 12;

struct FrameStart {
    std::uint32_t length = 0;                     // payload bytes
    std::array<std::uint8_t, 4> header{};         // the length as it came
    std::array<std::uint8_t, kFrameHead> head{};  // the payload's first bytes
    std::size_t head_size = 0;                    // min(length, kFrameHead)

    ByteView head_bytes() const { return ByteView(head.data(), head_size); }
    std::size_t rest() const { return length - head_size; }
};

// Reads the next frame's header and first bytes. None when the stream ended cleanly between
// frames. Errors: a length outside 1..8388608 (InvalidData; nothing more is read), a stream
// that ends inside the frame, a reset, a lost connection, cancellation.
asio::awaitable<Result<std::optional<FrameStart>>> read_frame_start(const QuicStream& from);

struct BodyResult {
    Result<void> source;     // how reading the source went
    bool delivered = false;  // the destination took the whole frame
};

// Passes on the frame that start opened: its header and first bytes, then the rest read from
// `from`. Without a destination (or once a write to it failed) the bytes are read and dropped,
// so the source stays at a frame boundary. When the source fails inside the frame and pad is
// set, the destination's frame is completed with zero bytes, so that the destination stream
// stays at a frame boundary too (its reader then drops a frame it cannot open).
asio::awaitable<BodyResult> pass_frame(const QuicStream& from, const FrameStart& start,
                                       const QuicStream* to, std::span<std::uint8_t> buffer,
                                       bool pad);

// Writes all of data to `to` on the thread that `to` belongs to.
asio::awaitable<Result<void>> write_to(const QuicStream& to, ByteView data);

// Reads and drops the rest of the frame that start opened.
asio::awaitable<Result<void>> drop_frame(const QuicStream& from, const FrameStart& start,
                                         std::span<std::uint8_t> buffer);

// One direction of a pairing's datagrams, as the relay passes them on.
struct DatagramLeg {
    using Clock = std::chrono::steady_clock;
    std::string_view name;  // for the log, e.g. "relay to viewer"
    std::uint64_t dropped = 0;
    std::optional<Clock::time_point> stalled_since;
    std::optional<Clock::time_point> last_report;
};

// Passes one datagram on to `to` while that connection can take it: its datagram queue holds at
// most about one congestion window (beyond that a datagram only arrives late, and video
// datagrams are worth nothing late). A leg that drops is logged as stalled, with what its
// connection reports, at most every 5 s, and once more when it passes datagrams again. True
// when the datagram went.
bool forward_datagram(const QuicConnection& to, ByteView datagram, DatagramLeg& leg,
                      const ServerLog& log);

}  // namespace qm::server
