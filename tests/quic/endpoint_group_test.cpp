// Endpoints bound together on one address, one per thread: the kernel spreads the clients over
// them, each serves its own, and the handshake limit per source holds across all of them.

#include <atomic>
#include <future>
#include <thread>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include "quic_test_util.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Worker threads, each with its own io_context, as a multi-threaded server runs them.
struct Workers {
    explicit Workers(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>());
        for (auto& io : ios) {
            guards.emplace_back(asio::make_work_guard(*io));
            executors.push_back(io->get_executor());
        }
    }
    void start() {
        for (auto& io : ios) threads.emplace_back([&io = *io] { io.run(); });
    }
    // Runs f on worker i and waits for it.
    template <class F>
    auto on(std::size_t i, F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(*ios[i], [&task] { task(); });
        return result.get();
    }
    ~Workers() {
        guards.clear();
        for (auto& t : threads) t.join();
    }
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<asio::any_io_executor> executors;
    std::vector<std::thread> threads;
};

asio::awaitable<void> echo_all(QuicServer server, std::shared_ptr<std::atomic<int>> served) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto conn = co_await server.accept();
        if (!conn) co_return;
        ++*served;
        asio::co_spawn(
            ex,
            [](QuicConnection c) -> asio::awaitable<void> {
                auto s = co_await c.accept_bidi_stream();
                if (!s) co_return;
                std::array<std::uint8_t, 8> id{};
                if (!co_await s->read_exact(id)) co_return;
                (void)co_await s->write_all(id);
                (void)s->finish();
                (void)co_await c.wait_closed();
            }(*conn),
            asio::detached);
    }
}

TEST(EndpointGroup, SpreadsClientsOverThreadsAndServesEveryOne) {
    constexpr std::size_t kThreads = 4;
    static constexpr int kClients = 24;
    TestPki pki = make_pki();
    auto scfg = server_config(pki);
    auto ccfg = client_config(pki);
    Workers workers(kThreads);
    auto group = QuicServer::bind_group(workers.executors, kLoopbackAny, scfg);
    ASSERT_TRUE(group.has_value()) << group.error().text;
    ASSERT_EQ(group->size(), kThreads);
    const auto port = (*group)[0].local_endpoint().port();
    std::vector<std::shared_ptr<std::atomic<int>>> served;
    for (std::size_t i = 0; i < kThreads; ++i) {
        EXPECT_EQ((*group)[i].local_endpoint().port(), port);
        served.push_back(std::make_shared<std::atomic<int>>(0));
        asio::co_spawn(*workers.ios[i], echo_all((*group)[i], served.back()), asio::detached);
    }
    workers.start();

    asio::io_context io;
    run_bounded(io, [](auto ccfg, asio::ip::udp::endpoint to) -> asio::awaitable<void> {
        std::vector<QuicConnection> clients;
        for (int i = 0; i < kClients; ++i) {
            auto c = co_await quic_connect(co_await asio::this_coro::executor, to, "127.0.0.1",
                                           ccfg);
            EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
            if (!c) co_return;
            auto s = co_await c->open_bidi_stream();
            EXPECT_TRUE(s.has_value());
            if (!s) co_return;
            std::array<std::uint8_t, 8> id{};
            store_u32_be(id.data(), static_cast<std::uint32_t>(i));
            CO_EXPECT_OK(s->write_all(id));
            std::array<std::uint8_t, 8> back{};
            CO_EXPECT_OK(s->read_exact(back));
            EXPECT_EQ(back, id);
            clients.push_back(*c);
        }
        for (auto& c : clients) c.close(0, "done");
    }(ccfg, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port)));

    int total = 0;
    std::size_t used = 0;
    for (auto& s : served) {
        total += s->load();
        if (s->load() > 0) ++used;
    }
    EXPECT_EQ(total, kClients);
    // 24 clients from distinct ports all hashed to one of four endpoints would be a broken
    // spread (about one chance in 10^13).
    EXPECT_GE(used, 2u);
    for (std::size_t i = 0; i < kThreads; ++i)
        workers.on(i, [&, i] {
            (*group)[i].close();
            return 0;
        });
}

// First packets of clients that never answer keep their handshakes under way: with the cap
// reached by handshakes on whichever endpoints, a further client from the same address gets
// nowhere on any endpoint.
TEST(EndpointGroup, HandshakeCapPerSourceHoldsAcrossEndpoints) {
    constexpr std::size_t kThreads = 4;
    static constexpr std::size_t kCap = 2;
    TestPki pki = make_pki();
    auto base = server_config(pki);
    auto cfg = std::make_shared<QuicServerConfig>(*base);
    cfg->max_handshakes_per_source = kCap;
    auto ccfg = client_config(pki);
    Workers workers(kThreads);
    auto group = QuicServer::bind_group(workers.executors, kLoopbackAny, cfg);
    ASSERT_TRUE(group.has_value()) << group.error().text;
    const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"),
                                         (*group)[0].local_endpoint().port());
    workers.start();

    asio::io_context io;
    run_bounded(io, [](auto ccfg, asio::ip::udp::endpoint server, Workers& workers,
                       std::vector<QuicServer>& group) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Real first flights, caught on a socket that never answers, then sent to the server
        // from sockets that never answer either.
        asio::ip::udp::socket catcher(ex, kLoopbackAny);
        std::vector<asio::ip::udp::socket> silent;
        for (std::size_t k = 0; k < kCap; ++k) {
            QuicConnectOptions o;
            o.time_limit = 300ms;
            asio::co_spawn(ex, quic_connect(ex, catcher.local_endpoint(), "127.0.0.1", ccfg, o),
                           asio::detached);
            std::vector<std::uint8_t> initial(2048);
            asio::ip::udp::endpoint from;
            auto n = co_await catcher.async_receive_from(asio::buffer(initial), from,
                                                         asio::use_awaitable);
            EXPECT_GE(n, 1200u);
            initial.resize(n);
            silent.emplace_back(ex, kLoopbackAny);
            silent.back().send_to(asio::buffer(initial), server);
        }
        auto under_way = [&] {
            std::size_t sum = 0;
            for (std::size_t i = 0; i < group.size(); ++i)
                sum += workers.on(i, [&, i] { return group[i].handshake_count(); });
            return sum;
        };
        while (under_way() < kCap) co_await sleep_for(10ms);
        EXPECT_EQ(under_way(), kCap);

        QuicConnectOptions o;
        o.time_limit = 1500ms;
        auto refused = co_await quic_connect(ex, server, "127.0.0.1", ccfg, o);
        EXPECT_FALSE(refused.has_value());
        if (!refused) {
            EXPECT_EQ(refused.error().kind, ErrorKind::TimedOut) << refused.error().text;
        }
    }(ccfg, server, workers, *group));
    for (std::size_t i = 0; i < kThreads; ++i)
        workers.on(i, [&, i] {
            (*group)[i].close();
            return 0;
        });
}

}  // namespace
}  // namespace qm::test
