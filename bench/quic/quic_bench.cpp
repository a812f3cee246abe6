// Loopback figures of the QUIC layer, in one run: one stream's throughput, datagram throughput,
// the control stream's latency under a saturating bulk transfer, and TLS-over-TCP throughput of
// the same machine as the reference. Server and client each run on their own thread and
// io_context, as connections do in the program.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/connection.h"
#include "quic/server.h"
#include "quic/stream_frame.h"
#include "quic/tls_stream.h"
#include "support/test_certs.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamBytes = 256u << 20;
constexpr std::size_t kLatencyBulkBytes = 128u << 20;
constexpr auto kDatagramRun = 2s;

struct Figures {
    double stream_mbps = 0;
    double datagram_sent_mbps = 0;
    double datagram_received_mbps = 0;
    double datagram_loss = 0;
    double control_p50_ms = 0, control_p90_ms = 0, control_p99_ms = 0, control_max_ms = 0;
    double control_bulk_mbps = 0;
    double tls_mbps = 0;
} figures;

double mb(double bytes) {
    return bytes / 1e6;
}
double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One io_context on its own thread, kept alive until stopped.
struct Side {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Side() {
        work.reset();
        asio::post(io, [this] { io.stop(); });
        thread.join();
    }
};

template <class F>
auto run_on(asio::io_context& io, F make) {
    using T = typename decltype(make())::value_type;
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        done.set_value(std::move(v));
    });
    return fut.get();
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct Fixture {
    test::TestPki pki = std::move(*test::TestPki::create());
    std::shared_ptr<const QuicServerConfig> scfg;
    std::shared_ptr<const QuicClientConfig> ccfg;
    Side server_side;
    Side client_side;
    QuicServer server;
    QuicConnection client;
    QuicConnection served;

    Fixture() {
        auto cfg = std::make_shared<QuicServerConfig>();
        cfg->identity =
            *server_identity_from_files(pki.server().certificate, pki.server().private_key);
        scfg = cfg;
        ccfg = *client_config_from_pem(pki.ca_pem());
        server = run_on(server_side.io, [&]() -> asio::awaitable<std::optional<QuicServer>> {
                     auto s = QuicServer::bind(co_await asio::this_coro::executor,
                                               {asio::ip::make_address("127.0.0.1"), 0}, scfg);
                     co_return s ? std::optional<QuicServer>(*s) : std::nullopt;
                 }).value();
        auto endpoint = server.local_endpoint();
        std::promise<QuicConnection> accepted;
        asio::co_spawn(
            server_side.io,
            [&]() -> asio::awaitable<void> {
                auto c = co_await server.accept();
                accepted.set_value(c ? *c : QuicConnection{});
            },
            asio::detached);
        client = run_on(client_side.io, [&]() -> asio::awaitable<std::optional<QuicConnection>> {
                     auto c = co_await quic_connect(co_await asio::this_coro::executor, endpoint,
                                                    "127.0.0.1", ccfg);
                     if (!c) std::fprintf(stderr, "connect: %s\n", c.error().text.c_str());
                     co_return c ? std::optional<QuicConnection>(*c) : std::nullopt;
                 }).value();
        served = accepted.get_future().get();
    }

    ~Fixture() {
        std::promise<void> a, b;
        asio::post(client_side.io, [&] {
            client.close(0, "done");
            client = QuicConnection{};
            a.set_value();
        });
        a.get_future().get();
        asio::post(server_side.io, [&] {
            served = QuicConnection{};
            server.close();
            server = QuicServer{};
            b.set_value();
        });
        b.get_future().get();
    }
};

// Server side: accepts streams, reads each to its end and reports bytes and the end time.
struct Sink {
    std::atomic<std::size_t> bytes{0};
    std::promise<Clock::time_point> finished;
};

asio::awaitable<void> drain_one(QuicConnection conn, Sink* sink) {
    auto s = co_await conn.accept_bidi_stream();
    if (!s) co_return;
    Bytes buf(512 * 1024);
    for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n || *n == 0) break;
        sink->bytes += *n;
    }
    sink->finished.set_value(Clock::now());
}

asio::awaitable<void> write_bulk(QuicStream s, std::size_t total) {
    Bytes chunk(256 * 1024, 0xab);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        if (!(co_await s.write_all(chunk))) co_return;
    }
    (void)s.finish();
}

void BM_QuicStream(benchmark::State& state) {
    for (auto _ : state) {
        Fixture f;
        Sink sink;
        asio::co_spawn(f.server_side.io, drain_one(f.served, &sink), asio::detached);
        const auto t0 = Clock::now();
        run_on(f.client_side.io, [&]() -> asio::awaitable<std::optional<int>> {
            auto s = co_await f.client.open_bidi_stream(kFileStreamPriority);
            if (s) co_await write_bulk(*s, kStreamBytes);
            co_return 0;
        });
        const auto t1 = sink.finished.get_future().get();
        const double secs = seconds(t1 - t0);
        state.SetIterationTime(secs);
        figures.stream_mbps = mb(static_cast<double>(sink.bytes)) / secs;
        state.counters["MB/s"] = figures.stream_mbps;
        state.counters["bytes"] = static_cast<double>(sink.bytes);
    }
}

