// The relay server against hostile and unusual clients, the TLS tunnel, the relay ping and
// back-pressure. Everything on 127.0.0.0/8.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/tls_stream.h"
#include "runtime/task.h"
#include "server/relay_ping.h"
#include "server/relay_test_kit.h"
#include "support/impaired_link.h"
#include "tunnel/tls_tunnel.h"

namespace qm::server_test {
namespace {

class RelayEdges : public RelayFixture {
protected:
    const Key32 key = test_key(1);
};

Bytes frame_header(std::uint32_t n) {
    Bytes b(4);
    store_u32_be(b.data(), n);
    return b;
}

TEST_F(RelayEdges, HostileInputIsRefusedOrClosedAndHarmsNoOtherPair) {
    ServerLimits limits = test_limits();
    limits.request_timeout = 1500ms;
    RunningServer server(pki, limits);
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto host = co_await registered_host(server.quic(), client, host_request("7000", key));
            CO_ASSERT(host, host.error().text);
            auto viewer =
                co_await paired_viewer(server.quic(), client, viewer_request("7000", key), *host);
            CO_ASSERT(viewer, viewer.error().text);

            // First frames that are no request: refused, and nothing is read past a wrong size.
            struct Raw {
                const char* what;
                Bytes bytes;
            };
            Bytes garbage = frame_header(9);
            for (char c : std::string("\x01\xff{[\"\\\x7f\x80z"))
                garbage.push_back(static_cast<std::uint8_t>(c));
            const std::vector<Raw> raws = {
                {"garbage", garbage},
                {"a frame over 8 MiB", frame_header(8'388'609)},
                {"a request far too large", frame_header(100'000)},
                {"an empty frame", frame_header(0)},
            };
            for (const auto& raw : raws) {
                auto peer = co_await open_peer(server.quic(), client);
                CO_ASSERT(peer, peer.error().text);
                CO_EXPECT_OK(peer->stream.write_all(raw.bytes));
                auto answer = co_await next_handshake(peer->stream);
                EXPECT_EQ(status_text(answer), "rejected InvalidRequest") << raw.what;
                auto end = co_await closed_within(peer->conn, 5000ms);
                EXPECT_TRUE(end.has_value()) << raw.what;
            }

            // A client that opens no stream, and one that sends half a request: both closed once
            // the request time is up.
            auto silent = co_await connect_from(server.quic(), client);
            CO_ASSERT(silent, silent.error().text);
            auto halfway = co_await open_peer(server.quic(), client);
            CO_ASSERT(halfway, halfway.error().text);
            const Bytes half = frame_header(300);
            CO_EXPECT_OK(halfway->stream.write_all(half));
            for (const QuicConnection* c : {&*silent, &halfway->conn}) {
                auto end = co_await closed_within(*c, 3000ms);
                CO_ASSERT(end.has_value(), "not closed");
                EXPECT_EQ(end->reason, "no request in time");
            }
            co_await check_pair_still_works(*host, *viewer, 1);

            // A second host whose stream breaks the frame rules after pairing: closed, and its
            // viewer with it.
            auto bad_host =
                co_await registered_host(server.quic(), client, host_request("7001", key));
            CO_ASSERT(bad_host, bad_host.error().text);
            auto its_viewer = co_await paired_viewer(server.quic(), client,
                                                     viewer_request("7001", key), *bad_host);
            CO_ASSERT(its_viewer, its_viewer.error().text);
            const Bytes too_big = frame_header(8'388'609);
            CO_EXPECT_OK(bad_host->stream.write_all(too_big));
            auto host_end = co_await closed_within(bad_host->conn, 3000ms);
            auto viewer_end = co_await closed_within(its_viewer->conn, 3000ms);
            EXPECT_TRUE(host_end.has_value());
            EXPECT_TRUE(viewer_end.has_value());

            // Streams nobody expects are ended by the server rather than buffered.
            auto extra = co_await host->conn.open_bidi_stream();
            CO_ASSERT(extra, extra.error().text);
            const Bytes some(100'000, 1);
            (void)co_await extra->write_all(some);
            std::array<std::uint8_t, 8> buf{};
            auto r = co_await extra->read_some(buf);
            EXPECT_FALSE(r.has_value());
            co_await check_pair_still_works(*host, *viewer, 3);
        }(),
        60s);
}

TEST_F(RelayEdges, ManyConnectionsFromOneSourceAreClosedAndOthersUnharmed) {
    ServerLimits limits = test_limits();
    limits.max_connections_per_source = 4;
    limits.request_timeout = 3000ms;
    RunningServer server(pki, limits);
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto host = co_await registered_host(server.quic(), client, host_request("7100", key));
            CO_ASSERT(host, host.error().text);
            auto viewer =
                co_await paired_viewer(server.quic(), client, viewer_request("7100", key), *host);
            CO_ASSERT(viewer, viewer.error().text);

            std::vector<QuicConnection> flood;
            for (int i = 0; i < 12; ++i) {
                auto c = co_await connect_from(server.quic(), client, "127.0.0.2");
                if (c) flood.push_back(*c);
            }
            EXPECT_EQ(flood.size(), 12u);
            co_await check_pair_still_works(*host, *viewer, 1);
            int over_limit = 0;
            int timed_out = 0;
            for (const auto& c : flood) {
                auto end = co_await closed_within(c, 8000ms);
                if (!end) continue;
                over_limit += end->reason == "too many connections from this address";
                timed_out += end->reason == "no request in time";
            }
            EXPECT_EQ(over_limit, 8);
            EXPECT_EQ(timed_out, 4);
            co_await check_pair_still_works(*host, *viewer, 3);
            // Once they are gone the source may connect again.
            auto later = co_await open_peer(server.quic(), client, "127.0.0.2");
            CO_ASSERT(later, later.error().text);
            auto answer = co_await ask(*later, viewer_request("7100", test_key(9)));
            EXPECT_EQ(status_text(answer), "rejected AuthenticationFailed");
        }(),
        60s);
}

// A QUIC connection through the TLS tunnel, as the program makes it for a "tls://" endpoint;
// tcp_local is set to the TCP side's own address.
asio::awaitable<Result<QuicConnection>> connect_tunnelled(
    asio::ip::tcp::endpoint tunnel, std::string ca_pem, std::shared_ptr<const QuicClientConfig> cfg,
    asio::ip::tcp::endpoint& tcp_local) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket tcp(ex);
    std::error_code ec;
    co_await tcp.async_connect(tunnel, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::Other, ec.message());
    tcp_local = tcp.local_endpoint(ec);
    co_return co_await quic_over_tunnel(std::move(tcp), std::move(ca_pem), std::move(cfg));
}

