// Connection set-up, parameters, closing and idle handling of the QUIC layer.

#include <array>

#include <asio/redirect_error.hpp>

#include "quic/stream_frame.h"
#include "quic_test_util.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

struct HandshakeCase {
    const char* name;
    bool other_ca;            // the client trusts a different CA
    std::string server_name;  // what the client checks
    bool dns_certificate;     // the server certificate names "relay.test" instead of 127.0.0.1
    bool ok;
    std::string error_part;  // a part of the error text
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name;
}

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, Outcome) {
    const auto& c = GetParam();
    asio::io_context io;
    auto pki = make_pki();
    auto other = make_pki();
    auto dns_files = pki.issue(ServerCertOptions{"relay", {}, {"relay.test"}}, "dns");
    ASSERT_TRUE(dns_files.has_value());
    auto scfg = server_config(pki, {}, c.dns_certificate ? &*dns_files : nullptr);
    auto ccfg = client_config(c.other_ca ? other : pki);

    run_bounded(io, [](HandshakeCase c, auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = QuicServer::bind(ex, kLoopbackAny, scfg);
        EXPECT_TRUE(server.has_value());
        if (!server) co_return;
        const auto t0 = std::chrono::steady_clock::now();
        auto client = co_await quic_connect(ex, server->local_endpoint(), c.server_name, ccfg);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().text);
        if (c.ok && client) {
            auto served = co_await server->accept();
            EXPECT_TRUE(served.has_value());
            EXPECT_EQ(client->local_params().tls_version, "TLS1.3");
        }
        if (!c.ok && !client) {
            EXPECT_NE(client.error().text.find(c.error_part), std::string::npos)
                << client.error().text;
            // Refusals are immediate, never the time limit.
            EXPECT_LT(took, 2s);
        }
    }(c, scfg, ccfg));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Handshake,
    ::testing::Values(
        HandshakeCase{"good_roots", false, "127.0.0.1", false, true, ""},
        HandshakeCase{"another_ca", true, "127.0.0.1", false, false, "TLS handshake failed"},
        HandshakeCase{"wrong_address", false, "127.0.0.2", false, false, "TLS handshake failed"},
        HandshakeCase{"dns_name", false, "relay.test", true, true, ""},
        HandshakeCase{"wrong_dns_name", false, "other.test", true, false, "TLS handshake failed"},
        HandshakeCase{"ip_against_dns_certificate", false, "127.0.0.1", true, false,
                      "TLS handshake failed"},
        HandshakeCase{"invalid_name", false, "not a name!", false, false, "invalid dns name"},
        HandshakeCase{"bracketed_ip", false, "[::1]", false, false, "invalid dns name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuicConnect, SilentServerFailsAtTheTimeLimit) {
    asio::io_context io;
    auto pki = make_pki();
    auto ccfg = client_config(pki);
    run_bounded(io, [](auto ccfg) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::udp::socket silent(ex, kLoopbackAny);  // bound, never answers
        QuicConnectOptions options;
        options.time_limit = 300ms;
        const auto t0 = std::chrono::steady_clock::now();
        auto client =
            co_await quic_connect(ex, silent.local_endpoint(), "127.0.0.1", ccfg, options);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(client.has_value());
        if (!client) {
            EXPECT_EQ(client.error().kind, ErrorKind::TimedOut);
            EXPECT_EQ(client.error().text, "deadline has elapsed");
        }
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 2s);
    }(ccfg));
}

TEST(QuicConnect, ConnectIsCancellable) {
    asio::io_context io;
    auto pki = make_pki();
    auto ccfg = client_config(pki);
    run_bounded(io, [](auto ccfg) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::udp::socket silent(ex, kLoopbackAny);
        co_await cancel_pending(quic_connect(ex, silent.local_endpoint(), "127.0.0.1", ccfg),
                                "quic_connect");
    }(ccfg));
}

