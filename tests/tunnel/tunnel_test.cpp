// The TLS/TCP tunnel: its framing against a TLS server of the test's own, and real QUIC through
// it to a QUIC server on loopback behind the tunnel's server end.

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "quic/quic_test_util.h"
#include "quic/stream_frame.h"
#include "quic/tls_stream.h"
#include "relay_network/server_connection.h"
#include "relay_network/server_endpoints.h"
#include "tunnel/tls_tunnel.h"
#include "tunnel/tunnel_server.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// A running client tunnel: the test holds the server end of its TLS stream and the socket that
// stands for the local QUIC endpoint.
struct Harness {
    TlsStream server;
    std::unique_ptr<udp::socket> quic;      // the one peer the tunnel serves
    std::unique_ptr<udp::socket> stranger;  // another local port
    udp::endpoint tunnel;                   // the tunnel's loopback socket
    std::shared_ptr<std::optional<Result<void>>> ended =
        std::make_shared<std::optional<Result<void>>>();
};

asio::awaitable<Result<Harness>> start_tunnel(const TestPki& pki) {
    auto ex = co_await asio::this_coro::executor;
    auto identity = server_identity_from_files(pki.server().certificate, pki.server().private_key);
    auto trust = trust_from_pem(pki.ca_pem());
    if (!identity || !trust) co_return fail(ErrorKind::Other, "test PKI");
    tcp::acceptor acceptor(ex, tcp::endpoint(kLoopback, 0));
    auto accepted = std::make_shared<std::optional<Result<TlsStream>>>();
    asio::co_spawn(
        ex,
        [](tcp::acceptor& acceptor, std::shared_ptr<const TlsServerIdentity> identity,
           std::shared_ptr<std::optional<Result<TlsStream>>> out) -> asio::awaitable<void> {
            std::error_code ec;
            tcp::socket s =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                out->emplace(fail(ErrorKind::Other, ec.message()));
                co_return;
            }
            out->emplace(co_await tls_accept(std::move(s), identity));
        }(acceptor, *identity, accepted),
        asio::detached);
    tcp::socket s(ex);
    std::error_code ec;
    co_await s.async_connect(acceptor.local_endpoint(),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::Other, ec.message());
    auto client = co_await tls_connect(std::move(s), "127.0.0.1", *trust);
    if (!client) co_return fail(client.error());
    while (!*accepted) co_await sleep_for(5ms);
    if (!**accepted) co_return fail((**accepted).error());

    Harness h;
    h.server = ***accepted;
    udp::socket local(ex, udp::endpoint(kLoopback, 0));
    h.tunnel = local.local_endpoint();
    h.quic = std::make_unique<udp::socket>(ex, udp::endpoint(kLoopback, 0));
    h.stranger = std::make_unique<udp::socket>(ex, udp::endpoint(kLoopback, 0));
    asio::co_spawn(
        ex, run_tls_tunnel(*client, std::move(local), h.quic->local_endpoint()),
        [ended = h.ended](std::exception_ptr, Result<void> r) { ended->emplace(std::move(r)); });
    co_return h;
}

asio::awaitable<Bytes> read_raw(const TlsStream& tls, std::size_t n) {
    Bytes b(n);
    auto r = co_await tls.read_exact(b);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    co_return b;
}

