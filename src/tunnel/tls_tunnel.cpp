#include "tunnel/tls_tunnel.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/errors.h"

namespace qm {

namespace {

Error socket_error(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return cancelled_error();
    return Error{ErrorKind::Other, ec.message()};
}

// A pump that ended by an exception (awaiting after cancellation throws) counts as cancelled.
Result<void> pump_result(const std::exception_ptr& thrown, Result<void> result) {
    if (thrown) return fail(cancelled_error());
    return result;
}

}  // namespace

asio::awaitable<Result<void>> write_tunnel_frame(const TlsStream& tls, ByteView datagram) {
    if (datagram.empty() || datagram.size() > kTunnelMaxFrame)
        co_return fail(ErrorKind::InvalidInput,
                       fmt::format("tunnel datagram of {} bytes", datagram.size()));
    Bytes frame(2 + datagram.size());
    store_u16_be(frame.data(), static_cast<std::uint16_t>(datagram.size()));
    std::copy(datagram.begin(), datagram.end(), frame.begin() + 2);
    co_return co_await tls.write_all(frame);
}

asio::awaitable<Result<Bytes>> read_tunnel_frame(const TlsStream& tls) {
    std::uint8_t header[2];
    if (auto r = co_await tls.read_exact(header); !r) co_return fail(r.error());
    const std::size_t n = load_u16_be(header);
    if (n == 0) co_return fail(ErrorKind::Other, "empty tunnel packet");
    Bytes datagram(n);
    if (auto r = co_await tls.read_exact(datagram); !r) co_return fail(r.error());
    co_return datagram;
}

asio::awaitable<Result<void>> tunnel_udp_to_tls(asio::ip::udp::socket& local,
                                                asio::ip::udp::endpoint peer, TlsStream tls) {
    // One buffer for every datagram: the frame header, then up to 65535 bytes received behind it.
    Bytes frame(2 + kTunnelMaxFrame);
    for (;;) {
        asio::ip::udp::endpoint from;
        std::error_code ec;
        const std::size_t n =
            co_await local.async_receive_from(asio::buffer(frame.data() + 2, kTunnelMaxFrame), from,
                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(socket_error(ec));
        if (from != peer || n == 0) continue;
        store_u16_be(frame.data(), static_cast<std::uint16_t>(n));
        if (auto r = co_await tls.write_all(ByteView(frame.data(), 2 + n)); !r)
            co_return fail(r.error());
    }
}

asio::awaitable<Result<void>> tunnel_tls_to_udp(TlsStream tls, asio::ip::udp::socket& local,
                                                asio::ip::udp::endpoint peer) {
    for (;;) {
        auto datagram = co_await read_tunnel_frame(tls);
        if (!datagram) co_return fail(datagram.error());
        std::error_code ec;
        co_await local.async_send_to(asio::buffer(*datagram), peer,
                                     asio::redirect_error(asio::use_awaitable, ec));
        // Too large for a local datagram: lost, as on any network, and the tunnel goes on.
        if (ec == asio::error::message_size) continue;
        if (ec) co_return fail(socket_error(ec));
    }
}

asio::awaitable<Result<void>> join_tunnel_pumps(TlsStream tls, asio::ip::udp::socket& local,
                                                asio::ip::udp::endpoint peer) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, up_thrown, up, down_thrown, down] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, tunnel_udp_to_tls(local, peer, tls), asio::experimental::deferred),
            asio::co_spawn(ex, tunnel_tls_to_udp(tls, local, peer), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) co_return pump_result(up_thrown, std::move(up));
    co_return pump_result(down_thrown, std::move(down));
}

asio::awaitable<Result<void>> run_tls_tunnel(TlsStream tls, asio::ip::udp::socket local,
                                             asio::ip::udp::endpoint peer) {
    Result<void> result = fail(cancelled_error());
    try {
        result = co_await join_tunnel_pumps(tls, local, peer);
    } catch (const std::system_error&) {
        // Awaiting after the task was already cancelled throws.
    }
    tls.close();
    std::error_code ec;
    local.close(ec);
    if (result) co_return fail(ErrorKind::Other, "tunnel ended");
    co_return result;
}

}  // namespace qm