TEST(QuicConnect, TransportParametersInForce) {
    asio::io_context io;
    auto pki = make_pki();
    QuicTransportConfig client_transport;
    client_transport.keep_alive_interval = 10s;
    auto scfg = server_config(pki);
    auto ccfg = client_config(pki, client_transport);
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(scfg, ccfg);
        EXPECT_TRUE(pair.has_value());
        if (!pair) co_return;
        for (const QuicConnection* c : {&pair->client, &pair->served}) {
            const auto p = c->local_params();
            EXPECT_EQ(p.max_idle_timeout, 30s);
            EXPECT_EQ(p.initial_max_streams_bidi, 100u);
            EXPECT_EQ(p.initial_max_streams_uni, 100u);
            EXPECT_EQ(p.initial_max_stream_data_bidi_local, 1'250'000u);
            EXPECT_EQ(p.initial_max_stream_data_bidi_remote, 1'250'000u);
            EXPECT_EQ(p.initial_max_stream_data_uni, 1'250'000u);
            EXPECT_EQ(p.initial_max_data, (std::uint64_t{1} << 62) - 1);  // unlimited
            EXPECT_EQ(p.send_window, 10'000'000u);
            EXPECT_EQ(p.initial_rtt, 333ms);
            EXPECT_EQ(p.initial_mtu, 1200u);
            EXPECT_EQ(p.max_udp_payload_size, 1452u);
            EXPECT_EQ(p.datagram_receive_buffer, 1'250'000u);
            EXPECT_EQ(p.datagram_send_buffer, 1'048'576u);
            EXPECT_GT(p.max_datagram_frame_size, 0u);
            EXPECT_EQ(p.congestion_control, CongestionControl::Cubic);
            EXPECT_FALSE(p.alpn_offered);
            EXPECT_FALSE(p.client_certificate);
            EXPECT_EQ(p.tls_version, "TLS1.3");
        }
        EXPECT_EQ(pair->client.local_params().keep_alive_interval,
                  std::optional<std::chrono::nanoseconds>(10s));
        EXPECT_FALSE(pair->served.local_params().keep_alive_interval.has_value());
        // The path starts at the minimum and never goes below it.
        EXPECT_GE(pair->client.stats().current_mtu, 1200u);
    }(scfg, ccfg));
}

// Close code and reason seen by the peer, in both directions.
TEST(QuicClose, CodeAndReasonReachThePeer) {
    for (bool client_closes : {true, false}) {
        SCOPED_TRACE(client_closes ? "client closes" : "server closes");
        asio::io_context io;
        auto pki = make_pki();
        auto scfg = server_config(pki);
        auto ccfg = client_config(pki);
        run_bounded(io, [](bool client_closes, auto scfg, auto ccfg) -> asio::awaitable<void> {
            auto pair = co_await connect_pair(scfg, ccfg);
            EXPECT_TRUE(pair.has_value());
            if (!pair) co_return;
            QuicConnection& closer = client_closes ? pair->client : pair->served;
            QuicConnection& peer = client_closes ? pair->served : pair->client;
            // A read pending on the peer side is failed by the close.
            auto stream = co_await closer.open_bidi_stream();
            EXPECT_TRUE(stream.has_value());
            auto w = co_await write_stream_frame(*stream, as_bytes("x"));
            EXPECT_TRUE(w.has_value());
            auto accepted = co_await peer.accept_bidi_stream();
            EXPECT_TRUE(accepted.has_value());
            auto first = co_await read_stream_frame(*accepted);
            EXPECT_TRUE(first.has_value());

            closer.close(0x42, "host disconnected viewer");
            EXPECT_TRUE(closer.is_closed());
            auto second = co_await read_stream_frame(*accepted);
            EXPECT_FALSE(second.has_value());
            co_await peer.wait_closed();
            auto info = peer.close_info();
            EXPECT_TRUE(info.has_value());
            if (info) {
                EXPECT_EQ(info->kind, QuicCloseInfo::Kind::PeerClose);
                EXPECT_TRUE(info->application);
                EXPECT_EQ(info->code, 0x42u);
                EXPECT_EQ(info->reason, "host disconnected viewer");
            }
            auto mine = closer.close_info();
            EXPECT_TRUE(mine && mine->kind == QuicCloseInfo::Kind::LocalClose);
            // Operations after the end fail at once with the connection's error.
            auto late = co_await peer.open_bidi_stream();
            EXPECT_FALSE(late.has_value());
            EXPECT_FALSE(peer.send_datagram(as_bytes("late")).has_value());
        }(client_closes, scfg, ccfg));
    }
}

