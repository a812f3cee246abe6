#pragma once
// What the end-to-end screen benchmarks share: our relay on the loopback, a session of either
// side on a connection runtime of its own, the host side in a child process of the benchmark
// program, and the program's entry (the host role or the benchmarks on a private display).

#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "connection/session_loop.h"
#include "quic/config.h"
#include "runtime/runtime.h"
#include "server/relay_client_kit.h"
#include "server/relay_server.h"
#include "support/test_certs.h"

#include "private_xvfb.h"

namespace qm::bench {

inline const std::string kScreenNumber = "4321";

// Our relay server on its own thread, QUIC on the loopback only. With report_legs its own
// account of its legs goes to standard error. A host's registration is seen either way.
class BenchRelay {
public:
    explicit BenchRelay(const test::TestPki& pki, bool report_legs = false)
        : guard_(io_.get_executor()) {
        server::ServerOptions o;
        const auto lo = asio::ip::make_address(server_test::kLoopback);
        o.quic = {lo, 0};
        o.tunnel = std::nullopt;
        o.ping = std::nullopt;
        o.certificate = pki.server().certificate;
        o.private_key = pki.server().private_key;
        auto s = server::RelayServer::start(
            io_.get_executor(), o,
            server::ServerLog(server::ServerLog::Sink(
                [flag = registered_, report_legs](std::string_view line) {
                    if (report_legs)
                        std::fprintf(stderr, "relay: %.*s\n", int(line.size()), line.data());
                    if (line.find(" registered from ") != std::string_view::npos) flag->store(true);
                })));
        if (s) server_ = *s;
        thread_ = std::thread([this] { io_.run(); });
    }
    ~BenchRelay() {
        if (server_) asio::post(io_, [s = server_] { s->stop(); });
        guard_.reset();
        thread_.join();
    }
    bool ok() const { return server_ != nullptr; }
    std::uint16_t port() const { return server_->endpoints().quic.port(); }
    bool host_registered() const { return registered_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> registered_ = std::make_shared<std::atomic<bool>>(false);
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::shared_ptr<server::RelayServer> server_;
    std::thread thread_;
};

// The host and the viewer of one pairing, both reaching the relay on port.
inline ConnectionConfig screen_config_for(SessionRole role, std::uint16_t port) {
    ConnectionConfig c;
    const Key32 key = server_test::test_key(1);
    c.access_id = kScreenNumber;
    c.role = role;
    c.access_key = key;
    const AccessProof proof = compute_access_proof(key, kScreenNumber);
    std::copy_n(proof.data(), 32, c.access_proof.data());
    if (role == SessionRole::Host) {
        c.device_id = "host-00000000000000000000000000000000";
        c.host_slot = HostSlot{0, server_test::owner(7)};
    } else {
        c.device_id = "pc-1234567";
        c.viewer_number = "3100";
    }
    c.servers.public_relay = fmt::format("127.0.0.1:{}", port);
    c.servers.server_name = server_test::kLoopback;
    return c;
}

// One side's session on a connection runtime of its own, as a connection thread runs it.
class SessionThread {
public:
    SessionThread(SessionRole role, std::uint16_t port, std::shared_ptr<const QuicClientConfig> quic)
        : config_(screen_config_for(role, port)), quic_(std::move(quic)) {
        auto [tx, rx] = make_unbounded_channel<SessionCommand>();
        commands_tx_ = std::move(tx);
        commands_rx_ = std::move(rx);
        thread_ = std::thread([this] {
            auto runtime = Runtime::create();
            if (!runtime) return;
            (void)(*runtime)->block_on(run());
        });
    }
    ~SessionThread() {
        (void)commands_tx_.try_send(SessionCommand{SessionCommand::Close{}});
        thread_.join();
    }
    SessionShared& shared() { return *shared_; }
    void send(SessionCommand command) { (void)commands_tx_.try_send(std::move(command)); }

private:
    asio::awaitable<void> run() {
        // Drains the window's events so that no waiting send blocks the session.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, drain(), [](std::exception_ptr) {});
        (void)co_await run_session_loop(config_.servers.public_relay, "bench", quic_, config_,
                                        events_.sender, commands_rx_, shared_);
        done_.store(true);
    }
    asio::awaitable<void> drain() {
        using namespace std::chrono_literals;
        while (!done_.load()) {
            while (events_.receiver.try_receive()) {
            }
            asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }

    ConnectionConfig config_;
    std::shared_ptr<const QuicClientConfig> quic_;
    EventQueue<SessionEvent> events_ = make_event_queue<SessionEvent>(64);
    Sender<SessionCommand> commands_tx_;
    Receiver<SessionCommand> commands_rx_;
    std::shared_ptr<SessionShared> shared_ = std::make_shared<SessionShared>(false);
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// User and system CPU time from a /proc stat file (a process's or one thread's).
inline std::chrono::nanoseconds stat_cpu(const std::string& path) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return std::chrono::nanoseconds(static_cast<long long>((utime + stime) / tick * 1e9));
}

// The host role of the benchmark program: a host session until the parent ends the process.
inline int run_host(std::uint16_t port, const std::string& ca_file) {
    using namespace std::chrono_literals;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    std::ifstream in(ca_file);
    std::stringstream pem;
    pem << in.rdbuf();
    auto quic = client_config_from_pem(pem.str());
    if (!quic) return 2;
    SessionThread host(SessionRole::Host, port, *quic);
    for (;;) std::this_thread::sleep_for(1s);
}

// The benchmark program again, in the host role.
class HostProcess {
public:
    HostProcess(const char* self, std::uint16_t port, const std::string& ca_file) {
        const std::string p = std::to_string(port);
        const char* argv[] = {self, "--host-role", p.c_str(), ca_file.c_str(), nullptr};
        if (posix_spawn(&pid_, self, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = 0;
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return pid_ > 0; }
    // User and system CPU time of the process so far.
    std::chrono::nanoseconds cpu() const { return stat_cpu("/proc/" + std::to_string(pid_) + "/stat"); }

private:
    pid_t pid_ = 0;
};

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The path of this program, for HostProcess; set by screen_bench_main.
inline const char* g_self = nullptr;

// The program's entry: the host role when asked for it, else the registered benchmarks, always
// on a private 1920 x 1080 display.
inline int screen_bench_main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--host-role")
        return run_host(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3]);
    g_self = "/proc/self/exe";
    static char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        g_self = self;
    }
    PrivateXvfb xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace qm::bench
