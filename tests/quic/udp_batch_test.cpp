// Batched UDP: packets leave in offload messages or in plain sendmmsg batches and come back
// intact and in order; QUIC streams and datagrams run alike on both paths.

#include <sys/socket.h>

#include <set>

#include <asio/detached.hpp>

#include "quic/detail/udp_batch.h"
#include "quic_test_util.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using quic_detail::UdpSendStatus;

// Restores the process-wide offload switch at the end of a test.
struct OffloadSwitch {
    explicit OffloadSwitch(bool allowed) { quic_detail::set_udp_offload_allowed(allowed); }
    ~OffloadSwitch() { quic_detail::set_udp_offload_allowed(true); }
};

struct Collected : quic_detail::UdpReceiveSink {
    std::vector<Bytes> packets;
    void on_packet(const std::uint8_t* data, std::size_t size,
                   const asio::ip::udp::endpoint&) override {
        packets.emplace_back(data, data + size);
    }
};

// Every packet carries its index and a pattern, so that reordering, merging or cutting shows.
Bytes packet(std::uint32_t index, std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(index * 31 + i);
    store_u32_be(b.data(), index);
    return b;
}

// Sizes the write loop produces: runs of full packets, a shorter one closing a run, lone
// small packets, a larger one after smaller ones, and more than one offload message holds.
const std::vector<std::size_t> kSizes = [] {
    std::vector<std::size_t> s;
    for (int i = 0; i < 70; ++i) s.push_back(1200);
    s.push_back(300);
    s.push_back(1444);
    s.push_back(1444);
    s.push_back(50);
    s.push_back(50);
    s.push_back(1300);
    for (int i = 0; i < 10; ++i) s.push_back(1444);
    return s;
}();

TEST(UdpBatch, PacketsArriveIntactAndInOrderOnBothPaths) {
    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "offload" : "plain");
        OffloadSwitch sw(offload);
        asio::io_context io;
        asio::ip::udp::socket tx(io, kLoopbackAny);
        asio::ip::udp::socket rx(io, kLoopbackAny);
        std::error_code ec;
        quic_detail::prepare_udp_socket(tx, ec);
        ASSERT_FALSE(ec);
        quic_detail::prepare_udp_socket(rx, ec);
        ASSERT_FALSE(ec);

        Bytes data;
        std::vector<Bytes> sent;
        for (std::uint32_t i = 0; i < kSizes.size(); ++i) {
            sent.push_back(packet(i, kSizes[i]));
            data.insert(data.end(), sent.back().begin(), sent.back().end());
        }
        const auto before = quic_detail::udp_batch_counters();
        quic_detail::UdpSender sender;
        EXPECT_EQ(sender.offload(), offload);
        std::size_t taken = 0;
        EXPECT_EQ(sender.send(tx.native_handle(), rx.local_endpoint(), data.data(), kSizes, taken),
                  UdpSendStatus::Sent);
        EXPECT_EQ(taken, kSizes.size());
        const auto after = quic_detail::udp_batch_counters();
        if (offload) {
            // Loopback takes segmentation offload: far fewer messages than packets.
            EXPECT_GT(after.offload_packets - before.offload_packets, kSizes.size() / 2);
            EXPECT_LT(after.offload_messages - before.offload_messages, 10u);
        } else {
            EXPECT_EQ(after.offload_packets, before.offload_packets);
            EXPECT_EQ(after.plain_packets - before.plain_packets, kSizes.size());
        }

        Collected got;
        while (got.packets.size() < sent.size()) {
            bool empty = false;
            std::size_t n = quic_detail::receive_batch(rx.native_handle(), got, empty);
            if (n == 0 && empty) {
                rx.wait(asio::ip::udp::socket::wait_read, ec);
                ASSERT_FALSE(ec);
            }
        }
        ASSERT_EQ(got.packets.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got.packets[i], sent[i]) << i;
    }
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 251) & 0xff);
    return b;
}