TEST(QuicClose, DroppingTheLastHandleClosesWithCodeZero) {
    asio::io_context io;
    auto pki = make_pki();
    auto scfg = server_config(pki);
    auto ccfg = client_config(pki);
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(scfg, ccfg);
        EXPECT_TRUE(pair.has_value());
        if (!pair) co_return;
        pair->client = QuicConnection{};
        co_await pair->served.wait_closed();
        auto info = pair->served.close_info();
        EXPECT_TRUE(info && info->kind == QuicCloseInfo::Kind::PeerClose && info->code == 0);
    }(scfg, ccfg));
}

// The server keeps a closed connection for its closing period, then forgets it.
TEST(QuicClose, ServerKeepsClosingPeriod) {
    asio::io_context io;
    auto pki = make_pki();
    auto scfg = server_config(pki);
    auto ccfg = client_config(pki);
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(scfg, ccfg);
        EXPECT_TRUE(pair.has_value());
        if (!pair) co_return;
        EXPECT_EQ(pair->server.connection_count(), 1u);
        pair->served.close(1, "done");
        EXPECT_EQ(pair->server.connection_count(), 1u);
        co_await pair->client.wait_closed();
        for (int i = 0; i < 100 && pair->server.connection_count() != 0; ++i)
            co_await sleep_for(20ms);
        EXPECT_EQ(pair->server.connection_count(), 0u);
    }(scfg, ccfg));
}

// Idle timeout: without keep-alive both ends close by themselves, with keep-alive on one side the
// connection survives far longer than the timeout.
TEST(QuicIdle, CloseWithoutKeepAliveSurviveWithIt) {
    for (bool keep_alive : {false, true}) {
        SCOPED_TRACE(keep_alive ? "keep-alive" : "no keep-alive");
        asio::io_context io;
        auto pki = make_pki();
        QuicTransportConfig short_idle;
        short_idle.max_idle_timeout = 600ms;
        QuicTransportConfig client_transport = short_idle;
        if (keep_alive) client_transport.keep_alive_interval = 150ms;
        auto scfg = server_config(pki, short_idle);
        auto ccfg = client_config(pki, client_transport);
        run_bounded(io, [](bool keep_alive, auto scfg, auto ccfg) -> asio::awaitable<void> {
            auto pair = co_await connect_pair(scfg, ccfg);
            EXPECT_TRUE(pair.has_value());
            if (!pair) co_return;
            const auto t0 = std::chrono::steady_clock::now();
            co_await sleep_for(1800ms);
            if (keep_alive) {
                EXPECT_FALSE(pair->client.is_closed());
                EXPECT_FALSE(pair->served.is_closed());
                co_return;
            }
            EXPECT_TRUE(pair->client.is_closed());
            EXPECT_TRUE(pair->served.is_closed());
            for (const QuicConnection* c : {&pair->client, &pair->served}) {
                auto info = c->close_info();
                EXPECT_TRUE(info && info->kind == QuicCloseInfo::Kind::IdleTimeout);
                auto err = c->close_error();
                EXPECT_TRUE(err && err->kind == ErrorKind::TimedOut);
            }
            (void)t0;
        }(keep_alive, scfg, ccfg));
    }
}