TEST_F(RelayEdges, TheTunnelPathWorksEndToEnd) {
    RunningServer server(pki);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        // The host comes through the tunnel, the viewer over UDP.
        asio::ip::tcp::endpoint tcp_local;
        auto conn = co_await connect_tunnelled(server.tunnel(), pki.ca_pem(), client, tcp_local);
        CO_ASSERT(conn, conn.error().text);
        auto stream = co_await conn->open_bidi_stream(kControlStreamPriority);
        CO_ASSERT(stream, stream.error().text);
        Peer host{*conn, *stream};
        auto waiting = co_await ask(host, host_request("7200", key, 0, 7, true));
        CO_ASSERT_EQ(status_text(waiting), "ready WaitingForPeer");
        // The server names the host's TCP address, not the loopback socket of its tunnel end.
        const auto* observed = std::get_if<Ipv4SocketAddress>(&*ready_of(waiting)->observed_addr);
        CO_ASSERT(observed, "no IPv4 observed address");
        EXPECT_EQ(observed->port, tcp_local.port());
        EXPECT_EQ(observed->octets, tcp_local.address().to_v4().to_bytes());

        auto viewer = co_await paired_viewer(server.quic(), client,
                                             viewer_request("7200", key, "3100", true), host);
        CO_ASSERT(viewer, viewer.error().text);
        for (std::size_t i = 0; i < 20; ++i) {
            CO_EXPECT_OK(write_stream_frame(viewer->stream, numbered_frame(i, 100 + i * 3000)));
            CO_EXPECT_OK(write_stream_frame(host.stream, numbered_frame(50 + i, 200 + i * 2000)));
        }
        for (std::size_t i = 0; i < 20; ++i) {
            auto a = co_await read_stream_frame(host.stream);
            auto b = co_await read_stream_frame(viewer->stream);
            CO_ASSERT(a && b, "read failed");
            EXPECT_EQ(*a, numbered_frame(i, 100 + i * 3000));
            EXPECT_EQ(*b, numbered_frame(50 + i, 200 + i * 2000));
        }
        std::optional<Bytes> got;
        for (int attempt = 0; attempt < 20 && !got; ++attempt) {
            (void)host.conn.send_datagram(as_bytes("through the tunnel"));
            co_await sleep_for(50ms);
            got = viewer->conn.try_recv_datagram();
        }
        CO_ASSERT(got, "no datagram");
        EXPECT_EQ(text_of(*got), "through the tunnel");
        // The tunnelled host's kick works like any other.
        CO_EXPECT_OK(write_stream_frame(host.stream, as_bytes("QMRELAYKICK1")));
        auto end = co_await closed_within(viewer->conn, 3000ms);
        CO_ASSERT(end.has_value(), "viewer not closed");
        EXPECT_EQ(end->reason, "host disconnected viewer");
    }());
    bool tunnel_logged = false;
    for (const auto& line : server.log_lines())
        tunnel_logged = tunnel_logged || line.find("(tunnel)") != std::string::npos;
    EXPECT_TRUE(tunnel_logged);
}

