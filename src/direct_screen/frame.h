#pragma once
// Direct frames: a u32 big-endian length L (1 to the reader's limit) and L bytes, the one
// framing of every message on a direct channel, handshake messages included.

#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

// Every handshake message and every acknowledgement.
inline constexpr std::size_t direct_control_limit = 128;
// Screen frames and input messages.
inline constexpr std::size_t direct_frame_limit = 8'388'608;

// The length itself when 1 <= length <= limit, else the protocol violation.
Result<std::size_t> check_direct_frame_length(std::uint32_t length, std::size_t limit);

// One frame's bytes (length header and payload); the payload must be 1 to 8388608 bytes.
Result<Bytes> encode_direct_frame(ByteView payload);

// Reads one frame within limit. A bad length is the protocol violation, a closed stream
// UnexpectedEof, cancellation cancelled_error(); other socket errors carry their text.
asio::awaitable<Result<Bytes>> read_direct_screen_frame(asio::ip::tcp::socket& stream,
                                                        std::size_t limit);

// Writes payload as one frame (TCP has no further flush).
asio::awaitable<Result<void>> write_direct_frame(asio::ip::tcp::socket& stream, ByteView payload);

// The error value of a failed socket operation (as read_direct_screen_frame describes).
Error direct_io_error(const std::error_code& ec);

}  // namespace qm
