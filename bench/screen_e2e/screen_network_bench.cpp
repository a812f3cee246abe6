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

#include "screen_session_kit.h"
#include "support/test_certs.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

#include "busy_desktop.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::BenchRelay;
using bench::HostProcess;
using bench::SessionThread;
using bench::g_self;
using bench::percentile;

constexpr auto kMeasure = 8s;
constexpr auto kTick = 16ms;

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
class Workload : public bench::BusyDesktop {
public:
    explicit Workload(Load load) : load_(load) {}
    void tick() {
        const std::uint64_t t = ticks_++;
        if (load_ == Load::Video) {
            busy_step(t);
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

    Load load_;
    std::uint64_t ticks_ = 0;
    std::uint64_t chars_ = 0;
    unsigned number_ = 0;
    std::mutex mutex_;
    std::array<std::optional<Clock::time_point>, 4096> drawn_{};
};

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
    BenchRelay relay(*pki, true);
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

int main(int argc, char** argv) { return qm::bench::screen_bench_main(argc, argv); }