// One blocking exchange on a UDP socket bound to from: the answer and its sender, or none.
struct PingReply {
    Bytes bytes;
    asio::ip::udp::endpoint sender;
};
std::optional<PingReply> ping_once(const asio::ip::udp::endpoint& to, ByteView datagram,
                                   const char* from = "127.0.0.1") {
    asio::io_context io;
    asio::ip::udp::socket s(io, {asio::ip::make_address(from), 0});
    timeval tv{0, 300'000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    s.send_to(asio::buffer(datagram.data(), datagram.size()), to);
    // Read with the system call itself: its time limit ends the wait.
    std::array<std::uint8_t, 64> buf{};
    sockaddr_in sender{};
    socklen_t sender_len = sizeof sender;
    const ssize_t n = ::recvfrom(s.native_handle(), buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_len);
    if (n < 0) return std::nullopt;
    PingReply reply;
    reply.bytes.assign(buf.begin(), buf.begin() + n);
    asio::ip::address_v4::bytes_type ip{};
    std::memcpy(ip.data(), &sender.sin_addr, 4);
    reply.sender = {asio::ip::address_v4(ip), ntohs(sender.sin_port)};
    return reply;
}

TEST_F(RelayEdges, PingAnswersOnlyWellFormedPingsFromThePingedAddress) {
    RunningServer server(pki);
    Bytes ping = {'Q', 'M', 'R', '1', 'P', 'I', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8};
    auto pong = ping_once(server.ping(), ping);
    ASSERT_TRUE(pong);
    EXPECT_EQ(text_of(pong->bytes), std::string("QMR1PONG\x01\x02\x03\x04\x05\x06\x07\x08", 16));
    EXPECT_EQ(pong->sender.address(), server.ping().address());

    Bytes short_ping(ping.begin(), ping.end() - 1);
    Bytes long_ping = ping;
    long_ping.push_back(9);
    Bytes wrong_tag = ping;
    wrong_tag[4] = 'O';
    for (const Bytes* bad : {&short_ping, &long_ping, &wrong_tag})
        EXPECT_FALSE(ping_once(server.ping(), *bad)) << bad->size();

    // On a socket bound to every address the answer still leaves from the address pinged.
    asio::io_context io2;
    auto wildcard =
        qm::server::RelayPing::start(io2.get_executor(), {asio::ip::address_v4::any(), 0});
    ASSERT_TRUE(wildcard) << wildcard.error().text;
    std::thread t([&] { io2.run_for(std::chrono::seconds(2)); });
    const asio::ip::udp::endpoint other(asio::ip::make_address("127.0.0.3"),
                                        (*wildcard)->local_endpoint().port());
    auto answer = ping_once(other, ping);
    asio::post(io2, [&] { (*wildcard)->close(); });
    t.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sender.address(), other.address());
    EXPECT_EQ(answer->bytes.size(), 16u);
}

