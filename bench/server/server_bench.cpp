// Loopback figures of quillmarch-server (the release program in a child process): many
// host/viewer pairs at once, each streaming both ways, with the server's resident memory; and
// the same pairs with viewers that stop reading, where the memory must stay bounded by the
// windows instead of growing with what the hosts write.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "server/relay_client_kit.h"
#include "support/test_certs.h"

namespace qm::server_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;  // client threads, each with its own io_context
constexpr std::size_t kFrame = 16 * 1024;

struct Bench {
    asio::ip::udp::endpoint server;
    std::shared_ptr<const QuicClientConfig> client;
    Key32 key = test_key(5);
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> release{false};
    std::mutex mutex;
    std::string first_error;
    void failed(const std::string& what) {
        std::lock_guard lock(mutex);
        if (failures++ == 0) first_error = what;
    }
};

std::string number_of(int i) {
    return std::to_string(1000 + i);
}

asio::awaitable<void> drain(Bench& b, QuicStream from, std::size_t frames, std::size_t base) {
    for (std::size_t f = 0; f < frames; ++f) {
        auto got = co_await read_stream_frame(from);
        if (!got || *got != numbered_frame(base + f, kFrame)) {
            b.failed(got ? "a frame differs" : got.error().text);
            break;
        }
        b.bytes += got->size();
    }
    ++b.finished;
}

asio::awaitable<void> pour(Bench& b, QuicStream to, std::size_t frames, std::size_t base) {
    for (std::size_t f = 0; f < frames; ++f)
        if (!co_await write_stream_frame(to, numbered_frame(base + f, kFrame))) break;
    ++b.finished;
}

// One pair: register, pair, then wait for the go signal and stream both ways (or, stalled,
// only the host writes and the viewer reads once told to).
asio::awaitable<void> run_pair(Bench& b, int i, std::size_t frames, const std::atomic<bool>* go,
                               const std::atomic<bool>* read_now) {
    auto host = co_await registered_host(b.server, b.client, host_request(number_of(i), b.key));
    if (!host) {
        b.failed(host.error().text);
        ++b.ready;
        co_return;
    }
    auto viewer =
        co_await paired_viewer(b.server, b.client, viewer_request(number_of(i), b.key), *host);
    ++b.ready;
    if (!viewer) {
        b.failed(viewer.error().text);
        co_return;
    }
    while (!go->load()) co_await pause_for(std::chrono::milliseconds(5));
    auto ex = co_await asio::this_coro::executor;
    const std::size_t base = static_cast<std::size_t>(i) * 100'000;
    asio::co_spawn(ex, pour(b, host->stream, frames, base), asio::detached);
    if (read_now) {
        while (!read_now->load()) co_await pause_for(std::chrono::milliseconds(5));
    } else {
        asio::co_spawn(ex, pour(b, viewer->stream, frames, base + 50'000), asio::detached);
        asio::co_spawn(ex, drain(b, host->stream, frames, base + 50'000), asio::detached);
    }
    co_await drain(b, viewer->stream, frames, base);
    // Hold the connections until every pair is done, so that no pair ends under the others.
    while (!b.release.load()) co_await pause_for(std::chrono::milliseconds(20));
}

struct Figures {
    double setup_s = 0;
    double relay_s = 0;
    std::uint64_t bytes = 0;
    unsigned long idle_kib = 0;
    unsigned long peak_kib = 0;
    unsigned long stalled_kib = 0;
    int failures = 0;
    std::string first_error;
};

// Runs pairs pairs through a fresh server; stalled: viewers read only after the hosts are held
// back, and the server's memory is sampled meanwhile.
Figures measure(int pairs, std::size_t frames, bool stalled) {
    Figures out;
    auto pki = test::TestPki::create();
    if (!pki) return out;
    ServerProcess server(
        QM_SERVER_PROGRAM,
        {"--certificate", pki->server().certificate.string(), "--key",
         pki->server().private_key.string(), "--listen", "127.0.0.1", "--quic", "127.0.0.1:0",
         "--tunnel", "off", "--ping", "off", "--max-connections-per-source", "100000", "--quiet"});
    auto bound = server.bound(std::chrono::seconds(10));
    if (bound.empty()) {
        out.failures = 1;
        return out;
    }
    out.idle_kib = server.resident_kib();
    Bench b;
    b.server = udp_endpoint_of(bound["quic"]);
    auto cfg = client_config_from_pem(pki->ca_pem());
    if (!cfg) return out;
    b.client = *cfg;

    std::atomic<bool> go{false};
    std::atomic<bool> read_now{false};
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (int t = 0; t < kThreads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < pairs; ++i)
        asio::co_spawn(*ios[i % kThreads],
                       run_pair(b, i, frames, &go, stalled ? &read_now : nullptr), asio::detached);
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    while (b.ready.load() < pairs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t1 = Clock::now();
    go = true;
    if (stalled) {
        // Let the hosts fill every window until the server's memory stops growing (no rise of
        // 1 % for 5 s, at most 120 s), then let the viewers read.
        auto last_rise = Clock::now();
        const auto give_up = last_rise + std::chrono::seconds(120);
        while (Clock::now() - last_rise < std::chrono::seconds(5) && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const unsigned long now_kib = server.resident_kib();
            if (now_kib > out.stalled_kib + out.stalled_kib / 100) last_rise = Clock::now();
            out.stalled_kib = std::max(out.stalled_kib, now_kib);
        }
        read_now = true;
    }
    const int expected = (stalled ? 2 : 4) * pairs;
    while (b.finished.load() < expected && !b.failures.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t2 = Clock::now();
    out.peak_kib = server.peak_kib();
    b.release = true;
    for (auto& t : threads) t.join();
    out.setup_s = std::chrono::duration<double>(t1 - t0).count();
    out.relay_s = std::chrono::duration<double>(t2 - t1).count();
    out.bytes = b.bytes.load();
    out.failures = b.failures.load();
    out.first_error = b.first_error;
    server.terminate(std::chrono::seconds(10));
    return out;
}

void report(benchmark::State& state, const Figures& f) {
    state.counters["setup_s"] = f.setup_s;
    state.counters["MB_per_s"] = f.relay_s > 0 ? f.bytes / f.relay_s / 1e6 : 0;
    state.counters["idle_MiB"] = f.idle_kib / 1024.0;
    state.counters["peak_MiB"] = f.peak_kib / 1024.0;
    if (f.stalled_kib) state.counters["stalled_MiB"] = f.stalled_kib / 1024.0;
    if (f.failures)
        state.SkipWithError(("frames lost or pairs not made: " + f.first_error).c_str());
}

void BM_Pairs(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // 1 MiB each way per pair.
        Figures f = measure(pairs, 64, false);
        state.SetIterationTime(f.relay_s);
        report(state, f);
    }
}

void BM_StalledViewers(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Each host tries to write 8 MiB while its viewer does not read.
        Figures f = measure(pairs, 512, true);
        state.SetIterationTime(f.relay_s);
        report(state, f);
    }
}

BENCHMARK(BM_Pairs)->Arg(200)->Arg(400)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_StalledViewers)
    ->Arg(20)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::server_test

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