// A protocol sharing the client's socket: its datagrams are taken out before QUIC sees them,
// and it sends from the same port.
TEST(QuicConnect, SharedSocketHooks) {
    asio::io_context io;
    auto pki = make_pki();
    auto scfg = server_config(pki);
    auto ccfg = client_config(pki);
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = QuicServer::bind(ex, kLoopbackAny, scfg);
        EXPECT_TRUE(server.has_value());
        if (!server) co_return;
        asio::ip::udp::socket peer(ex, kLoopbackAny);
        std::vector<std::string> taken;
        QuicConnectOptions options;
        options.intercept = [&](const asio::ip::udp::endpoint& from, ByteView data) {
            if (from != peer.local_endpoint()) return false;
            taken.emplace_back(as_text(data));
            return true;
        };
        asio::ip::udp::socket socket(ex, kLoopbackAny);
        auto client = co_await quic_connect(std::move(socket), server->local_endpoint(),
                                            "127.0.0.1", ccfg, options);
        EXPECT_TRUE(client.has_value());
        if (!client) co_return;
        co_await peer.async_send_to(asio::buffer(std::string_view("QMPROBE")),
                                    client->local_endpoint(), asio::use_awaitable);
        EXPECT_TRUE(client->send_raw_udp(peer.local_endpoint(), as_bytes("QMANSWER")).has_value());
        std::array<char, 64> buf{};
        asio::ip::udp::endpoint from;
        std::size_t n =
            co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        EXPECT_EQ(std::string_view(buf.data(), n), "QMANSWER");
        EXPECT_EQ(from.port(), client->local_endpoint().port());
        for (int i = 0; i < 50 && taken.empty(); ++i) co_await sleep_for(5ms);
        EXPECT_EQ(taken, std::vector<std::string>{"QMPROBE"});
        EXPECT_FALSE(client->is_closed());
    }(scfg, ccfg));
}

// A datagram with an unknown version gets a Version Negotiation packet that offers version 1.
TEST(QuicServerEndpoint, AnswersUnknownVersionWithNegotiation) {
    asio::io_context io;
    auto pki = make_pki();
    auto scfg = server_config(pki);
    run_bounded(io, [](auto scfg) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = QuicServer::bind(ex, kLoopbackAny, scfg);
        EXPECT_TRUE(server.has_value());
        if (!server) co_return;
        asio::ip::udp::socket probe(ex, kLoopbackAny);
        std::vector<std::uint8_t> packet(1200, 0);
        packet[0] = 0xc0;                      // long header
        store_u32_be(&packet[1], 0x1a2a3a4a);  // a reserved version
        packet[5] = 8;                         // DCID length
        for (int i = 0; i < 8; ++i) packet[6 + i] = static_cast<std::uint8_t>(i + 1);
        packet[14] = 4;  // SCID length
        for (int i = 0; i < 4; ++i) packet[15 + i] = static_cast<std::uint8_t>(0xa0 + i);
        co_await probe.async_send_to(asio::buffer(packet), server->local_endpoint(),
                                     asio::use_awaitable);
        std::array<std::uint8_t, 1500> answer{};
        asio::ip::udp::endpoint from;
        asio::steady_timer guard(ex);
        guard.expires_after(2s);
        guard.async_wait([&](std::error_code ec) {
            if (!ec) probe.close();
        });
        std::error_code ec;
        std::size_t n = co_await probe.async_receive_from(
            asio::buffer(answer), from, asio::redirect_error(asio::use_awaitable, ec));
        guard.cancel();
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        EXPECT_GE(n, 1u + 4 + 1 + 4 + 1 + 8 + 4);
        EXPECT_EQ(answer[0] & 0x80, 0x80);
        EXPECT_EQ(load_u32_be(&answer[1]), 0u);  // Version Negotiation
        EXPECT_EQ(answer[5], 4);                 // echoes the client's SCID as DCID
        EXPECT_EQ(answer[6], 0xa0);
        bool offers_v1 = false;
        for (std::size_t off = 1 + 4 + 1 + 4 + 1 + 8; off + 4 <= n; off += 4)
            offers_v1 = offers_v1 || load_u32_be(&answer[off]) == 1;
        EXPECT_TRUE(offers_v1);
        // A short probe is not answered (no amplification).
        EXPECT_EQ(server->connection_count(), 0u);
    }(scfg));
}

}  // namespace
}  // namespace qm::test
