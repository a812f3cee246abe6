// The host's screen on impaired links: the same road as screen_e2e_bench (a host session in a
// child process capturing a private 1920 x 1080 Xvfb, our relay server and a viewer session in
// this process), with the viewer's link to the relay going through a link of our own that adds
// a round trip and random loss in both directions. Cases: round trip 0, 20 and 80 ms; loss 0, 1
// and 5 %; the region road and the H.264 road; a busy "video" screen and "typing". Measured:
// fresh frames per second (frames that show a newer marker number than any before), the age of
// the number each fresh frame shows (p50, p95) and the longest time without a fresh frame.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "connection/session_loop.h"
#include "connection/session_screen.h"
#include "platform/x11_capture.h"
#include "quic/config.h"
#include "runtime/runtime.h"
#include "server/relay_client_kit.h"
#include "server/relay_server.h"
#include "support/impaired_link.h"
#include "support/test_certs.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using server_test::kLoopback;
using server::RelayServer;
using server::ServerLog;
using server::ServerOptions;

const std::string kNumber = "4321";
constexpr auto kMeasure = 8s;
constexpr auto kTick = 16ms;

// ---- the display -------------------------------------------------------------------------------

class PrivateXvfb {
public:
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const std::string fd = std::to_string(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
                              "-nolisten", "tcp", "-noreset", nullptr};
        const int rc =
            posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = 0;
            return false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return false;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }
    ~PrivateXvfb() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = 0;
};

// ---- the workloads and their numbered marker ----------------------------------------------------

// Two squares give a number of 12 bits, 4 levels per colour channel (they survive JPEG and
// H.264), so that even a picture seconds old is told apart from a fresh one.
constexpr int kSquare = 48;
constexpr int kMarkerX = 1800, kMarkerY = 1010;

unsigned long digit_colour(unsigned v) {
    return (unsigned long)(((v >> 4) & 3) * 85) << 16 | (unsigned long)(((v >> 2) & 3) * 85) << 8 |
           (v & 3) * 85;
}

std::optional<unsigned> digit_of(const std::uint8_t* p) {
    unsigned v = 0;
    for (int c = 0; c < 3; ++c) {
        const int level = (p[c] + 42) / 85;
        if (std::abs(p[c] - level * 85) > 30) return std::nullopt;
        v = v << 2 | static_cast<unsigned>(level);
    }
    return v;
}

std::optional<unsigned> marker_of(const ScreenImage& image) {
    if (image.width != 1920 || image.height != 1080) return std::nullopt;
    const auto at = [&](int x, int y) { return image.pixels.data() + (std::size_t(y) * 1920 + x) * 3; };
    const auto hi = digit_of(at(kMarkerX + kSquare / 2, kMarkerY + kSquare / 2));
    const auto lo = digit_of(at(kMarkerX + kSquare + 4 + kSquare / 2, kMarkerY + kSquare / 2));
    if (!hi || !lo) return std::nullopt;
    return *hi << 6 | *lo;
}

enum class Load { Video, Typing };

// Draws the workload every tick. Video: a window moving 6 px per tick and text scrolling in a
// second window, the marker's number moving on every tick. Typing: one character more in a text
// window every 6th tick (about 10 a second), the marker's number moving with each character.
class Workload {
public:
    explicit Workload(Load load) : load_(load) {}
    bool open() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        root_ = DefaultRootWindow(display_);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
        fill(0, 0, 1920, 1080, 0x2a5080);
        fill(1000, 100, 700, 600, 0xf4f4ee);
        fill(1000, 76, 700, 24, 0x3050a0);
        XSync(display_, False);
        return true;
    }
    ~Workload() {
        if (!display_) return;
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }

    void tick() {
        const std::uint64_t t = ticks_++;
        if (load_ == Load::Video) {
            fill(window_x_, 300, 400, 300, 0x2a5080);
            window_x_ += dx_;
            if (window_x_ < 20 || window_x_ > 540) dx_ = -dx_;
            fill(window_x_, 300, 400, 24, 0x203060);
            fill(window_x_, 324, 400, 276, 0xe8e8e0);
            for (int line = 0; line < 12; ++line)
                fill(window_x_ + 12, 336 + line * 20, 120 + (line * 37) % 250, 8, 0x404040);
            if (t % 3 == 0) {
                XCopyArea(display_, root_, root_, gc_, 1010, 124, 680, 566, 1010, 110);
                fill(1010, 676, 680, 14, 0xf4f4ee);
                int x = 1014;
                for (std::uint64_t w = t * 7; x < 1600; w = w * 1103515245 + 12345) {
                    const int width = 4 + static_cast<int>((w >> 16) % 9);
                    fill(x, 678, width, 9, 0x202020);
                    x += width + 2 + static_cast<int>((w >> 20) % 3) * 3;
                }
            }
            mark();
        } else if (t % 6 == 0) {
            // The next character: a glyph-like mark, lines wrapping inside the text window.
            const int column = static_cast<int>(chars_ % 60), line = static_cast<int>((chars_ / 60) % 40);
            if (column == 0 && line == 0) fill(1000, 100, 700, 600, 0xf4f4ee);
            const int w = 5 + static_cast<int>((chars_ * 7) % 5);
            fill(1010 + column * 11, 110 + line * 14, w, 9, 0x202020);
            ++chars_;
            mark();
        }
        XSync(display_, False);
    }

    std::optional<Clock::time_point> drawn_at(unsigned n) {
        std::lock_guard lock(mutex_);
        if (n >= drawn_.size()) return std::nullopt;
        return drawn_[n];
    }