asio::awaitable<Bytes> receive_datagram(udp::socket& socket, udp::endpoint& from) {
    Bytes b(70000);
    std::error_code ec;
    const std::size_t n = co_await socket.async_receive_from(
        asio::buffer(b), from, asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_FALSE(ec) << ec.message();
    b.resize(ec ? 0 : n);
    co_return b;
}

class TunnelFraming : public ::testing::Test {
protected:
    asio::io_context io;
    TestPki pki = make_pki();
};

TEST_F(TunnelFraming, DatagramsBecomeFramesFromThePeerOnly) {
    run_bounded(io, [](const TestPki& pki) -> asio::awaitable<void> {
        auto h = co_await start_tunnel(pki);
        EXPECT_TRUE(h) << (h ? "" : h.error().text);
        if (!h) co_return;
        const Bytes d1200 = pattern(1200, 1);
        h->quic->send_to(asio::buffer(d1200), h->tunnel);
        auto header = co_await read_raw(h->server, 2);
        auto body = co_await read_raw(h->server, 1200);
        EXPECT_EQ(header, (Bytes{0x04, 0xB0}));
        EXPECT_EQ(body, d1200);

        // Another local port is not the tunnel's peer: dropped, nothing reaches the stream.
        h->stranger->send_to(asio::buffer(std::string("intruder")), h->tunnel);
        co_await sleep_for(50ms);
        const Bytes largest = pattern(65507, 2);  // the largest IPv4 datagram
        h->quic->send_to(asio::buffer(largest), h->tunnel);
        header = co_await read_raw(h->server, 2);
        body = co_await read_raw(h->server, largest.size());
        EXPECT_EQ(header, (Bytes{0xFF, 0xE3}));
        EXPECT_EQ(body, largest);
        EXPECT_FALSE(h->ended->has_value());
    }(pki));
}

TEST_F(TunnelFraming, FramesBecomeDatagramsToThePeer) {
    run_bounded(io, [](const TestPki& pki) -> asio::awaitable<void> {
        auto h = co_await start_tunnel(pki);
        EXPECT_TRUE(h) << (h ? "" : h.error().text);
        if (!h) co_return;
        // A 65535-byte frame is taken whole; no IPv4 datagram can carry it, so it is lost the
        // way an oversized datagram is, and the frames behind it still arrive.
        const Bytes oversized = pattern(65535, 3);
        const Bytes largest = pattern(65507, 4);
        const Bytes small = pattern(1200, 5);
        CO_EXPECT_OK(write_tunnel_frame(h->server, oversized));
        CO_EXPECT_OK(write_tunnel_frame(h->server, largest));
        CO_EXPECT_OK(write_tunnel_frame(h->server, small));
        udp::endpoint from;
        auto first = co_await receive_datagram(*h->quic, from);
        EXPECT_EQ(first, largest);
        EXPECT_EQ(from, h->tunnel);
        auto second = co_await receive_datagram(*h->quic, from);
        EXPECT_EQ(second, small);
        EXPECT_FALSE(h->ended->has_value());
    }(pki));
}

TEST_F(TunnelFraming, EmptyFrameOrServerCloseEndsTheTunnel) {
    run_bounded(io, [](const TestPki& pki) -> asio::awaitable<void> {
        for (const bool empty_frame : {true, false}) {
            SCOPED_TRACE(empty_frame ? "empty frame" : "server closes");
            auto h = co_await start_tunnel(pki);
            EXPECT_TRUE(h) << (h ? "" : h.error().text);
            if (!h) co_return;
            if (empty_frame) {
                const Bytes header{0x00, 0x00};
                CO_EXPECT_OK(h->server.write_all(header));
            } else {
                CO_EXPECT_OK(h->server.shutdown());
            }
            for (int i = 0; i < 200 && !h->ended->has_value(); ++i) co_await sleep_for(5ms);
            EXPECT_TRUE(h->ended->has_value());
            if (!h->ended->has_value()) co_return;
            const Result<void>& end = **h->ended;
            EXPECT_FALSE(end);
            if (end) co_return;
            if (empty_frame) {
                EXPECT_EQ(end.error(), (Error{ErrorKind::Other, "empty tunnel packet"}));
            } else {
                EXPECT_EQ(end.error().kind, ErrorKind::UnexpectedEof) << end.error().text;
            }
            // The tunnel closed its side of the stream.
            Bytes rest(1);
            auto r = co_await h->server.read_some(rest);
            EXPECT_TRUE(!r || *r == 0);
        }
    }(pki));
}

TEST(TunnelQuic, QuicThroughTheTunnelBothWays) {
    asio::io_context io;
    TestPki pki = make_pki();
    run_bounded(io, [](const TestPki& pki) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto quic_server = QuicServer::bind(ex, kLoopbackAny, server_config(pki));
        EXPECT_TRUE(quic_server);
        if (!quic_server) co_return;
        TunnelServerConfig tunnel_config;
        tunnel_config.identity =
            *server_identity_from_files(pki.server().certificate, pki.server().private_key);
        auto tunnel_server = TunnelServer::bind(ex, tcp::endpoint(kLoopback, 0),
                                                quic_server->local_endpoint(), tunnel_config);
        EXPECT_TRUE(tunnel_server) << (tunnel_server ? "" : tunnel_server.error().text);
        if (!tunnel_server) co_return;

        ServerSettings settings;
        settings.relay_certificate = pki.ca_file().string();
        settings.server_name = "127.0.0.1";
        auto roots = private_ca_roots(settings.relay_certificate);
        EXPECT_TRUE(roots);
        if (!roots) co_return;
        const std::string endpoint =
            fmt::format("tls://127.0.0.1:{}", tunnel_server->local_endpoint().port());
        auto client = co_await connect_server_endpoint(endpoint, settings, *roots);
        EXPECT_TRUE(client) << (client ? "" : client.error().text);
        if (!client) co_return;
        auto served = co_await quic_server->accept();
        EXPECT_TRUE(served);
        if (!served) co_return;

        // The QUIC server sees the tunnel's loopback socket; the tunnel server knows whose it is.
        auto tcp_client = tunnel_server->client_address(served->remote_endpoint());
        EXPECT_TRUE(tcp_client);
        if (tcp_client) {
            EXPECT_EQ(tcp_client->address(), kLoopback);
        }
        EXPECT_EQ(client->remote_endpoint().address(), kLoopback);

        // A stream both ways, with more than one tunnel frame's worth back.
        auto stream = co_await client->open_bidi_stream(kControlStreamPriority);
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        const std::string hello = "hello through the tunnel";
        CO_EXPECT_OK(write_stream_frame(*stream, as_bytes(hello)));
        auto accepted = co_await served->accept_bidi_stream();
        EXPECT_TRUE(accepted);
        if (!accepted) co_return;
        auto request = co_await read_stream_frame(*accepted);
        EXPECT_TRUE(request);
        if (request) {
            EXPECT_EQ(as_text(*request), "hello through the tunnel");
        }
        const Bytes answer = pattern(300'000, 9);
        CO_EXPECT_OK(write_stream_frame(*accepted, answer));
        auto reply = co_await read_stream_frame(*stream);
        EXPECT_TRUE(reply);
        if (reply) {
            EXPECT_EQ(*reply, answer);
        }

        // Datagrams both ways.
        const Bytes up = pattern(1000, 11);
        const Bytes down = pattern(900, 12);
        EXPECT_TRUE(client->send_datagram(up));
        auto got_up = co_await served->recv_datagram();
        EXPECT_TRUE(got_up);
        if (got_up) {
            EXPECT_EQ(*got_up, up);
        }
        EXPECT_TRUE(served->send_datagram(down));
        auto got_down = co_await client->recv_datagram();
        EXPECT_TRUE(got_down);
        if (got_down) {
            EXPECT_EQ(*got_down, down);
        }

        // Dropping the client connection ends its tunnel, on both ends.
        EXPECT_EQ(tunnel_server->tunnel_count(), 1u);
        *stream = QuicStream();
        *client = QuicConnection();
        for (int i = 0; i < 400 && tunnel_server->tunnel_count() != 0; ++i) co_await sleep_for(5ms);
        EXPECT_EQ(tunnel_server->tunnel_count(), 0u);
        tunnel_server->close();
        quic_server->close();
    }(pki));
}

}  // namespace
}  // namespace qm::test
