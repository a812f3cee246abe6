#pragma once
// Stream frames: a u32 big-endian length N (1 to 8388608) followed by N payload bytes. Every
// message on a QUIC bidirectional stream travels as one.

#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "quic/connection.h"

namespace qm {

inline constexpr std::uint32_t kMaxStreamFrame = 8'388'608;

// Reads one whole frame and returns its payload. A header outside 1..8388608 fails with
// InvalidData "неверный размер кадра" (the payload is not read); a stream that ends before the
// whole frame fails with UnexpectedEof; a reset or a lost connection with that error. No partial
// frame is ever returned.
asio::awaitable<Result<Bytes>> read_stream_frame(const QuicStream& stream);

// Writes the 4-byte length and the payload. Errors are of kind Other and carry the stream's
// error text. The stream is not finished. The upper bound is the sender's to keep.
asio::awaitable<Result<void>> write_stream_frame(const QuicStream& stream, ByteView payload);

}  // namespace qm