private:
    void mark() {
        const unsigned n = number_ = (number_ + 1) % 4096;
        // The low digit first: a capture between the two fills then reads a number no higher
        // than the new one.
        fill(kMarkerX + kSquare + 4, kMarkerY, kSquare, kSquare, digit_colour(n & 63));
        XSync(display_, False);
        fill(kMarkerX, kMarkerY, kSquare, kSquare, digit_colour(n >> 6));
        XSync(display_, False);
        std::lock_guard lock(mutex_);
        drawn_[n] = Clock::now();
    }
    void fill(int x, int y, int w, int h, unsigned long colour) {
        XSetForeground(display_, gc_, colour);
        XFillRectangle(display_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }

    Load load_;
    Display* display_ = nullptr;
    Window root_{};
    GC gc_{};
    int window_x_ = 40;
    int dx_ = 6;
    std::uint64_t ticks_ = 0;
    std::uint64_t chars_ = 0;
    unsigned number_ = 0;
    std::mutex mutex_;
    std::array<std::optional<Clock::time_point>, 4096> drawn_{};
};

// ---- the relay and the sessions -----------------------------------------------------------------

class Relay {
public:
    explicit Relay(const test::TestPki& pki) : guard_(io_.get_executor()) {
        ServerOptions o;
        const auto lo = asio::ip::make_address(kLoopback);
        o.quic = {lo, 0};
        o.tunnel = std::nullopt;
        o.ping = std::nullopt;
        o.certificate = pki.server().certificate;
        o.private_key = pki.server().private_key;
        // The relay's own account of its legs goes to standard error; a host's registration is
        // what the viewer waits for.
        auto s = RelayServer::start(
            io_.get_executor(), o, ServerLog(ServerLog::Sink([flag = registered_](std::string_view line) {
                std::fprintf(stderr, "relay: %.*s\n", int(line.size()), line.data());
                if (line.find(" registered from ") != std::string_view::npos) flag->store(true);
            })));
        if (s) server_ = *s;
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Relay() {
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
    std::shared_ptr<RelayServer> server_;
    std::thread thread_;
};

ConnectionConfig config_for(SessionRole role, std::uint16_t port) {
    ConnectionConfig c;
    const Key32 key = server_test::test_key(1);
    c.access_id = kNumber;
    c.role = role;
    c.access_key = key;
    const AccessProof proof = compute_access_proof(key, kNumber);
    std::copy_n(proof.data(), 32, c.access_proof.data());
    if (role == SessionRole::Host) {
        c.device_id = "host-00000000000000000000000000000000";
        c.host_slot = HostSlot{0, server_test::owner(7)};
    } else {
        c.device_id = "pc-1234567";
        c.viewer_number = "3100";
    }
    c.servers.public_relay = fmt::format("127.0.0.1:{}", port);
    c.servers.server_name = kLoopback;
    return c;
}

class SessionThread {
public:
    SessionThread(SessionRole role, std::uint16_t port, std::shared_ptr<const QuicClientConfig> quic)
        : config_(config_for(role, port)), quic_(std::move(quic)) {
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

private:
    asio::awaitable<void> run() {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, drain(), [](std::exception_ptr) {});
        (void)co_await run_session_loop(config_.servers.public_relay, "bench", quic_, config_,
                                        events_.sender, commands_rx_, shared_);
        done_.store(true);
    }
    asio::awaitable<void> drain() {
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

int run_host(std::uint16_t port, const std::string& ca_file) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    std::ifstream in(ca_file);
    std::stringstream pem;
    pem << in.rdbuf();
    auto quic = client_config_from_pem(pem.str());
    if (!quic) return 2;
    SessionThread host(SessionRole::Host, port, *quic);
    for (;;) std::this_thread::sleep_for(1s);  // until the parent ends this process
}

class HostProcess {
public:
    HostProcess(const char* self, std::uint16_t port, const std::string& ca_file) {
        const std::string p = std::to_string(port);
        const char* argv[] = {self, "--host-role", p.c_str(), ca_file.c_str(), nullptr};
        if (posix_spawn(&pid_, self, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = 0;
    }
    ~HostProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

const char* g_self = nullptr;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---- the benchmark -----------------------------------------------------------------------------

// Arguments: road (0 regions, 1 H.264), round trip in ms, loss in tenths of a percent, load
// (0 video, 1 typing).
void BM_ScreenOnImpairedLink(benchmark::State& state) {
    const bool h264 = state.range(0) == 1;
    const auto round_trip = std::chrono::milliseconds(state.range(1));
    const double loss = static_cast<double>(state.range(2)) / 1000.0;
    const Load load = state.range(3) == 0 ? Load::Video : Load::Typing;
    if (h264) unsetenv("QUILLMARCH_DISABLE_H264");
    else setenv("QUILLMARCH_DISABLE_H264", "1", 1);
    auto pki = test::TestPki::create();
    if (!pki) {
        state.SkipWithError("no test PKI");
        return;
    }
    auto quic = client_config_from_pem(pki->ca_pem());
    Relay relay(*pki);
    test::ImpairedLink link;
    Workload workload(load);
    if (!quic || !relay.ok() || !workload.open() ||
        !link.start(relay.port(), test::Impairment{.round_trip = round_trip, .loss = loss,
                                                   .seed = static_cast<std::uint64_t>(state.range(1) * 7 + state.range(2))})) {
        state.SkipWithError("set-up failed (relay, link or display)");
        return;
    }
    HostProcess host(g_self, relay.port(), pki->ca_file().string());
    if (!host.ok()) {
        state.SkipWithError("the host process did not start");
        return;
    }
    // The host registers before the viewer asks for it (a busy machine may take seconds).
    for (const auto until = Clock::now() + 30s; !relay.host_registered() && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    if (!relay.host_registered()) {
        state.SkipWithError("the host did not register in 30 s");
        return;
    }
    SessionThread viewer(SessionRole::Viewer, link.port(), *quic);
    RemoteFrameSlot& slot = *viewer.shared().frame_slot;

    std::mutex mutex;
    bool measuring = false;
    unsigned newest = 0;
    bool seen = false;
    std::uint64_t fresh = 0;
    std::vector<double> ages_ms;
    Clock::time_point last_fresh{};
    Clock::duration longest_gap{};
    slot.set_repaint([&] {
        const auto now = Clock::now();
        auto frame = slot.take_latest();
        if (!frame) return;
        const auto n = marker_of(frame->image);
        if (!n) return;
        std::lock_guard lock(mutex);
        seen = true;
        // Numbers wrap at 4096: one more than 2048 behind is the next round.
        const bool newer = *n != newest && ((*n - newest) & 4095) < 2048;
        if (!newer) return;
        newest = *n;
        if (!measuring) return;
        ++fresh;
        longest_gap = std::max(longest_gap, now - last_fresh);
        last_fresh = now;
        if (auto at = workload.drawn_at(*n))
            ages_ms.push_back(std::chrono::duration<double, std::milli>(now - *at).count());
    });

    const auto limit = Clock::now() + 30s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (seen || Clock::now() >= limit) break;
        }
        workload.tick();
        std::this_thread::sleep_for(kTick);
    }
    {
        std::lock_guard lock(mutex);
        if (!seen) {
            slot.set_repaint(std::nullopt);
            state.SkipWithError("the viewer never showed a frame in 30 s");
            return;
        }
    }
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            std::lock_guard lock(mutex);
            measuring = true;
            last_fresh = t0;
        }
        auto next = t0;
        while (Clock::now() - t0 < kMeasure) {
            workload.tick();
            next += kTick;
            std::this_thread::sleep_until(next);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        std::lock_guard lock(mutex);
        measuring = false;
        longest_gap = std::max(longest_gap, Clock::now() - last_fresh);
        state.counters["fresh_per_s"] = static_cast<double>(fresh) / seconds;
        state.counters["age_p50_ms"] = percentile(ages_ms, 0.5);
        state.counters["age_p95_ms"] = percentile(ages_ms, 0.95);
        state.counters["longest_gap_ms"] = std::chrono::duration<double, std::milli>(longest_gap).count();
        state.counters["link_loss"] = static_cast<double>(link.lost()) /
                                      static_cast<double>(std::max<std::uint64_t>(link.passed() + link.lost(), 1));
    }
    slot.set_repaint(std::nullopt);
}

void cases(benchmark::internal::Benchmark* b) {
    for (int load : {0, 1})
        for (int road : {0, 1})
            for (int rtt : {0, 20, 80})
                for (int loss : {0, 10, 50}) b->Args({road, rtt, loss, load});
}

BENCHMARK(BM_ScreenOnImpairedLink)
    ->ArgNames({"h264", "rtt_ms", "loss_permille", "typing"})
    ->Apply(cases)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--host-role")
        return qm::run_host(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3]);
    qm::g_self = "/proc/self/exe";
    static char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        qm::g_self = self;
    }
    qm::PrivateXvfb xvfb;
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
