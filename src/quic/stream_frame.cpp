#include "quic/stream_frame.h"

#include <array>
#include <system_error>

namespace qm {

namespace {

asio::awaitable<Result<Bytes>> read_frame_impl(QuicStream stream) {
    // The nested awaits throw when this coroutine was cancelled in between; that is reported
    // as a value like every other cancellation.
    try {
        std::array<std::uint8_t, 4> header{};
        auto r = co_await stream.read_exact(header);
        if (!r) co_return fail(r.error());
        const std::uint32_t n = load_u32_be(header.data());
        if (n == 0 || n > kMaxStreamFrame)
            co_return fail(ErrorKind::InvalidData, "неверный размер кадра");
        Bytes payload(n, 0);
        r = co_await stream.read_exact(payload);
        if (!r) co_return fail(r.error());
        co_return payload;
    } catch (const std::system_error&) {
        co_return fail(cancelled_error());
    }
}

asio::awaitable<Result<void>> write_frame_impl(QuicStream stream, ByteView payload) {
    try {
        std::array<std::uint8_t, 4> header{};
        store_u32_be(header.data(), static_cast<std::uint32_t>(payload.size()));
        auto r = co_await stream.write_all(header);
        if (r) r = co_await stream.write_all(payload);
        if (!r) {
            if (is_cancelled(r.error())) co_return fail(r.error());
            co_return fail(ErrorKind::Other, r.error().text);
        }
        co_return Result<void>{};
    } catch (const std::system_error&) {
        co_return fail(cancelled_error());
    }
}

}  // namespace

asio::awaitable<Result<Bytes>> read_stream_frame(const QuicStream& stream) {
    return read_frame_impl(stream);
}

asio::awaitable<Result<void>> write_stream_frame(const QuicStream& stream, ByteView payload) {
    return write_frame_impl(stream, payload);
}

}  // namespace qm
