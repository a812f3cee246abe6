#include "direct_screen/frame.h"

#include <array>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "direct_screen/address.h"
#include "quic/errors.h"

namespace qm {

Result<std::size_t> check_direct_frame_length(std::uint32_t length, std::size_t limit) {
    if (length == 0 || length > limit) return fail(direct_screen_error());
    return static_cast<std::size_t>(length);
}

Result<Bytes> encode_direct_frame(ByteView payload) {
    if (payload.empty() || payload.size() > direct_frame_limit) return fail(direct_screen_error());
    Bytes out(4 + payload.size());
    store_u32_be(out.data(), static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

Error direct_io_error(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return cancelled_error();
    if (ec == asio::error::eof) return Error{ErrorKind::UnexpectedEof, "early eof"};
    return Error{ErrorKind::Other, ec.message()};
}

asio::awaitable<Result<Bytes>> read_direct_screen_frame(asio::ip::tcp::socket& stream,
                                                        std::size_t limit) {
    using asio::experimental::as_tuple;
    std::array<std::uint8_t, 4> header{};
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return fail(direct_io_error(ec));
    auto length = check_direct_frame_length(load_u32_be(header.data()), limit);
    if (!length) co_return fail(std::move(length.error()));
    Bytes payload(*length);
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(payload), as_tuple(asio::use_awaitable));
    (void)n2;
    if (ec2) co_return fail(direct_io_error(ec2));
    co_return payload;
}

asio::awaitable<Result<void>> write_direct_frame(asio::ip::tcp::socket& stream, ByteView payload) {
    using asio::experimental::as_tuple;
    if (payload.empty() || payload.size() > direct_frame_limit) co_return fail(direct_screen_error());
    // Header and payload in one gather write: screen frames are not copied again.
    std::array<std::uint8_t, 4> header{};
    store_u32_be(header.data(), static_cast<std::uint32_t>(payload.size()));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header),
                                                    asio::buffer(payload.data(), payload.size())};
    auto [ec, n] = co_await asio::async_write(stream, buffers, as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return fail(direct_io_error(ec));
    co_return Result<void>{};
}

}  // namespace qm
