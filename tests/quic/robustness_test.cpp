// Hostile and lossy networks: junk datagrams at both ends, packet loss and its statistics, and
// the CONNECTION_CLOSE resent during the closing period.

#include <array>
#include <random>

#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "quic/stream_frame.h"
#include "quic_test_util.h"
#include "udp_proxy.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class RobustnessTest : public ::testing::Test {
protected:
    asio::io_context io;
    TestPki pki = make_pki();
    std::shared_ptr<const QuicServerConfig> scfg = server_config(pki);
    std::shared_ptr<const QuicClientConfig> ccfg = client_config(pki);
};

asio::awaitable<void> echo_frames(QuicConnection conn) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto s = co_await conn.accept_bidi_stream();
        if (!s) co_return;
        asio::co_spawn(
            ex,
            [](QuicStream s) -> asio::awaitable<void> {
                for (;;) {
                    auto f = co_await read_stream_frame(s);
                    if (!f) co_return;
                    if (!(co_await write_stream_frame(s, *f))) co_return;
                }
            }(std::move(*s)),
            asio::detached);
    }
}

asio::awaitable<void> echo_datagrams(QuicConnection conn) {
    for (;;) {
        auto d = co_await conn.recv_datagram();
        if (!d) co_return;
        (void)conn.send_datagram(*d);
    }
}

asio::awaitable<Result<QuicConnection>> connect_via(std::shared_ptr<UdpProxy> proxy,
                                                    std::shared_ptr<const QuicClientConfig> ccfg) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await quic_connect(ex, proxy->endpoint(), "127.0.0.1", ccfg);
}

// Frames echoed through one stream; true when every echo came back intact.
asio::awaitable<bool> exchange(QuicConnection conn, int rounds, std::size_t size) {
    auto s = co_await conn.open_bidi_stream();
    if (!s) co_return false;
    for (int i = 0; i < rounds; ++i) {
        Bytes msg(size + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
        if (!(co_await write_stream_frame(*s, msg))) co_return false;
        auto back = co_await read_stream_frame(*s);
        if (!back || *back != msg) co_return false;
    }
    co_return true;
}

void spray(asio::ip::udp::socket& from, const asio::ip::udp::endpoint& to, std::mt19937& rng,
           int count) {
    std::array<std::uint8_t, 1500> junk{};
    for (int i = 0; i < count; ++i) {
        std::size_t len = std::uniform_int_distribution<std::size_t>(0, junk.size())(rng);
        for (std::size_t j = 0; j < len; ++j) junk[j] = static_cast<std::uint8_t>(rng());
        if (len >= 1200 && i % 3 == 0) {  // looks like a client Initial of version 1
            junk[0] = 0xc3;
            store_u32_be(&junk[1], 1);
            junk[5] = 8;
            junk[14] = 8;
        }
        std::error_code ec;
        from.send_to(asio::buffer(junk.data(), len), to, 0, ec);
    }
}

TEST_F(RobustnessTest, JunkAtServerAndClientIsDroppedWithoutHarm) {
    run_bounded(
        io,
        [](auto scfg, auto ccfg) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto server = QuicServer::bind(ex, kLoopbackAny, scfg);
            EXPECT_TRUE(server.has_value());
            if (!server) co_return;
            auto proxy = UdpProxy::start(ex, server->local_endpoint());
            auto client = co_await connect_via(proxy, ccfg);
            EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
            if (!client) co_return;
            auto served = co_await server->accept();
            EXPECT_TRUE(served.has_value());
            if (!served) co_return;
            asio::co_spawn(ex, echo_frames(*served), asio::detached);
            asio::co_spawn(ex, echo_datagrams(*served), asio::detached);

            // Junk beside every packet in both directions while streams and datagrams run.
            proxy->to_server.junk = true;
            proxy->to_client.junk = true;
            std::mt19937 rng(7);
            asio::ip::udp::socket stray(ex, kLoopbackAny);
            for (int round = 0; round < 5; ++round) {
                spray(stray, server->local_endpoint(), rng, 200);  // unknown connections
                spray(stray, client->local_endpoint(), rng, 200);  // not from the server
                bool ok =
                    co_await exchange(*client, 20, 500 + static_cast<std::size_t>(round) * 3000);
                EXPECT_TRUE(ok);
                if (!ok) {
                    auto why = client->close_error();
                    ADD_FAILURE() << "exchange failed: " << (why ? why->text : "connection open");
                    co_return;
                }
                for (int i = 0; i < 10; ++i)
                    (void)client->send_datagram(Bytes(200, static_cast<std::uint8_t>(i)));
                int echoed = 0;
                for (int i = 0; i < 100 && echoed < 5; ++i) {
                    if (client->try_recv_datagram())
                        ++echoed;
                    else
                        co_await sleep_for(5ms);
                }
                EXPECT_GE(echoed, 5);
            }
            EXPECT_GT(proxy->to_server.junk_sent, 100u);
            EXPECT_GT(proxy->to_client.junk_sent, 100u);
            EXPECT_FALSE(client->is_closed());
            EXPECT_FALSE(served->is_closed());

            // The endpoint still takes new connections.
            proxy->to_server.junk = false;
            proxy->to_client.junk = false;
            auto second = co_await quic_connect(ex, server->local_endpoint(), "127.0.0.1", ccfg);
            EXPECT_TRUE(second.has_value()) << (second ? "" : second.error().text);
            client->close(0, "");
            proxy->stop();
            server->close();
        }(scfg, ccfg),
        60s);
}

