// Unreliable datagrams: both directions, the size limit, the bounded send and receive buffers.

#include <set>

#include "quic_test_util.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class DatagramTest : public ::testing::Test {
protected:
    asio::io_context io;
    TestPki pki = make_pki();
    std::shared_ptr<const QuicServerConfig> scfg = server_config(pki);
    std::shared_ptr<const QuicClientConfig> ccfg = client_config(pki);
};

Bytes numbered(std::size_t size, std::uint32_t n) {
    Bytes b(size, static_cast<std::uint8_t>(n));
    if (size >= 4) store_u32_be(b.data(), n);
    return b;
}

TEST_F(DatagramTest, BothWaysWithSizeLimit) {
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(scfg, ccfg);
        EXPECT_TRUE(pair.has_value());
        if (!pair) co_return;
        for (int dir = 0; dir < 2; ++dir) {
            SCOPED_TRACE(dir == 0 ? "client to server" : "server to client");
            QuicConnection& from = dir == 0 ? pair->client : pair->served;
            QuicConnection& to = dir == 0 ? pair->served : pair->client;
            auto max = from.max_datagram_size();
            EXPECT_TRUE(max.has_value());
            if (!max) co_return;
            // The minimum path of 1200 bytes less the packet overhead; at most one full packet.
            EXPECT_GE(*max, 1100u);
            EXPECT_LE(*max, 1452u);
            EXPECT_EQ(from.datagram_send_buffer_space(), 1'048'576u);

            auto too_big = from.send_datagram(Bytes(*max + 1, 1));
            EXPECT_FALSE(too_big.has_value());
            if (!too_big) {
                EXPECT_EQ(too_big.error().text, "datagram too large");
            }
            std::set<std::uint32_t> want;
            for (std::uint32_t i = 0; i < 20; ++i) {
                const std::size_t size = i == 19 ? *max : 8 + i * 50;
                EXPECT_TRUE(from.send_datagram(numbered(size, i)).has_value());
                want.insert(i);
            }
            std::set<std::uint32_t> got;
            while (got.size() < want.size()) {
                auto d = co_await to.recv_datagram();
                EXPECT_TRUE(d.has_value());
                if (!d) break;
                EXPECT_GE(d->size(), 4u);
                got.insert(load_u32_be(d->data()));
            }
            EXPECT_EQ(got, want);
        }
        // Path-MTU discovery raises the limit past the minimum path.
        for (int i = 0; i < 100 && pair->client.stats().current_mtu <= 1200; ++i)
            co_await sleep_for(20ms);
        EXPECT_GT(pair->client.stats().current_mtu, 1200u);
        auto grown = pair->client.max_datagram_size();
        EXPECT_TRUE(grown && *grown > 1200u);
    }(scfg, ccfg));
}

// send_datagram never waits: when the 1,048,576-byte buffer is full it refuses, and the space
// comes back as the queue drains.
TEST_F(DatagramTest, FullSendBufferRefuses) {
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(scfg, ccfg);
        EXPECT_TRUE(pair.has_value());
        if (!pair) co_return;
        const Bytes d(1000, 7);
        std::size_t accepted = 0;
        Result<void> r;
        // No await in this loop: nothing leaves the buffer until the loop yields.
        while ((r = pair->client.send_datagram(d))) ++accepted;
        EXPECT_EQ(accepted, 1'048'576u / 1000u);
        EXPECT_EQ(r.error().text, "datagram send buffer full");
        EXPECT_EQ(pair->client.datagram_send_buffer_space(), 1'048'576u - accepted * 1000u);
        // A datagram that still fits goes in.
        const std::size_t left = pair->client.datagram_send_buffer_space();
        EXPECT_TRUE(pair->client.send_datagram(Bytes(left, 1)).has_value());
        EXPECT_EQ(pair->client.datagram_send_buffer_space(), 0u);
        for (int i = 0; i < 200 && pair->client.datagram_send_buffer_space() < 1'048'576u; ++i)
            co_await sleep_for(10ms);
        EXPECT_EQ(pair->client.datagram_send_buffer_space(), 1'048'576u);
    }(scfg, ccfg));
}

// Received datagrams wait in a buffer of 1,250,000 bytes; beyond it the oldest are dropped.
TEST_F(DatagramTest, ReceiveBufferIsBounded) {
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(scfg, ccfg);
        EXPECT_TRUE(pair.has_value());
        if (!pair) co_return;
        const std::size_t size = 1000;
        std::uint32_t next = 0;
        // About 2.5 MB in bursts that the send buffer takes; nobody reads on the other side.
        for (int burst = 0; burst < 25; ++burst) {
            for (int i = 0; i < 100; ++i)
                EXPECT_TRUE(pair->client.send_datagram(numbered(size, next++)).has_value());
            for (int w = 0; w < 100 && pair->client.datagram_send_buffer_space() < 1'048'576u; ++w)
                co_await sleep_for(2ms);
        }
        co_await sleep_for(100ms);
        std::size_t queued = 0;
        std::uint32_t first = UINT32_MAX, last = 0;
        while (auto d = pair->served.try_recv_datagram()) {
            queued += d->size();
            first = std::min(first, load_u32_be(d->data()));
            last = std::max(last, load_u32_be(d->data()));
        }
        EXPECT_LE(queued, 1'250'000u);
        EXPECT_GE(queued, 1'000'000u);
        EXPECT_GT(pair->served.stats().datagrams_dropped_on_receive, 0u);
        // The newest stayed, the oldest went.
        EXPECT_GT(first, 0u);
        EXPECT_GE(last, next - 50);
    }(scfg, ccfg));
}

}  // namespace
}  // namespace qm::test