void BM_QuicDatagrams(benchmark::State& state) {
    for (auto _ : state) {
        Fixture f;
        std::atomic<std::size_t> received{0};
        std::atomic<bool> stop{false};
        asio::co_spawn(
            f.server_side.io,
            [](QuicConnection c, std::atomic<std::size_t>* got,
               std::atomic<bool>* stop) -> asio::awaitable<void> {
                while (!*stop) {
                    auto d = co_await c.recv_datagram();
                    if (!d) co_return;
                    *got += d->size();
                }
            }(f.served, &received, &stop),
            asio::detached);
        std::size_t sent = 0;
        const auto t0 = Clock::now();
        run_on(f.client_side.io, [&]() -> asio::awaitable<std::optional<int>> {
            const std::size_t size =
                std::min<std::size_t>(1200, f.client.max_datagram_size().value_or(1100));
            Bytes d(size, 0x5c);
            auto ex = co_await asio::this_coro::executor;
            while (Clock::now() - t0 < kDatagramRun) {
                if (f.client.send_datagram(d)) {
                    sent += d.size();
                } else {
                    co_await asio::post(ex, asio::use_awaitable);  // let the buffer drain
                }
            }
            co_return 0;
        });
        const double secs = seconds(Clock::now() - t0);
        std::this_thread::sleep_for(200ms);
        stop = true;
        state.SetIterationTime(secs);
        figures.datagram_sent_mbps = mb(static_cast<double>(sent)) / secs;
        figures.datagram_received_mbps = mb(static_cast<double>(received)) / secs;
        figures.datagram_loss =
            sent ? 1.0 - static_cast<double>(received) / static_cast<double>(sent) : 0;
        state.counters["sent_MB/s"] = figures.datagram_sent_mbps;
        state.counters["received_MB/s"] = figures.datagram_received_mbps;
        state.counters["loss_%"] = figures.datagram_loss * 100;
    }
}

void BM_ControlLatencyUnderBulk(benchmark::State& state) {
    for (auto _ : state) {
        Fixture f;
        Sink sink;
        std::vector<double> latencies_ms;
        std::promise<void> control_done;
        // The server tells the two streams apart by their first byte.
        asio::co_spawn(
            f.server_side.io,
            [](QuicConnection c, Sink* sink, std::vector<double>* lat,
               std::promise<void>* done) -> asio::awaitable<void> {
                for (int i = 0; i < 2; ++i) {
                    auto s = co_await c.accept_bidi_stream();
                    if (!s) co_return;
                    std::array<std::uint8_t, 1> tag{};
                    if (!(co_await s->read_exact(tag))) co_return;
                    if (tag[0] == 'B') {
                        asio::co_spawn(
                            co_await asio::this_coro::executor,
                            [](QuicStream s, Sink* sink) -> asio::awaitable<void> {
                                Bytes buf(512 * 1024);
                                for (;;) {
                                    auto n = co_await s.read_some(buf);
                                    if (!n || *n == 0) break;
                                    sink->bytes += *n;
                                }
                                sink->finished.set_value(Clock::now());
                            }(*s, sink),
                            asio::detached);
                    } else {
                        asio::co_spawn(
                            co_await asio::this_coro::executor,
                            [](QuicStream s, std::vector<double>* lat,
                               std::promise<void>* done) -> asio::awaitable<void> {
                                for (;;) {
                                    auto m = co_await read_stream_frame(s);
                                    if (!m || m->size() != 16) break;
                                    const auto sent = Clock::time_point(Clock::duration(
                                        static_cast<Clock::rep>(load_u64_be(m->data()))));
                                    lat->push_back(std::chrono::duration<double, std::milli>(
                                                       Clock::now() - sent)
                                                       .count());
                                }
                                done->set_value();
                            }(*s, lat, done),
                            asio::detached);
                    }
                }
            }(f.served, &sink, &latencies_ms, &control_done),
            asio::detached);

        const auto t0 = Clock::now();
        run_on(f.client_side.io, [&]() -> asio::awaitable<std::optional<int>> {
            auto ex = co_await asio::this_coro::executor;
            auto bulk = co_await f.client.open_bidi_stream(kFileStreamPriority);
            auto control = co_await f.client.open_bidi_stream(kControlStreamPriority);
            if (!bulk || !control) co_return 0;
            (void)co_await bulk->write_all(as_bytes("B"));
            (void)co_await control->write_all(as_bytes("C"));
            bool bulk_done = false;
            asio::co_spawn(
                ex,
                [](QuicStream s, bool* done) -> asio::awaitable<void> {
                    co_await write_bulk(s, kLatencyBulkBytes);
                    *done = true;
                }(*bulk, &bulk_done),
                asio::detached);
            co_await sleep_for(100ms);  // the window is full from here on
            while (!bulk_done) {
                Bytes msg(16, 0);
                store_u64_be(msg.data(),
                             static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
                if (!(co_await write_stream_frame(*control, msg))) break;
                co_await sleep_for(5ms);
            }
            (void)control->finish();
            co_return 0;
        });
        const auto t1 = sink.finished.get_future().get();
        control_done.get_future().get();
        std::sort(latencies_ms.begin(), latencies_ms.end());
        auto pct = [&](double p) {
            if (latencies_ms.empty()) return 0.0;
            return latencies_ms[std::min(
                latencies_ms.size() - 1,
                static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size())))];
        };
        figures.control_p50_ms = pct(0.5);
        figures.control_p90_ms = pct(0.9);
        figures.control_p99_ms = pct(0.99);
        figures.control_max_ms = latencies_ms.empty() ? 0 : latencies_ms.back();
        figures.control_bulk_mbps = mb(static_cast<double>(sink.bytes)) / seconds(t1 - t0);
        state.SetIterationTime(seconds(t1 - t0));
        state.counters["p50_ms"] = figures.control_p50_ms;
        state.counters["p90_ms"] = figures.control_p90_ms;
        state.counters["max_ms"] = figures.control_max_ms;
        state.counters["messages"] = static_cast<double>(latencies_ms.size());
        state.counters["bulk_MB/s"] = figures.control_bulk_mbps;
    }
}