// Under 3 % loss each way a transfer still arrives intact, and the sender counts its losses.
TEST_F(RobustnessTest, LossIsRepairedAndCounted) {
    run_bounded(
        io,
        [](auto scfg, auto ccfg) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto server = QuicServer::bind(ex, kLoopbackAny, scfg);
            EXPECT_TRUE(server.has_value());
            if (!server) co_return;
            auto proxy = UdpProxy::start(ex, server->local_endpoint());
            auto client = co_await connect_via(proxy, ccfg);
            EXPECT_TRUE(client.has_value());
            if (!client) co_return;
            auto served = co_await server->accept();
            EXPECT_TRUE(served.has_value());
            if (!served) co_return;
            asio::co_spawn(ex, echo_frames(*served), asio::detached);
            proxy->to_server.drop = 0.03;
            proxy->to_client.drop = 0.03;

            bool ok = co_await exchange(*client, 40, 50'000);  // about 2 MB each way
            EXPECT_TRUE(ok);
            // Datagrams lost on the way are counted too (when their packet is declared lost).
            for (int i = 0; i < 200; ++i) {
                (void)client->send_datagram(Bytes(500, 1));
                if (i % 20 == 0) co_await sleep_for(2ms);
            }
            co_await sleep_for(300ms);
            const auto st = client->stats();
            EXPECT_GT(proxy->to_server.dropped, 0u);
            EXPECT_GT(st.lost_packets, 0u);
            EXPECT_EQ(st.lost_packets >= st.lost_datagrams, true);
            EXPECT_GT(st.udp_datagrams_sent, 0u);
            EXPECT_GT(st.udp_bytes_received, 2'000'000u);
            EXPECT_GT(st.smoothed_rtt.count(), 0);
            EXPECT_GT(st.cwnd, 0u);
            client->close(0, "");
            proxy->stop();
        }(scfg, ccfg),
        60s);
}

// The CONNECTION_CLOSE is lost; the client keeps sending, and the server, still in its closing
// period, answers with the close again, so the client learns the real reason.
TEST_F(RobustnessTest, CloseIsResentDuringClosingPeriod) {
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = QuicServer::bind(ex, kLoopbackAny, scfg);
        EXPECT_TRUE(server.has_value());
        if (!server) co_return;
        auto proxy = UdpProxy::start(ex, server->local_endpoint());
        auto client = co_await connect_via(proxy, ccfg);
        EXPECT_TRUE(client.has_value());
        if (!client) co_return;
        auto served = co_await server->accept();
        EXPECT_TRUE(served.has_value());
        if (!served) co_return;
        auto s = co_await client->open_bidi_stream();
        EXPECT_TRUE(s.has_value());
        if (!s) co_return;

        proxy->to_client.drop = 1.0;
        served->close(9, "closing for a test");
        // Exactly the first CONNECTION_CLOSE is lost.
        for (int i = 0; i < 1000 && proxy->to_client.dropped == 0; ++i)
            co_await asio::post(ex, asio::use_awaitable);
        proxy->to_client.drop = 0.0;
        EXPECT_EQ(proxy->to_client.dropped, 1u);
        for (int i = 0; i < 100 && !client->is_closed(); ++i) {
            (void)co_await s->write_all(as_bytes("ping"));
            co_await sleep_for(2ms);
        }
        EXPECT_TRUE(client->is_closed());
        auto info = client->close_info();
        EXPECT_TRUE(info.has_value());
        if (info) {
            EXPECT_EQ(info->kind, QuicCloseInfo::Kind::PeerClose);
            EXPECT_EQ(info->code, 9u);
            EXPECT_EQ(info->reason, "closing for a test");
        }
        proxy->stop();
    }(scfg, ccfg));
}

}  // namespace
}  // namespace qm::test
