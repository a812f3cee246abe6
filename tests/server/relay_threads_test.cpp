// The relay on several threads, one QUIC endpoint each: the kernel spreads the clients, so a
// host and its viewer are often served by different threads. Such pairs relay as any other,
// hold their hosts back at the same bound, and a stop ends the connections of every thread.

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quic/stream_frame.h"
#include "runtime/task.h"
#include "server/relay_test_kit.h"

namespace qm::server_test {
namespace {

constexpr std::size_t kServerThreads = 4;

class RelayThreads : public RelayFixture {
protected:
    const Key32 key = test_key(3);
};

struct PairedPeers {
    Peer host;
    Peer viewer;
};

// Pairs under fresh numbers until one pairing has its host and viewer on two threads.
asio::awaitable<Result<PairedPeers>> pair_across_threads(const RunningServer& server,
                                                         std::shared_ptr<const QuicClientConfig> c,
                                                         const Key32& key, int base) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        const std::string number = std::to_string(base + attempt);
        const auto before = server.counters().cross_thread_pairings.load();
        auto host = co_await registered_host(server.quic(), c, host_request(number, key));
        if (!host) co_return fail(host.error());
        auto viewer = co_await paired_viewer(server.quic(), c, viewer_request(number, key), *host);
        if (!viewer) co_return fail(viewer.error());
        if (server.counters().cross_thread_pairings.load() > before)
            co_return PairedPeers{*host, *viewer};
        viewer->conn.close(0, "same thread");
        host->conn.close(0, "same thread");
    }
    co_return fail(ErrorKind::Other, "no pairing across threads");
}

asio::awaitable<void> send_frames(QuicStream s, std::size_t base, std::size_t count,
                                  std::size_t size) {
    for (std::size_t i = 0; i < count; ++i)
        if (!co_await write_stream_frame(s, numbered_frame(base + i, size))) co_return;
}

asio::awaitable<bool> frames_in_order(QuicStream s, std::size_t base, std::size_t count,
                                      std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
        auto f = co_await read_stream_frame(s);
        if (!f || *f != numbered_frame(base + i, size)) co_return false;
    }
    co_return true;
}

// Many pairs at once, most of them across threads: frames both ways arrive whole and in
// order, and datagrams go both ways.
TEST_F(RelayThreads, PairsAcrossThreadsRelayInOrderBothWaysWithDatagrams) {
    RunningServer server(pki, test_limits(), kServerThreads);
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            constexpr int kPairs = 12;
            constexpr std::size_t kFrames = 40;
            constexpr std::size_t kSize = 20'000;
            std::vector<PairedPeers> pairs;
            for (int i = 0; i < kPairs; ++i) {
                const std::string number = std::to_string(8100 + i);
                auto host =
                    co_await registered_host(server.quic(), client, host_request(number, key));
                CO_ASSERT(host, host.error().text);
                auto viewer = co_await paired_viewer(server.quic(), client,
                                                     viewer_request(number, key), *host);
                CO_ASSERT(viewer, viewer.error().text);
                pairs.push_back({*host, *viewer});
            }
            // Twelve pairs over four threads all on one thread each would be a broken spread.
            EXPECT_GT(server.counters().cross_thread_pairings.load(), 0u);

            auto ex = co_await asio::this_coro::executor;
            std::vector<TaskHandle<bool>> checks;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const std::size_t up = i * 1000;
                const std::size_t down = up + 500;
                asio::co_spawn(ex, send_frames(pairs[i].viewer.stream, up, kFrames, kSize),
                               asio::detached);
                asio::co_spawn(ex, send_frames(pairs[i].host.stream, down, kFrames, kSize),
                               asio::detached);
                checks.push_back(spawn(ex, frames_in_order(pairs[i].host.stream, up, kFrames, kSize)));
                checks.push_back(
                    spawn(ex, frames_in_order(pairs[i].viewer.stream, down, kFrames, kSize)));
            }
            for (auto& c : checks) {
                auto ok = co_await c.async_wait();
                EXPECT_TRUE(ok && *ok);
            }
            // Datagrams both ways: the first that arrives each way, in each pair.
            for (auto& p : pairs) {
                for (int dir = 0; dir < 2; ++dir) {
                    const QuicConnection& from = dir == 0 ? p.viewer.conn : p.host.conn;
                    const QuicConnection& to = dir == 0 ? p.host.conn : p.viewer.conn;
                    const Bytes d = numbered_frame(static_cast<std::size_t>(dir), 600);
                    std::optional<Bytes> got;
                    // Datagrams may be lost: send again until one arrives.
                    for (int k = 0; k < 200 && !got; ++k) {
                        (void)from.send_datagram(d);
                        co_await sleep_for(10ms);
                        got = to.try_recv_datagram();
                    }
                    EXPECT_TRUE(got && *got == d) << "direction " << dir;
                }
            }
        }(),
        60s);
}

