// The quillmarch-server program itself: it prints what it bound, carries 200 host/viewer pairs
// at once with every frame in order, keeps its memory bounded (the peak is reported), and stops
// cleanly on SIGTERM.

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "server/relay_test_kit.h"

namespace qm::server_test {
namespace {

constexpr int kPairs = 200;
constexpr int kFrames = 12;
constexpr std::size_t kSizes[] = {16, 700, 3000, 12000, 25000, 1};

struct Load {
    asio::ip::udp::endpoint server;
    std::shared_ptr<const QuicClientConfig> client;
    Key32 key = test_key(3);
    std::vector<std::optional<Peer>> hosts = std::vector<std::optional<Peer>>(kPairs);
    std::vector<std::optional<Peer>> viewers = std::vector<std::optional<Peer>>(kPairs);
    int done = 0;
    int failures = 0;
    int frames_in_order = 0;
    int datagrams = 0;
    std::string first_error;

    void failed(std::string what) {
        if (failures++ == 0) first_error = std::move(what);
    }
};

std::string number_of(int i) {
    return std::to_string(1000 + i);
}

asio::awaitable<void> register_one(Load& load, int i) {
    auto h =
        co_await registered_host(load.server, load.client, host_request(number_of(i), load.key));
    if (h)
        load.hosts[i] = *h;
    else
        load.failed(h.error().text);
    ++load.done;
}

asio::awaitable<void> pair_one(Load& load, int i) {
    if (load.hosts[i]) {
        auto v = co_await paired_viewer(load.server, load.client,
                                        viewer_request(number_of(i), load.key), *load.hosts[i]);
        if (v)
            load.viewers[i] = *v;
        else
            load.failed(v.error().text);
    }
    ++load.done;
}

asio::awaitable<void> send_frames(Load& load, QuicStream to, std::size_t base) {
    for (int f = 0; f < kFrames; ++f) {
        if (!co_await write_stream_frame(to,
                                         numbered_frame(base + f, kSizes[f % std::size(kSizes)]))) {
            load.failed("write failed");
            break;
        }
    }
    ++load.done;
}

asio::awaitable<void> expect_frames(Load& load, QuicStream from, std::size_t base) {
    bool in_order = true;
    for (int f = 0; f < kFrames && in_order; ++f) {
        auto got = co_await read_stream_frame(from);
        in_order = got && *got == numbered_frame(base + f, kSizes[f % std::size(kSizes)]);
    }
    if (in_order)
        ++load.frames_in_order;
    else
        load.failed("frames lost or out of order");
    ++load.done;
}

asio::awaitable<void> wait_for(Load& load, int count, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (load.done < count && std::chrono::steady_clock::now() < until)
        co_await sleep_for(std::chrono::milliseconds(20));
}

TEST(ServerProgram, CarriesTwoHundredPairsAtOnceInOrderWithBoundedMemory) {
    ASSERT_GE(sodium_init(), 0);
    auto pki = test::make_pki();
    ServerProcess server(
        QM_SERVER_PROGRAM,
        {"--certificate", pki.server().certificate.string(), "--key",
         pki.server().private_key.string(), "--listen", "127.0.0.1", "--quic", "127.0.0.1:0",
         "--tunnel", "127.0.0.1:0", "--ping", "127.0.0.1:0", "--max-connections-per-source", "1000",
         // Every client here is one source.
         "--max-handshakes-per-source", "1000", "--new-numbers-per-source", "0",
         "--numbers-per-source", "0", "--quiet"});
    ASSERT_TRUE(server.started());
    auto bound = server.bound(std::chrono::seconds(20));
    ASSERT_EQ(bound.size(), 3u) << "the program did not print its three addresses";
    EXPECT_TRUE(bound.count("tunnel") && bound.count("ping"));
    const unsigned long idle_kib = server.peak_kib();

    asio::io_context io{1};  // outlives every connection of load
    Load load;
    load.server = udp_endpoint_of(bound["quic"]);
    load.client = test::client_config(pki);
    run_bounded(
        io,
        [](Load& load) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < kPairs; ++i)
                asio::co_spawn(ex, register_one(load, i), asio::detached);
            co_await wait_for(load, kPairs, std::chrono::seconds(60));
            load.done = 0;
            for (int i = 0; i < kPairs; ++i) asio::co_spawn(ex, pair_one(load, i), asio::detached);
            co_await wait_for(load, kPairs, std::chrono::seconds(60));
            EXPECT_EQ(load.failures, 0) << load.first_error;
            load.done = 0;
            int tasks = 0;
            for (int i = 0; i < kPairs; ++i) {
                if (!load.hosts[i] || !load.viewers[i]) continue;
                const Peer& h = *load.hosts[i];
                const Peer& v = *load.viewers[i];
                const std::size_t up = static_cast<std::size_t>(i) * 1000;
                const std::size_t down = up + 500;
                asio::co_spawn(ex, send_frames(load, v.stream, up), asio::detached);
                asio::co_spawn(ex, send_frames(load, h.stream, down), asio::detached);
                asio::co_spawn(ex, expect_frames(load, h.stream, up), asio::detached);
                asio::co_spawn(ex, expect_frames(load, v.stream, down), asio::detached);
                tasks += 4;
                (void)v.conn.send_datagram(as_bytes("datagram"));
            }
            co_await wait_for(load, tasks, std::chrono::seconds(120));
            for (auto& h : load.hosts)
                if (h) load.datagrams += h->conn.try_recv_datagram().has_value() ? 1 : 0;
        }(load),
        std::chrono::seconds(240));

    EXPECT_EQ(load.failures, 0) << load.first_error;
    EXPECT_EQ(load.frames_in_order, 2 * kPairs);
    EXPECT_GT(load.datagrams, kPairs / 2);
    const unsigned long peak_kib = server.peak_kib();
    std::cout << "server peak resident memory with " << kPairs << " pairs: " << peak_kib / 1024
              << " MiB (" << idle_kib / 1024 << " MiB idle)\n";
    ::testing::Test::RecordProperty("server_peak_kib", std::to_string(peak_kib));
    // A generous bound for the sanitizer build, whose allocator keeps freed memory for a while;
    // bench/server measures the release build.
    EXPECT_LT(peak_kib, 1536ul * 1024);

    load.hosts.clear();
    load.viewers.clear();
    EXPECT_EQ(server.terminate(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace qm::server_test
