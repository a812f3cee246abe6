// One large file from a viewer's session loop to a host's, through quillmarch-server on
// 127.0.0.1, against the two limits under it: the QUIC engine's raw stream throughput through
// the same relay (scripted ends, the file-stream bridge, frames the size of sealed chunks) and
// the speed of SHA-256 on this machine. Each side runs on its own thread and runtime, as
// connections do in the program.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "connection/session_loop.h"
#include "file_transfer/sha256.h"
#include "file_transport/file_send_pacer.h"
#include "file_transport/file_stream.h"
#include "quic/config.h"
#include "quic/stream_frame.h"
#include "runtime/runtime.h"
#include "server/relay_client_kit.h"
#include "support/test_certs.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using namespace qm::server_test;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr std::uint64_t kPacedBytes = 8ull << 20;
// A sealed chunk of 8192 data bytes: tag and offset (16), sequence (8), envelope (1 + 24 + 16).
constexpr std::size_t kSealedChunkFrame = 8192 + 16 + 8 + 41;
const std::string kNumber = "4321";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// quillmarch-server with a fresh PKI, and the client configuration that trusts it.
struct Relay {
    std::optional<test::TestPki> pki;
    std::unique_ptr<ServerProcess> process;
    asio::ip::udp::endpoint quic;
    std::shared_ptr<const QuicClientConfig> client;
    bool ok = false;

    Relay() {
        auto p = test::TestPki::create();
        if (!p) return;
        pki.emplace(std::move(*p));
        process = std::make_unique<ServerProcess>(
            QM_SERVER_PROGRAM,
            std::vector<std::string>{"--certificate", pki->server().certificate.string(), "--key",
                                     pki->server().private_key.string(), "--listen", "127.0.0.1",
                                     "--quic", "127.0.0.1:0", "--tunnel", "off", "--ping", "off",
                                     "--quiet"});
        auto bound = process->bound(10s);
        if (bound.empty()) return;
        quic = udp_endpoint_of(bound["quic"]);
        auto cfg = client_config_from_pem(pki->ca_pem());
        if (!cfg) return;
        client = *cfg;
        ok = true;
    }
};