// A viewer on another thread that reads nothing holds its host back within the same bound as
// on one thread, and what was held back then arrives in order.
TEST_F(RelayThreads, AStalledViewerOnAnotherThreadHoldsItsHostBack) {
    ServerLimits limits = test_limits();
    limits.send_window = 1 << 20;
    RunningServer server(pki, limits, kServerThreads);
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto pair = co_await pair_across_threads(server, client, key, 8200);
            CO_ASSERT(pair, pair.error().text);
            constexpr std::size_t kFrame = 64 * 1024;
            constexpr std::size_t kFrames = 512;  // 32 MiB in all
            auto flood = flood_frames(co_await asio::this_coro::executor, pair->host.stream, kFrames, kFrame);
            const std::size_t held = co_await until_held_back(flood);
            // The host's own send buffer, the server's stream window and one chunk, the
            // server's send window and the viewer's stream window, as on one thread.
            EXPECT_LT(held, 20u << 20);
            EXPECT_LT(held, kFrames * (kFrame + 4));
            CO_ASSERT(co_await frames_in_order(pair->viewer.stream, 0, kFrames, kFrame),
                      "frames after the stall");
            (void)co_await flood.writer.async_wait();
            EXPECT_EQ(*flood.written, kFrames * (kFrame + 4));
        }(),
        60s);
}

// SIGTERM to the program on several threads: every client of every thread is told goodbye by
// the server (no idle timeout), and the program exits cleanly.
TEST(RelayThreadsProgram, SigtermEndsEveryThreadsConnectionsCleanly) {
    ASSERT_GE(sodium_init(), 0);
    auto pki = test::make_pki();
    ServerProcess server(QM_SERVER_PROGRAM,
                         {"--certificate", pki.server().certificate.string(), "--key",
                          pki.server().private_key.string(), "--listen", "127.0.0.1", "--quic",
                          "127.0.0.1:0", "--tunnel", "off", "--ping", "off", "--threads", "4",
                          "--max-handshakes-per-source", "1000", "--new-numbers-per-source", "0",
                          "--numbers-per-source", "0", "--quiet"});
    ASSERT_TRUE(server.started());
    auto bound = server.bound(std::chrono::seconds(20));
    ASSERT_EQ(bound.count("quic"), 1u);
    const auto quic = udp_endpoint_of(bound["quic"]);
    auto client = test::client_config(pki);
    const Key32 key = test_key(4);
    asio::io_context io{1};
    int exit_status = -2;
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<Peer> peers;
            for (int i = 0; i < 8; ++i) {
                const std::string number = std::to_string(8300 + i);
                auto host = co_await registered_host(quic, client, host_request(number, key));
                CO_ASSERT(host, host.error().text);
                peers.push_back(*host);
                if (i % 2 == 0) continue;  // half the hosts wait, half are paired
                auto viewer =
                    co_await paired_viewer(quic, client, viewer_request(number, key), *host);
                CO_ASSERT(viewer, viewer.error().text);
                peers.push_back(*viewer);
            }
            exit_status = server.terminate(std::chrono::seconds(10));
            for (const auto& p : peers) {
                auto info = co_await closed_within(p.conn, std::chrono::seconds(10));
                CO_ASSERT(info, "a connection was not closed");
                EXPECT_EQ(info->kind, QuicCloseInfo::Kind::PeerClose) << info->reason;
            }
        }(),
        60s);
    EXPECT_EQ(exit_status, 0);
}

}  // namespace
}  // namespace qm::server_test