TEST_F(RelayEdges, AViewerThatDoesNotReadHoldsItsHostBack) {
    ServerLimits limits = test_limits();
    limits.send_window = 1 << 20;
    RunningServer server(pki, limits);
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto host = co_await registered_host(server.quic(), client, host_request("7300", key));
            CO_ASSERT(host, host.error().text);
            auto viewer =
                co_await paired_viewer(server.quic(), client, viewer_request("7300", key), *host);
            CO_ASSERT(viewer, viewer.error().text);
            auto other_host =
                co_await registered_host(server.quic(), client, host_request("7301", key));
            CO_ASSERT(other_host, other_host.error().text);
            auto other_viewer = co_await paired_viewer(server.quic(), client,
                                                       viewer_request("7301", key), *other_host);
            CO_ASSERT(other_viewer, other_viewer.error().text);

            constexpr std::size_t kFrame = 64 * 1024;
            constexpr std::size_t kFrames = 512;  // 32 MiB in all
            auto flood = flood_frames(co_await asio::this_coro::executor, host->stream, kFrames, kFrame);
            const std::size_t held = co_await until_held_back(flood);
            // Held back: the host's own send buffer, the server's stream window and one chunk, the
            // server's send window and the viewer's stream window; nothing grows beyond that.
            EXPECT_LT(held, 20u << 20);
            EXPECT_LT(held, kFrames * (kFrame + 4));
            // The other pair is not slowed down meanwhile.
            co_await check_pair_still_works(*other_host, *other_viewer, 1);

            for (std::size_t i = 0; i < kFrames; ++i) {
                auto f = co_await read_stream_frame(viewer->stream);
                CO_ASSERT(f, f.error().text);
                if (*f != numbered_frame(i, kFrame)) {
                    ADD_FAILURE() << "frame " << i << " differs";
                    co_return;
                }
            }
            (void)co_await flood.writer.async_wait();
            EXPECT_EQ(*flood.written, kFrames * (kFrame + 4));
        }(),
        60s);
}

// A viewer behind a slow link: the relay passes datagrams on as long as that leg takes them and
// drops the rest at once, so what arrives is fresh (a queue of seconds in front of a slow leg
// would deliver every datagram seconds late), and the stalled leg shows in the relay's log.
TEST_F(RelayEdges, DatagramsToASlowViewerArriveFreshAndTheStallIsLogged) {
    RunningServer server(pki);
    test::ImpairedLink slow;
    ASSERT_TRUE(slow.start(server.quic().port(),
                           test::Impairment{.round_trip = 20ms, .rate_bytes_per_s = 200'000,
                                            .queue_bytes = 64 * 1024}));
    const asio::ip::udp::endpoint through(asio::ip::make_address(kLoopback), slow.port());
    using Clock = std::chrono::steady_clock;
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto host = co_await registered_host(server.quic(), client, host_request("7400", key));
            CO_ASSERT(host, host.error().text);
            auto viewer = co_await paired_viewer(through, client, viewer_request("7400", key), *host);
            CO_ASSERT(viewer, viewer.error().text);

            // The viewer notes how old each datagram is when it arrives (its first 8 bytes are
            // the sending time on this process's clock).
            struct Seen {
                std::size_t count = 0;
                Clock::duration oldest{};
                bool done = false;
            };
            auto seen = std::make_shared<Seen>();
            auto ex = co_await asio::this_coro::executor;
            auto reader = spawn(ex, [](QuicConnection c, std::shared_ptr<Seen> s) -> asio::awaitable<void> {
                while (!s->done) {
                    auto d = c.try_recv_datagram();
                    if (!d) {
                        co_await sleep_for(2ms);
                        continue;
                    }
                    if (d->size() < 8) continue;
                    std::int64_t at = 0;
                    std::memcpy(&at, d->data(), 8);
                    s->oldest = std::max(s->oldest, Clock::now() - Clock::time_point(Clock::duration(at)));
                    ++s->count;
                }
            }(viewer->conn, seen));

            // Ten times what the viewer's link carries, for four seconds.
            Bytes d(1000, 0x5a);
            const auto until = Clock::now() + 4s;
            while (Clock::now() < until) {
                for (int i = 0; i < 20; ++i) {
                    const std::int64_t now = Clock::now().time_since_epoch().count();
                    std::memcpy(d.data(), &now, 8);
                    (void)host->conn.send_datagram(d);
                }
                co_await sleep_for(10ms);
            }
            co_await sleep_for(1500ms);
            seen->done = true;
            (void)co_await reader.async_wait();
            std::printf("%zu datagrams arrived, the oldest %lld ms old; %llu dropped by the relay\n",
                        seen->count,
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(seen->oldest).count()),
                        static_cast<unsigned long long>(server.counters().dropped_datagrams.load()));
            EXPECT_GT(seen->count, 100u) << "the relay passed almost nothing on";
            EXPECT_LT(seen->oldest, 3s) << "datagrams waited in a queue";
            EXPECT_GT(server.counters().dropped_datagrams.load(), 0u);
        }(),
        40s);
    const auto lines = server.log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("relay to viewer: datagrams stalled") != std::string::npos;
    }));
}

}  // namespace
}  // namespace qm::server_test