// A folder under the temporary folder, removed with its contents.
struct Scratch {
    std::filesystem::path path;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A file of pseudo-random bytes (not sparse, so reading and hashing it is real work).
bool write_random_file(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    Bytes block(1 << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size;) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    ::close(fd);
    return ok;
}

// ---- SHA-256 -------------------------------------------------------------------------------

void BM_Sha256(benchmark::State& state) {
    Bytes block(64u << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Sha256 hash;
        for (int i = 0; i < 4; ++i) hash.update(block);
        benchmark::DoNotOptimize(hash.digest());
        const double s = seconds(Clock::now() - t0);
        state.SetIterationTime(s);
        state.counters["MB_per_s"] = 4.0 * static_cast<double>(block.size()) / 1e6 / s;
        state.counters["ns_per_byte"] = s * 1e9 / (4.0 * static_cast<double>(block.size()));
    }
}

// ---- the raw stream through the relay -------------------------------------------------------

asio::awaitable<void> raw_host(Relay* relay, std::atomic<int>* stage, std::uint64_t total,
                               std::atomic<std::uint64_t>* received, std::string* error) {
    auto host = co_await registered_host(relay->quic, relay->client, host_request(kNumber, test_key(1)));
    if (!host) {
        *error = host.error().text;
        stage->store(-1);
        co_return;
    }
    stage->store(1);
    auto told = co_await next_handshake(host->stream);  // the pairing
    auto stream = co_await host->conn.accept_bidi_stream();
    if (!told || !stream) {
        *error = "no file stream at the host";
        stage->store(-1);
        co_return;
    }
    std::array<std::uint8_t, kFileStreamPreamble.size()> preamble{};
    (void)co_await stream->read_exact(preamble);
    while (received->load() < total) {
        auto f = co_await read_stream_frame(*stream);
        if (!f) {
            *error = f.error().text;
            stage->store(-1);
            co_return;
        }
        received->fetch_add(f->size());
    }
    stage->store(3);
}

asio::awaitable<void> raw_viewer(Relay* relay, std::atomic<int>* stage, std::uint64_t total,
                                 std::string* error) {
    auto peer = co_await open_peer(relay->quic, relay->client);
    if (!peer) {
        *error = peer.error().text;
        stage->store(-1);
        co_return;
    }
    auto told = co_await ask(*peer, viewer_request(kNumber, test_key(1)));
    auto stream = co_await peer->conn.open_bidi_stream(kFileStreamPriority);
    if (status_text(told) != "ready Connected" || !stream) {
        *error = "viewer not paired: " + status_text(told);
        stage->store(-1);
        co_return;
    }
    (void)co_await stream->write_all(as_bytes(kFileStreamPreamble));
    Bytes frame(kSealedChunkFrame, 0x5a);
    stage->store(2);
    for (std::uint64_t sent = 0; sent < total; sent += frame.size()) {
        if (auto w = co_await write_stream_frame(*stream, frame); !w) {
            *error = w.error().text;
            stage->store(-1);
            co_return;
        }
    }
    // Keep the connection until the host has everything.
    while (stage->load() == 2) co_await pause_for(20ms);
}

void BM_RawStreamThroughRelay(benchmark::State& state) {
    for (auto _ : state) {
        Relay relay;
        if (!relay.ok) {
            state.SkipWithError("relay did not start");
            return;
        }
        const std::uint64_t total = kFileBytes + kFileBytes / 8192 * (kSealedChunkFrame - 8192);
        std::atomic<int> stage{0};
        std::atomic<std::uint64_t> received{0};
        std::string host_error, viewer_error;
        asio::io_context host_io(1), viewer_io(1);
        asio::co_spawn(host_io, raw_host(&relay, &stage, total, &received, &host_error), asio::detached);
        std::thread host_thread([&] { host_io.run(); });
        while (stage.load() == 0) std::this_thread::sleep_for(1ms);
        asio::co_spawn(viewer_io, raw_viewer(&relay, &stage, total, &viewer_error), asio::detached);
        std::thread viewer_thread([&] { viewer_io.run(); });
        while (stage.load() == 1) std::this_thread::sleep_for(1ms);
        const auto t0 = Clock::now();
        while (stage.load() == 2) std::this_thread::sleep_for(1ms);
        const double s = seconds(Clock::now() - t0);
        host_thread.join();
        viewer_thread.join();
        if (stage.load() != 3) {
            state.SkipWithError((host_error + " " + viewer_error).c_str());
            return;
        }
        state.SetIterationTime(s);
        state.counters["MB_per_s"] = static_cast<double>(received.load()) / 1e6 / s;
    }
}

// ---- two session loops ---------------------------------------------------------------------

ConnectionConfig side_config(SessionRole role, const Relay& relay, const std::filesystem::path& incoming) {
    ConnectionConfig c;
    c.access_id = kNumber;
    c.role = role;
    c.access_key = test_key(1);
    const AccessProof proof = compute_access_proof(c.access_key, kNumber);
    std::copy_n(proof.data(), 32, c.access_proof.data());
    if (role == SessionRole::Host) {
        c.device_id = "host-00000000000000000000000000000000";
        c.host_slot = HostSlot{0, owner(7)};
    } else {
        c.device_id = "pc-1234567";
        c.viewer_number = "3100";
    }
    c.servers.public_relay = fmt::format("127.0.0.1:{}", relay.quic.port());
    c.servers.server_name = kLoopback;
    c.incoming_folder = incoming;
    return c;
}

// One side on its own thread and runtime, as a connection runs in the program.
class Side {
public:
    Side(ConnectionConfig config, std::shared_ptr<const QuicClientConfig> quic)
        : config_(std::move(config)), quic_(std::move(quic)) {
        auto [tx, rx] = make_unbounded_channel<SessionCommand>();
        commands = std::move(tx);
        command_rx_ = std::move(rx);
        thread_ = std::thread([this] {
            auto rt = Runtime::create();
            if (!rt) return;
            (void)(*rt)->block_on([this]() -> asio::awaitable<void> {
                (void)co_await run_session_loop(config_.servers.public_relay, "bench", quic_, config_,
                                                events.sender, command_rx_, shared);
            }());
            ended = true;
        });
    }
    ~Side() {
        shared->stop.store(true);
        (void)commands.try_send(SessionCommand{SessionCommand::Close{}});
        thread_.join();
    }