void BM_TlsOverTcp(benchmark::State& state) {
    for (auto _ : state) {
        auto pki = std::move(*test::TestPki::create());
        auto identity =
            *server_identity_from_files(pki.server().certificate, pki.server().private_key);
        auto trust = *trust_from_pem(pki.ca_pem());
        Side server_side, client_side;
        asio::ip::tcp::acceptor acceptor(server_side.io, {asio::ip::make_address("127.0.0.1"), 0});
        std::atomic<std::size_t> got{0};
        std::promise<Clock::time_point> finished;
        asio::co_spawn(
            server_side.io,
            [&]() -> asio::awaitable<void> {
                auto sock = co_await acceptor.async_accept(asio::use_awaitable);
                auto tls = co_await tls_accept(std::move(sock), identity);
                if (!tls) co_return;
                Bytes buf(512 * 1024);
                while (got < kStreamBytes) {
                    auto n = co_await tls->read_some(buf);
                    if (!n || *n == 0) break;
                    got += *n;
                }
                finished.set_value(Clock::now());
            },
            asio::detached);
        auto endpoint = acceptor.local_endpoint();
        Clock::time_point t0;
        std::optional<TlsStream> keep;
        run_on(client_side.io, [&]() -> asio::awaitable<std::optional<int>> {
            asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
            co_await sock.async_connect(endpoint, asio::use_awaitable);
            auto tls = co_await tls_connect(std::move(sock), "127.0.0.1", trust);
            if (!tls) co_return 0;
            t0 = Clock::now();
            Bytes chunk(256 * 1024, 0xcd);
            for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size())
                if (!(co_await tls->write_all(chunk))) break;
            keep = *tls;
            co_return 0;
        });
        const auto t1 = finished.get_future().get();
        const double secs = seconds(t1 - t0);
        state.SetIterationTime(secs);
        figures.tls_mbps = mb(static_cast<double>(got)) / secs;
        state.counters["MB/s"] = figures.tls_mbps;
        asio::post(client_side.io, [&] { keep.reset(); });
    }
}

BENCHMARK(BM_QuicStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicDatagrams)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlLatencyUnderBulk)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsOverTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& f = qm::figures;
    std::printf("\nQUIC loopback figures\n");
    std::printf("  one stream            %8.1f MB/s\n", f.stream_mbps);
    std::printf("  datagrams             %8.1f MB/s sent, %.1f MB/s received (%.2f %% lost)\n",
                f.datagram_sent_mbps, f.datagram_received_mbps, f.datagram_loss * 100);
    std::printf(
        "  control under bulk    p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms (bulk %.1f "
        "MB/s)\n",
        f.control_p50_ms, f.control_p90_ms, f.control_p99_ms, f.control_max_ms,
        f.control_bulk_mbps);
    std::printf("  TLS over TCP          %8.1f MB/s\n", f.tls_mbps);
    if (f.tls_mbps > 0) std::printf("  QUIC stream / TLS     %8.2f\n", f.stream_mbps / f.tls_mbps);
    return 0;
}
