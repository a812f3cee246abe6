// Loopback figures of quillmarch-server (the release program in a child process): many
// host/viewer pairs at once, each streaming both ways, with the server's resident memory; the
// same pairs with viewers that stop reading, where the memory must stay bounded by the windows
// instead of growing with what the hosts write; a mix that looks like users, a few pairs
// sending video-like frames and most sending typing-like ones, with the delay each frame gains
// through the relay; and floods from one source (first flights, idle tunnels, half-open TCP,
// registration probes), with the server's memory and the time a fresh client from another
// address needs to get in meanwhile.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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
#include <asio/steady_timer.hpp>

#include "server/relay_client_kit.h"
#include "support/test_certs.h"

namespace qm::server_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;  // client threads, each with its own io_context
constexpr int kMixThreads = 8;     // client threads of the mix
constexpr int kServerThreads = 8;  // server threads of the mix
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

// Every client here comes from one address: the per-source limits are lifted.
std::vector<std::string> server_args(const test::TestPki& pki, int threads) {
    return {"--certificate", pki.server().certificate.string(), "--key",
            pki.server().private_key.string(), "--listen", "127.0.0.1", "--quic", "127.0.0.1:0",
            "--tunnel", "off", "--ping", "off", "--threads", std::to_string(threads),
            "--max-connections", "30000",
            "--max-connections-per-source", "100000", "--max-handshakes-per-source", "100000",
            "--new-numbers-per-source", "0", "--numbers-per-source", "0", "--quiet"};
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
Figures measure(int pairs, std::size_t frames, bool stalled, int server_threads) {
    Figures out;
    auto pki = test::TestPki::create();
    if (!pki) return out;
    ServerProcess server(QM_SERVER_PROGRAM, server_args(*pki, server_threads));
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
    const int threads = static_cast<int>(state.range(1));
    for (auto _ : state) {
        // 1 MiB each way per pair.
        Figures f = measure(pairs, 64, false, threads);
        state.SetIterationTime(f.relay_s);
        report(state, f);
    }
}

void BM_StalledViewers(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Each host tries to write 8 MiB while its viewer does not read.
        Figures f = measure(pairs, 512, true, 1);
        state.SetIterationTime(f.relay_s);
        report(state, f);
    }
}


// ---- the user-like mix -------------------------------------------------------------------

constexpr std::size_t kVideoFrame = 1'300'000 / 60;  // 1.3 MB/s at 60 frames a second
constexpr auto kVideoPeriod = std::chrono::microseconds(1'000'000 / 60);
constexpr std::size_t kTypingFrame = 50'000 / 20;  // 50 KB/s at 20 updates a second
constexpr auto kTypingPeriod = std::chrono::milliseconds(50);
constexpr auto kMixRun = std::chrono::seconds(5);

struct Mix {
    Bench base;
    std::atomic<std::uint64_t> offered{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<bool> sending_done{false};
    Clock::time_point end;
    std::mutex delays_mutex;
    std::vector<std::uint32_t> delays_us;
};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Frames carry their send time; the viewer notes how late each arrives.
asio::awaitable<void> mix_receive(Mix& m, QuicStream from) {
    std::vector<std::uint32_t> delays;
    for (;;) {
        auto got = co_await read_stream_frame(from);
        if (!got || got->size() < 8) break;
        std::int64_t stamp = 0;
        std::memcpy(&stamp, got->data(), 8);
        delays.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(0, now_ns() - stamp) / 1000));
        m.delivered += got->size();
    }
    std::lock_guard lock(m.delays_mutex);
    m.delays_us.insert(m.delays_us.end(), delays.begin(), delays.end());
}

asio::awaitable<void> mix_send(Mix& m, QuicStream to, bool video) {
    const std::size_t size = video ? kVideoFrame : kTypingFrame;
    const Clock::duration period = video ? Clock::duration(kVideoPeriod) : Clock::duration(kTypingPeriod);
    Bytes frame(size, 0x5a);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Pairs start at different points of their period, as users do.
    Clock::time_point next =
        Clock::now() + period * static_cast<int>(randombytes_uniform(1000)) / 1000;
    while (next < m.end) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        const std::int64_t stamp = now_ns();
        std::memcpy(frame.data(), &stamp, 8);
        if (!co_await write_stream_frame(to, frame)) break;
        m.sent += size;
        // A frame that could not go in its period is not sent late: it is offered and lost.
        const auto now = Clock::now();
        do {
            m.offered += size;
            next += period;
        } while (next <= now && next < m.end);
    }
    (void)to.finish();
}