    // Waits for an event that pred accepts, at most limit.
    template <class Pred>
    bool wait_for(Pred pred, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            while (auto e = events.receiver.try_receive())
                if (pred(*e)) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    EventQueue<SessionEvent> events = make_event_queue<SessionEvent>(1024);
    Sender<SessionCommand> commands;
    std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>(true);
    std::atomic<bool> ended{false};

private:
    ConnectionConfig config_;
    std::shared_ptr<const QuicClientConfig> quic_;
    Receiver<SessionCommand> command_rx_;
    std::thread thread_;
};

bool is_connected(const SessionEvent& e) {
    const auto* c = e.get_if<SessionEvent::Connected>();
    return c && c->connected;
}

// Sends a file of size bytes from the viewer to the host; the figures of one run.
void transfer(benchmark::State& state, std::uint64_t size, bool paced) {
    for (auto _ : state) {
        set_file_pacing_lifted(!paced);
        Relay relay;
        Scratch scratch;
        if (!relay.ok || scratch.path.empty()) {
            state.SkipWithError("relay or scratch folder did not start");
            return;
        }
        const auto source = scratch.path / "source.bin";
        if (!write_random_file(source, size)) {
            state.SkipWithError("cannot write the source file");
            return;
        }
        double total_s = 0, hash_s = 0;
        bool delivered = false;
        {
            Side host(side_config(SessionRole::Host, relay, scratch.path / "host"), relay.client);
            if (!host.wait_for([](const SessionEvent& e) { return e.is<SessionEvent::HostActive>(); }, 10s)) {
                state.SkipWithError("host not registered");
                return;
            }
            Side viewer(side_config(SessionRole::Viewer, relay, scratch.path / "viewer"), relay.client);
            if (!viewer.wait_for(is_connected, 10s) || !host.wait_for(is_connected, 10s)) {
                state.SkipWithError("no session");
                return;
            }
            const auto t0 = Clock::now();
            (void)viewer.commands.try_send(SessionCommand{SessionCommand::SendFile{source}});
            // The offer goes out (and the outgoing record begins) once the file is hashed.
            while (!viewer.shared->outgoing_status.snapshot() && Clock::now() - t0 < 60s)
                std::this_thread::sleep_for(1ms);
            const auto t_offer = Clock::now();
            delivered = viewer.wait_for([](const SessionEvent& e) { return e.is<SessionEvent::FileSent>(); },
                                        paced ? 120s : 600s);
            const auto t_end = Clock::now();
            total_s = seconds(t_end - t0);
            hash_s = seconds(t_offer - t0);
        }
        set_file_pacing_lifted(false);
        std::error_code ec;
        if (!delivered || std::filesystem::file_size(scratch.path / "host" / "source.bin", ec) != size) {
            state.SkipWithError("the file did not arrive whole");
            return;
        }
        state.SetIterationTime(total_s);
        state.counters["MB_per_s"] = static_cast<double>(size) / 1e6 / total_s;
        state.counters["after_hash_MB_per_s"] = static_cast<double>(size) / 1e6 / (total_s - hash_s);
        state.counters["hash_s"] = hash_s;
    }
}

void BM_FileThroughTwoSessions(benchmark::State& state) { transfer(state, kFileBytes, false); }
void BM_FileAtThePacedSessionRate(benchmark::State& state) { transfer(state, kPacedBytes, true); }

BENCHMARK(BM_Sha256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStreamThroughRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileThroughTwoSessions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileAtThePacedSessionRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    // The host's screen is not part of this measurement.
    setenv("QUILLMARCH_DISABLE_H264", "1", 1);
    unsetenv("DISPLAY");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