asio::awaitable<void> send_all(QuicStream s, Bytes data) {
    for (std::size_t off = 0; off < data.size(); off += 100'000) {
        const std::size_t n = std::min<std::size_t>(100'000, data.size() - off);
        CO_EXPECT_OK(s.write_all(ByteView(data.data() + off, n)));
    }
    EXPECT_TRUE(s.finish().has_value());
}

asio::awaitable<Bytes> read_to_end(QuicStream s) {
    Bytes out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = co_await s.read_some(buf);
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text);
        if (!n || *n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

// Several megabytes each way on one stream at once, then numbered datagrams each way: the
// bytes arrive whole and in order and every datagram arrives, with offload and without.
TEST(UdpBatchQuic, StreamsAndDatagramsBothWaysOnBothPaths) {
    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "offload" : "plain");
        OffloadSwitch sw(offload);
        asio::io_context io;
        TestPki pki = make_pki();
        auto scfg = server_config(pki);
        auto ccfg = client_config(pki);
        const auto before = quic_detail::udp_batch_counters();
        run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
            auto pair = co_await connect_pair(scfg, ccfg);
            EXPECT_TRUE(pair.has_value());
            if (!pair) co_return;
            auto ex = co_await asio::this_coro::executor;
            auto opened = co_await pair->client.open_bidi_stream();
            EXPECT_TRUE(opened.has_value());
            if (!opened) co_return;
            const Bytes up = pattern(6'000'000, 1);
            const Bytes down = pattern(5'000'000, 2);
            asio::co_spawn(ex, send_all(*opened, up), asio::detached);
            auto accepted = co_await pair->served.accept_bidi_stream();
            EXPECT_TRUE(accepted.has_value());
            if (!accepted) co_return;
            asio::co_spawn(ex, send_all(*accepted, down), asio::detached);
            auto at_server = co_await read_to_end(*accepted);
            auto at_client = co_await read_to_end(*opened);
            EXPECT_TRUE(at_server == up) << at_server.size();
            EXPECT_TRUE(at_client == down) << at_client.size();

            for (int dir = 0; dir < 2; ++dir) {
                SCOPED_TRACE(dir == 0 ? "client to server" : "server to client");
                QuicConnection& from = dir == 0 ? pair->client : pair->served;
                QuicConnection& to = dir == 0 ? pair->served : pair->client;
                auto max = from.max_datagram_size();
                EXPECT_TRUE(max.has_value());
                if (!max) co_return;
                constexpr std::uint32_t kCount = 300;
                std::set<std::uint32_t> got;
                for (std::uint32_t i = 0; i < kCount; ++i) {
                    Bytes d = pattern(i % 3 == 0 ? *max : 40 + i, static_cast<std::uint8_t>(i));
                    store_u32_be(d.data(), i);
                    // The send buffer refuses when full; take what arrived, then retry.
                    while (!from.send_datagram(d)) {
                        auto r = co_await to.recv_datagram();
                        EXPECT_TRUE(r.has_value());
                        if (!r) co_return;
                        got.insert(load_u32_be(r->data()));
                    }
                }
                while (got.size() < kCount) {
                    auto r = co_await to.recv_datagram();
                    EXPECT_TRUE(r.has_value());
                    if (!r) break;
                    const std::uint32_t n = load_u32_be(r->data());
                    Bytes want = pattern(r->size(), static_cast<std::uint8_t>(n));
                    store_u32_be(want.data(), n);
                    EXPECT_TRUE(*r == want) << n;
                    got.insert(n);
                }
                EXPECT_EQ(got.size(), kCount);
            }
        }(scfg, ccfg));
        const auto after = quic_detail::udp_batch_counters();
        if (offload) {
            EXPECT_GT(after.offload_packets, before.offload_packets);
        } else {
            EXPECT_EQ(after.offload_packets, before.offload_packets);
            EXPECT_GT(after.plain_packets, before.plain_packets);
        }
    }
}

}  // namespace
}  // namespace qm::test