asio::awaitable<void> mix_pair(Mix& m, int i, bool video, const std::atomic<bool>* go) {
    Bench& b = m.base;
    // Numbers have four digits and three slots each: past 9,000 pairs the next slot is used,
    // with a key of its own so that each viewer finds its own host.
    const auto slot = static_cast<std::uint8_t>(i / 9000);
    const std::string number = number_of(i % 9000);
    const Key32 key = test_key(static_cast<std::uint8_t>(5 + slot));
    auto host = co_await registered_host(b.server, b.client, host_request(number, key, slot));
    if (!host) {
        b.failed(host.error().text);
        ++b.ready;
        co_return;
    }
    auto viewer = co_await paired_viewer(b.server, b.client, viewer_request(number, key), *host);
    ++b.ready;
    if (!viewer) {
        b.failed(viewer.error().text);
        co_return;
    }
    while (!go->load()) co_await pause_for(std::chrono::milliseconds(5));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, mix_send(m, host->stream, video), asio::detached);
    co_await mix_receive(m, viewer->stream);
    ++b.finished;
    while (!b.release.load()) co_await pause_for(std::chrono::milliseconds(20));
}

// utime + stime of a process, seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int k = 3; k <= 15 && rest >> field; ++k)
        if (k == 14 || k == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_UserMix(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto pki = test::TestPki::create();
        if (!pki) return;
        ServerProcess server(QM_SERVER_PROGRAM, server_args(*pki, kServerThreads));
        auto bound = server.bound(std::chrono::seconds(10));
        if (bound.empty()) {
            state.SkipWithError("the server did not start");
            return;
        }
        const unsigned long idle_kib = server.resident_kib();
        Mix m;
        m.base.server = udp_endpoint_of(bound["quic"]);
        auto cfg = client_config_from_pem(pki->ca_pem());
        if (!cfg) return;
        m.base.client = *cfg;
        std::atomic<bool> go{false};
        std::vector<std::unique_ptr<asio::io_context>> ios;
        for (int t = 0; t < kMixThreads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
        for (int i = 0; i < pairs; ++i)
            asio::co_spawn(*ios[i % kMixThreads], mix_pair(m, i, i % 10 == 0, &go),
                           asio::detached);
        std::vector<std::thread> threads;
        const auto t0 = Clock::now();
        for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
        // Setting up stops where the machine cannot make more pairs: a pair that fails ends it.
        while (m.base.ready.load() < pairs && !m.base.failures.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (m.base.ready.load() < pairs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double setup_s = std::chrono::duration<double>(Clock::now() - t0).count();
        const unsigned long quiet_kib = server.resident_kib();
        const double cpu0 = cpu_seconds(server.pid());
        m.end = Clock::now() + kMixRun;
        go = true;
        const int made = pairs - m.base.failures.load();
        while (m.base.finished.load() < made && Clock::now() < m.end + std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double cpu1 = cpu_seconds(server.pid());
        const unsigned long peak_kib = server.peak_kib();
        m.base.release = true;
        for (auto& io : ios) io->stop();
        for (auto& t : threads) t.join();
        server.terminate(std::chrono::seconds(10));

        std::sort(m.delays_us.begin(), m.delays_us.end());
        auto pct = [&](double q) {
            if (m.delays_us.empty()) return 0.0;
            return m.delays_us[static_cast<std::size_t>(q * (m.delays_us.size() - 1))] / 1000.0;
        };
        state.SetIterationTime(std::chrono::duration<double>(kMixRun).count());
        state.counters["pairs_made"] = made;
        state.counters["setup_s"] = setup_s;
        state.counters["offered_MB_s"] = m.offered.load() / 1e6 / 5.0;
        state.counters["delivered_pct"] =
            m.offered.load() ? 100.0 * m.delivered.load() / m.offered.load() : 0;
        state.counters["delay_p50_ms"] = pct(0.50);
        state.counters["delay_p99_ms"] = pct(0.99);
        state.counters["KiB_per_pair"] =
            made > 0 ? static_cast<double>(quiet_kib - idle_kib) / made : 0;
        state.counters["peak_MiB"] = peak_kib / 1024.0;
        state.counters["cpu_s_per_GB"] =
            m.delivered.load() ? (cpu1 - cpu0) / (m.delivered.load() / 1e9) : 0;
        if (m.base.failures.load())
            state.SetLabel("stopped by: " + m.base.first_error);
    }
}

// pairs, server threads
BENCHMARK(BM_Pairs)
    ->Args({200, 1})
    ->Args({200, 8})
    ->Args({400, 1})
    ->Args({400, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// ---- floods ------------------------------------------------------------------------------

enum class Flood {
    FirstFlightsOneAddress,
    FirstFlightsManyAddresses,
    IdleTunnels,
    HalfOpenTcp,
    RegistrationProbes
};

// One flood source slot: connects (TCP, then TLS when tls) from 127.0.0.2, holds the connection
// until the server ends it, and starts again, until stop.
asio::awaitable<void> tunnel_slot(asio::ip::tcp::endpoint tunnel,
                                  std::shared_ptr<const TlsClientTrust> trust, bool tls,
                                  const std::atomic<bool>& stop) {
    while (!stop.load()) {
        auto tcp = co_await tcp_from(tunnel, "127.0.0.2");
        if (!tcp) {
            co_await pause_for(std::chrono::milliseconds(50));
            continue;
        }
        std::array<std::uint8_t, 256> buf{};
        if (tls) {
            auto stream = co_await tls_connect(std::move(*tcp), kLoopback, trust);
            if (!stream) continue;
            while (!stop.load()) {
                auto r = co_await stream->read_some(buf);
                if (!r || *r == 0) break;
            }
        } else {
            std::error_code ec;
            while (!stop.load() && !ec)
                co_await tcp->async_read_some(asio::buffer(buf),
                                              asio::redirect_error(asio::use_awaitable, ec));
        }
    }
}

struct FloodFigures {
    unsigned long idle_kib = 0;
    unsigned long peak_kib = 0;
    std::vector<double> connect_ms;  // a fresh client's connect and answer, during the flood
    std::uint64_t answered = 0;      // registration probes answered other than "RateLimited"
    std::string error;
};

// A fresh client from 127.0.0.3: connects (through the tunnel for tunnel floods) and registers a
// host; the time until its answer.
asio::awaitable<double> fresh_client(asio::ip::udp::endpoint quic, asio::ip::tcp::endpoint tunnel,
                                     std::string ca_pem,
                                     std::shared_ptr<const QuicClientConfig> cfg, bool tunnelled,
                                     int round, std::string& error) {
    const auto t0 = Clock::now();
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Result<Peer> peer = fail(ErrorKind::Other, "not connected");
    if (tunnelled)
        peer = co_await tunnelled_peer(tunnel, ca_pem, cfg, "127.0.0.3");
    else
        peer = co_await open_peer(quic, cfg, "127.0.0.3");
    if (!peer) {
        error = peer.error().text;
        co_return -1;
    }
    auto answer = co_await ask(*peer, host_request(std::to_string(9000 + round), test_key(7)));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (status_text(answer) != "ready WaitingForPeer") {
        error = status_text(answer);
        co_return -1;
    }
    peer->conn.close(0, "session ended");
    co_return ms;
}

FloodFigures measure_flood(Flood kind) {
    FloodFigures out;
    auto pki = test::TestPki::create();
    if (!pki) return out;
    auto cfg = client_config_from_pem(pki->ca_pem());
    auto trust = trust_from_pem(pki->ca_pem());
    if (!cfg || !trust) return out;
    std::vector<Bytes> flights;
    if (kind == Flood::FirstFlightsOneAddress || kind == Flood::FirstFlightsManyAddresses) {
        flights = first_flights(*cfg, 9000);
        if (flights.size() < 9000) {
            out.error = "could not make the first flights";
            return out;
        }
    }
    ServerProcess server(QM_SERVER_PROGRAM,
                         {"--certificate", pki->server().certificate.string(), "--key",
                          pki->server().private_key.string(), "--listen", "127.0.0.1", "--quic",
                          "127.0.0.1:0", "--tunnel", "127.0.0.1:0", "--ping", "off", "--quiet"});
    auto bound = server.bound(std::chrono::seconds(10));
    if (bound.empty()) {
        out.error = "the server did not start";
        return out;
    }
    out.idle_kib = server.resident_kib();
    const auto quic = udp_endpoint_of(bound["quic"]);
    const auto t = udp_endpoint_of(bound["tunnel"]);
    const asio::ip::tcp::endpoint tunnel(t.address(), t.port());

    std::atomic<bool> stop{false};
    std::atomic<bool> flooding{false};
    std::atomic<std::uint64_t> answered{0};
    std::thread flood([&] {
        asio::io_context io{1};
        switch (kind) {
            case Flood::FirstFlightsOneAddress:
            case Flood::FirstFlightsManyAddresses: {
                std::vector<std::string> from = {"127.0.0.2"};
                if (kind == Flood::FirstFlightsManyAddresses) {
                    from.clear();
                    for (int i = 1; i <= 250; ++i) from.push_back("127.0.2." + std::to_string(i));
                }
                // About 50,000 first flights a second (some 60 MB/s), the 9000 over and over.
                std::vector<asio::ip::udp::socket> sockets;
                for (const auto& ip : from)
                    sockets.emplace_back(io,
                                         asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
                for (std::size_t i = 0; !stop.load();) {
                    for (int k = 0; k < 500; ++k, ++i) {
                        std::error_code ec;
                        sockets[i % sockets.size()].send_to(
                            asio::buffer(flights[i % flights.size()]), quic, 0, ec);
                    }
                    if (i >= flights.size()) flooding = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return;
            }
            case Flood::IdleTunnels:
            case Flood::HalfOpenTcp:
                for (int i = 0; i < 1100; ++i)
                    asio::co_spawn(io,
                                   tunnel_slot(tunnel, *trust, kind == Flood::IdleTunnels, stop),
                                   asio::detached);
                break;
            case Flood::RegistrationProbes:
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        for (int i = 0; i < 200 && !stop.load(); ++i) {
                            auto peer = co_await open_peer(quic, *cfg, "127.0.0.2");
                            if (!peer) continue;
                            auto a = co_await ask(
                                *peer, host_request(std::to_string(2000 + i), test_key(8), 0, 9));
                            if (refusal_of(a) != RejectCode::RateLimited) ++answered;
                            if (i == 20) flooding = true;
                        }
                        flooding = true;
                    }(),
                    asio::detached);
                break;
        }
        while (!stop.load()) io.run_for(std::chrono::milliseconds(100));
        // The server is gone by now: every slot's connection ends and its loop sees the stop.
        io.run_for(std::chrono::seconds(20));
    });
    // Let the flood take hold: one whole round of first flights, or a few seconds of the rest.
    while (!flooding.load() && kind != Flood::IdleTunnels && kind != Flood::HalfOpenTcp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    {
        asio::io_context io{1};
        const bool tunnelled = kind == Flood::IdleTunnels || kind == Flood::HalfOpenTcp;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int round = 0; round < 5; ++round) {
                    const double ms = co_await fresh_client(quic, tunnel, pki->ca_pem(), *cfg,
                                                            tunnelled, round, out.error);
                    if (ms < 0) co_return;
                    out.connect_ms.push_back(ms);
                    co_await pause_for(std::chrono::milliseconds(1000));
                }
            }(),
            asio::detached);
        io.run_for(std::chrono::seconds(120));
    }
    out.peak_kib = server.peak_kib();
    stop = true;
    server.terminate(std::chrono::seconds(10));
    flood.join();
    out.answered = answered.load();
    return out;
}

void BM_Flood(benchmark::State& state) {
    const auto kind = static_cast<Flood>(state.range(0));
    for (auto _ : state) {
        FloodFigures f = measure_flood(kind);
        if (f.connect_ms.empty()) {
            state.SkipWithError(("no fresh client got in: " + f.error).c_str());
            continue;
        }
        std::sort(f.connect_ms.begin(), f.connect_ms.end());
        state.SetIterationTime(f.connect_ms.back() / 1000);
        state.counters["connect_median_ms"] = f.connect_ms[f.connect_ms.size() / 2];
        state.counters["connect_max_ms"] = f.connect_ms.back();
        state.counters["idle_MiB"] = f.idle_kib / 1024.0;
        state.counters["peak_MiB"] = f.peak_kib / 1024.0;
        if (kind == Flood::RegistrationProbes) state.counters["probes_answered"] = f.answered;
        if (!f.error.empty()) state.SkipWithError(f.error.c_str());
    }
}

BENCHMARK(BM_Flood)->ArgName("kind")->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

BENCHMARK(BM_StalledViewers)
    ->Arg(20)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserMix)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::server_test

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    // Every client connection has its own socket, and the tunnel floods hold over a thousand
    // here and in the server (which inherits the limit): take all the system allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
