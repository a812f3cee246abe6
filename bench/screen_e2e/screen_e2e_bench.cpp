// The host's screen end to end on this machine: a host session in a child process capturing a
// private 1920 x 1080 Xvfb, our relay server and a viewer session in this process, and a
// scripted workload on the host's display (a window moving across the desktop, text scrolling
// in a second window, a marker square recoloured each tick). Measured over the run: frames the
// viewer published per second, bytes per second on the host's wire (a UDP forwarder between
// the host and the relay counts both directions), the host process's CPU time per delivered
// frame, and the delay from a drawn marker change to the first publication that shows it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include "support/test_certs.h"

#include "screen_session_kit.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <dirent.h>
#include <cmath>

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
using bench::stat_cpu;

constexpr auto kMeasure = 10s;
constexpr auto kTick = 16ms;
constexpr int kMarkerX = 1880, kMarkerY = 1040, kMarkerSize = 24;

// ---- the display and its workload ----------------------------------------------------------

// The marker's colour for a tick: 256 distinct colours, far enough apart to survive a JPEG.
unsigned long marker_colour(std::uint64_t tick) {
    const unsigned r = static_cast<unsigned>(tick % 16) * 16 + 8;
    const unsigned g = static_cast<unsigned>((tick / 16) % 16) * 16 + 8;
    return (unsigned long)r << 16 | (unsigned long)g << 8 | 200;
}

int marker_of(const std::uint8_t* rgb) {
    if (rgb[2] < 150) return -1;
    return (rgb[1] / 16) * 16 + rgb[0] / 16;
}

// Draws the scripted workload every tick and remembers when each marker change was on screen.
class Workload : public bench::BusyDesktop {
public:
    void tick() {
        const std::uint64_t t = ticks_;
        busy_step(t);
        XSetForeground(display_, gc_, marker_colour(t));
        XFillRectangle(display_, root_, gc_, kMarkerX, kMarkerY, kMarkerSize, kMarkerSize);
        XSync(display_, False);
        {
            std::lock_guard lock(mutex_);
            drawn_at_[t % drawn_at_.size()] = Clock::now();
            drawn_tick_[t % drawn_at_.size()] = t;
        }
        ++ticks_;
    }

    // When the newest tick showing marker m was drawn, and which tick it was.
    std::optional<std::pair<std::uint64_t, Clock::time_point>> drawn(int m) {
        std::lock_guard lock(mutex_);
        std::optional<std::pair<std::uint64_t, Clock::time_point>> best;
        for (std::size_t i = 0; i < drawn_at_.size(); ++i) {
            if (!drawn_at_[i] || static_cast<int>(drawn_tick_[i] % 256) != m) continue;
            if (!best || drawn_tick_[i] > best->first) best = std::make_pair(drawn_tick_[i], *drawn_at_[i]);
        }
        return best;
    }

private:
    std::uint64_t ticks_ = 0;
    std::mutex mutex_;
    std::array<std::optional<Clock::time_point>, 1024> drawn_at_{};
    std::array<std::uint64_t, 1024> drawn_tick_{};
};

// ---- the wire ----------------------------------------------------------------------------------

// A UDP forwarder between one client and the relay that counts every byte it passes.
class CountingForwarder {
public:
    bool start(std::uint16_t relay_port) {
        front_ = socket(AF_INET, SOCK_DGRAM, 0);
        back_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        socklen_t n = sizeof a;
        getsockname(front_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        relay_ = sockaddr_in{};
        relay_.sin_family = AF_INET;
        relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay_.sin_port = htons(relay_port);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~CountingForwarder() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (front_ >= 0) close(front_);
        if (back_ >= 0) close(back_);
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    void run() {
        std::vector<std::uint8_t> buf(65536);
        sockaddr_in client{};
        bool have_client = false;
        while (!stop_.load()) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t n = sizeof client;
                const ssize_t got = recvfrom(front_, buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr*>(&client), &n);
                if (got > 0) {
                    have_client = true;
                    bytes_ += static_cast<std::uint64_t>(got);
                    sendto(back_, buf.data(), static_cast<std::size_t>(got), 0,
                           reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_);
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t got = recv(back_, buf.data(), buf.size(), 0);
                if (got > 0 && have_client) {
                    bytes_ += static_cast<std::uint64_t>(got);
                    sendto(front_, buf.data(), static_cast<std::size_t>(got), 0,
                           reinterpret_cast<const sockaddr*>(&client), sizeof client);
                }
            }
        }
    }

    int front_ = -1;
    int back_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in relay_{};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
};

// ---- the viewer's CPU --------------------------------------------------------------------------

std::vector<std::string> own_threads() {
    std::vector<std::string> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// CPU time of this process minus that of the threads it had before the viewer started (the
// workload, the relay, the forwarder): the viewer session's threads and the pool it decodes on.
class ViewerCpu {
public:
    ViewerCpu() : others_(own_threads()) {}
    std::chrono::nanoseconds now() const {
        auto total = stat_cpu("/proc/self/stat");
        for (const auto& t : others_) total -= stat_cpu("/proc/self/task/" + t + "/stat");
        return total;
    }

private:
    std::vector<std::string> others_;
};

// ---- the benchmark -----------------------------------------------------------------------------

// Argument 0: the region and JPEG road (H.264 switched off for both sides); 1: the H.264 road,
// the stream's key frames and the datagram runs between them.
void BM_ScreenEndToEnd(benchmark::State& state) {
    const bool h264 = state.range(0) == 1;
    // Read by both sessions at their set-up; the host process inherits it.
    if (h264) unsetenv("QUILLMARCH_DISABLE_H264");
    else setenv("QUILLMARCH_DISABLE_H264", "1", 1);
    auto datagrams = std::make_shared<VideoDatagramProbe>();
    set_video_datagram_probe(datagrams);
    auto pki = test::TestPki::create();
    if (!pki) {
        state.SkipWithError("no test PKI");
        return;
    }
    auto quic = client_config_from_pem(pki->ca_pem());
    BenchRelay relay(*pki);
    CountingForwarder wire;
    Workload workload;
    if (!quic || !relay.ok() || !wire.start(relay.port()) || !workload.open()) {
        state.SkipWithError("set-up failed (relay, forwarder or display)");
        return;
    }
    HostProcess host(g_self, wire.port(), pki->ca_file().string());
    if (!host.ok()) {
        state.SkipWithError("the host process did not start");
        return;
    }
    std::this_thread::sleep_for(500ms);  // the host registers before the viewer asks for it
    SessionThread viewer(SessionRole::Viewer, relay.port(), *quic);
    RemoteFrameSlot& slot = *viewer.shared().frame_slot;

    std::mutex mutex;
    std::vector<double> delays_ms;
    std::uint64_t last_matched = 0;
    bool measuring = false;
    slot.set_repaint([&] {
        const auto now = Clock::now();
        auto frame = slot.take_latest();
        if (!frame || frame->width() != 1920 || frame->height() != 1080) return;
        const std::uint8_t* px =
            frame->image.pixels.data() + ((kMarkerY + kMarkerSize / 2) * 1920 + kMarkerX + kMarkerSize / 2) * 3;
        const int m = marker_of(px);
        if (m < 0) return;
        auto drawn = workload.drawn(m);
        std::lock_guard lock(mutex);
        if (!drawn || drawn->first <= last_matched) return;
        last_matched = drawn->first;
        if (measuring)
            delays_ms.push_back(std::chrono::duration<double, std::milli>(now - drawn->second).count());
    });

    // Until the first picture arrives (at most 20 s).
    const auto limit = Clock::now() + 20s;
    while (slot.publish_count() == 0 && Clock::now() < limit) {
        workload.tick();
        std::this_thread::sleep_for(kTick);
    }
    if (slot.publish_count() == 0) {
        slot.set_repaint(std::nullopt);
        state.SkipWithError("the viewer never showed a frame");
        return;
    }
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            measuring = true;
        }
        const std::uint64_t frames0 = slot.publish_count();
        const std::uint64_t datagram_frames0 = datagrams->frames.load();
        const std::uint64_t bytes0 = wire.bytes();
        const auto cpu0 = host.cpu();
        const auto t0 = Clock::now();
        auto next = t0;
        while (Clock::now() - t0 < kMeasure) {
            workload.tick();
            next += kTick;
            std::this_thread::sleep_until(next);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double frames = static_cast<double>(slot.publish_count() - frames0);
        const double cpu_ms = std::chrono::duration<double, std::milli>(host.cpu() - cpu0).count();
        state.counters["frames_per_s"] = frames / seconds;
        state.counters["wire_bytes_per_s"] = static_cast<double>(wire.bytes() - bytes0) / seconds;
        state.counters["host_cpu_ms_per_frame"] = frames > 0 ? cpu_ms / frames : 0;
        state.counters["workload_ticks_per_s"] = 1000.0 / static_cast<double>(kTick.count());
        state.counters["datagram_frames_per_s"] =
            static_cast<double>(datagrams->frames.load() - datagram_frames0) / seconds;
    }
    slot.set_repaint(std::nullopt);
    set_video_datagram_probe(nullptr);
    std::lock_guard lock(mutex);
    std::sort(delays_ms.begin(), delays_ms.end());
    if (!delays_ms.empty()) {
        state.counters["delay_median_ms"] = delays_ms[delays_ms.size() / 2];
        state.counters["delay_p95_ms"] = delays_ms[delays_ms.size() * 95 / 100];
        state.counters["changes_seen"] = static_cast<double>(delays_ms.size());
    }
}
BENCHMARK(BM_ScreenEndToEnd)
    ->ArgName("h264")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- the three workloads ---------------------------------------------------------------------

// What a user does on the host, drawn tick by tick; each change carries a marker square whose
// colour says which change it is, so the viewer can tell when that change reached it.
class MarkedWorkload {
public:
    virtual ~MarkedWorkload() {
        if (!display_) return;
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    bool open() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        root_ = DefaultRootWindow(display_);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
        fill(0, 0, 1920, 1080, 0x2a5080);
        if (!prepare()) return false;
        XSync(display_, False);
        return true;
    }
    // One 16 ms tick; remembers when a marker change was on the screen.
    void tick() {
        const std::uint64_t t = ticks_++;
        if (!draw(t)) return;
        XSync(display_, False);
        std::lock_guard lock(mutex_);
        const std::uint64_t change = changes_++;
        drawn_at_[change % drawn_at_.size()] = Clock::now();
        drawn_change_[change % drawn_at_.size()] = change;
    }
    std::optional<std::pair<std::uint64_t, Clock::time_point>> drawn(int m) {
        std::lock_guard lock(mutex_);
        std::optional<std::pair<std::uint64_t, Clock::time_point>> best;
        for (std::size_t i = 0; i < drawn_at_.size(); ++i) {
            if (!drawn_at_[i] || static_cast<int>(drawn_change_[i] % 256) != m) continue;
            if (!best || drawn_change_[i] > best->first) best = std::make_pair(drawn_change_[i], *drawn_at_[i]);
        }
        return best;
    }
    // Where the marker's centre is.
    virtual std::pair<int, int> marker_centre() const = 0;

protected:
    virtual bool prepare() = 0;
    // Draws tick t; true when a change (with a new marker colour) was drawn.
    virtual bool draw(std::uint64_t t) = 0;
    std::uint64_t next_change() const { return changes_; }
    void fill(int x, int y, int w, int h, unsigned long colour) {
        XSetForeground(display_, gc_, colour);
        XFillRectangle(display_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    void marker(int x, int y) { fill(x, y, kMarkerSize, kMarkerSize, marker_colour(next_change())); }

    Display* display_ = nullptr;
    Window root_{};
    GC gc_{};

private:
    std::uint64_t ticks_ = 0;
    std::uint64_t changes_ = 0;
    std::mutex mutex_;
    std::array<std::optional<Clock::time_point>, 1024> drawn_at_{};
    std::array<std::uint64_t, 1024> drawn_change_{};
};

// Typing: 15 characters a second into an 800 x 200 box; the marker beside the caret line
// changes with each character.
class TypingWorkload : public MarkedWorkload {
public:
    std::pair<int, int> marker_centre() const override { return {kX + 800 - 30 + 12, kY + 6 + 12}; }

private:
    static constexpr int kX = 300, kY = 300;
    bool prepare() override {
        fill(kX, kY, 800, 200, 0xfafaf6);
        return true;
    }
    bool draw(std::uint64_t t) override {
        // 15 characters a second at 62.5 ticks a second: one every 4 or 5 ticks.
        const std::uint64_t due = t * 16 * 15 / 1000;
        if (t > 0 && due == (t - 1) * 16 * 15 / 1000) return false;
        const int per_line = 70, line = static_cast<int>((typed_ / per_line) % 10);
        const int col = static_cast<int>(typed_ % per_line);
        if (col == 0 && line == 0) fill(kX, kY, 760, 200, 0xfafaf6);
        const int glyph_w = 4 + static_cast<int>((typed_ * 7919) % 5);
        fill(kX + 10 + col * 10, kY + 10 + line * 18, glyph_w, 12, 0x202020);
        ++typed_;
        marker(kX + 800 - 30, kY + 6);
        return true;
    }
    std::uint64_t typed_ = 0;
};

// Scroll: a 1200 x 800 text view moved up 4 px a tick with XCopyArea and a new band of text
// marks drawn at its bottom; the marker sits beside the view.
class ScrollWorkload : public MarkedWorkload {
public:
    std::pair<int, int> marker_centre() const override { return {kX + 1200 + 8 + 12, kY + 12}; }

private:
    static constexpr int kX = 100, kY = 120;
    bool prepare() override {
        fill(kX, kY, 1200, 800, 0xf4f4ee);
        return true;
    }
    bool draw(std::uint64_t t) override {
        XCopyArea(display_, root_, root_, gc_, kX, kY + 4, 1200, 796, kX, kY);
        fill(kX, kY + 796, 1200, 4, 0xf4f4ee);
        // Every 18 px of scrolling a line of word-like marks; its rows appear band by band.
        const int phase = static_cast<int>((t * 4) % 18);
        if (phase < 12) {
            int x = kX + 8;
            for (std::uint64_t w = (t * 4 / 18) * 7 + 1; x < kX + 1100; w = w * 1103515245 + 12345) {
                const int width = 4 + static_cast<int>((w >> 16) % 40);
                fill(x, kY + 796, width, 4, 0x303030);
                x += width + 6;
            }
        }
        marker(kX + 1200 + 8, kY);
        return true;
    }
};

// Video: a 1280 x 720 smooth moving pattern with grain, the whole picture rewritten each tick
// with XShmPutImage; the marker is part of the picture.
class VideoWorkload : public MarkedWorkload {
public:
    ~VideoWorkload() override {
        if (image_) {
            XShmDetach(display_, &shm_);
            XDestroyImage(image_);
            shmdt(shm_.shmaddr);
        }
    }
    std::pair<int, int> marker_centre() const override { return {kX + 1280 - 40 + 12, kY + 16 + 12}; }

private:
    static constexpr int kX = 320, kY = 180, kW = 1280, kH = 720;
    bool prepare() override {
        if (!XShmQueryExtension(display_)) return false;
        const int screen = DefaultScreen(display_);
        image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, nullptr, &shm_, kW, kH);
        if (!image_) return false;
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * kH, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return false;
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        if (!XShmAttach(display_, &shm_)) return false;
        XSync(display_, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
        for (int i = 0; i < 1024; ++i)
            wave_[i] = static_cast<std::uint8_t>(110 + 90 * std::sin(i * 2 * 3.14159265 / 1024));
        std::uint64_t seed = 12345;
        for (auto& g : grain_) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            g = static_cast<std::int8_t>(static_cast<int>((seed >> 40) % 25) - 12);
        }
        return true;
    }
    bool draw(std::uint64_t t) override {
        const int shift = static_cast<int>(t * 6);
        const std::size_t grain_at = (t * 7919) % (grain_.size() - kW - 8);
        const unsigned long colour = marker_colour(next_change());
        for (int y = 0; y < kH; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(image_->data + static_cast<std::size_t>(y) * image_->bytes_per_line);
            const std::int8_t* grain = grain_.data() + (grain_at + static_cast<std::size_t>(y) * 37) % (grain_.size() - kW);
            const std::uint8_t g = wave_[(y * 2 + shift) & 1023];
            for (int x = 0; x < kW; ++x) {
                const int n = grain[x];
                const int r = wave_[(x + shift) & 1023] + n;
                const int b = wave_[(x + y + shift / 2) & 1023] + n;
                row[x] = static_cast<std::uint32_t>(std::clamp(r, 0, 255)) << 16 |
                         static_cast<std::uint32_t>(std::clamp(g + n, 0, 255)) << 8 |
                         static_cast<std::uint32_t>(std::clamp(b, 0, 255));
            }
            if (y >= 16 && y < 16 + kMarkerSize)
                for (int x = kW - 40; x < kW - 40 + kMarkerSize; ++x) row[x] = static_cast<std::uint32_t>(colour);
        }
        XShmPutImage(display_, root_, gc_, image_, 0, 0, kX, kY, kW, kH, False);
        return true;
    }
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    std::array<std::uint8_t, 1024> wave_{};
    std::vector<std::int8_t> grain_ = std::vector<std::int8_t>(1 << 20);
};

std::unique_ptr<MarkedWorkload> make_workload(int which) {
    if (which == 0) return std::make_unique<TypingWorkload>();
    if (which == 1) return std::make_unique<ScrollWorkload>();
    return std::make_unique<VideoWorkload>();
}

// Argument workload: 0 typing, 1 scroll, 2 video. Argument road: 0 region frames with the
// viewer recording at 30 frames a second, 1 the same at 60, 2 H.264.
void BM_ScreenWorkload(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const int road = static_cast<int>(state.range(1));
    if (road == 2) unsetenv("QUILLMARCH_DISABLE_H264");
    else setenv("QUILLMARCH_DISABLE_H264", "1", 1);
    auto pki = test::TestPki::create();
    if (!pki) {
        state.SkipWithError("no test PKI");
        return;
    }
    auto quic = client_config_from_pem(pki->ca_pem());
    BenchRelay relay(*pki);
    CountingForwarder wire;
    auto workload = make_workload(which);
    if (!quic || !relay.ok() || !wire.start(relay.port()) || !workload->open()) {
        state.SkipWithError("set-up failed (relay, forwarder or display)");
        return;
    }
    HostProcess host(g_self, wire.port(), pki->ca_file().string());
    if (!host.ok()) {
        state.SkipWithError("the host process did not start");
        return;
    }
    std::this_thread::sleep_for(500ms);  // the host registers before the viewer asks for it
    const ViewerCpu viewer_cpu;
    SessionThread viewer(SessionRole::Viewer, relay.port(), *quic);
    RemoteFrameSlot& slot = *viewer.shared().frame_slot;
    const auto [mx, my] = workload->marker_centre();

    std::mutex mutex;
    std::vector<double> delays_ms;
    std::uint64_t last_matched = 0;
    bool measuring = false;
    slot.set_repaint([&, mx = mx, my = my] {
        const auto now = Clock::now();
        auto frame = slot.take_latest();
        if (!frame || frame->width() != 1920 || frame->height() != 1080) return;
        const std::uint8_t* px = frame->image.pixels.data() + (static_cast<std::size_t>(my) * 1920 + mx) * 3;
        const int m = marker_of(px);
        if (m < 0) return;
        auto drawn = workload->drawn(m);
        std::lock_guard lock(mutex);
        if (!drawn || drawn->first <= last_matched) return;
        last_matched = drawn->first;
        if (measuring)
            delays_ms.push_back(std::chrono::duration<double, std::milli>(now - drawn->second).count());
    });

    const auto limit = Clock::now() + 20s;
    bool fps_sent = false;
    while (slot.publish_count() == 0 && Clock::now() < limit) {
        workload->tick();
        std::this_thread::sleep_for(kTick);
    }
    if (slot.publish_count() == 0) {
        slot.set_repaint(std::nullopt);
        state.SkipWithError("the viewer never showed a frame");
        return;
    }
    if (road != 2) {
        viewer.send(SessionCommand{SessionCommand::SetRecordingFps{static_cast<std::uint8_t>(road == 1 ? 60 : 30)}});
        fps_sent = true;
    }
    // A second of the workload before measuring: the pacing settles on the new rate.
    for (auto until = Clock::now() + 1s; Clock::now() < until;) {
        workload->tick();
        std::this_thread::sleep_for(kTick);
    }
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            measuring = true;
        }
        const std::uint64_t frames0 = slot.publish_count();
        const std::uint64_t bytes0 = wire.bytes();
        const auto cpu0 = host.cpu();
        const auto vcpu0 = viewer_cpu.now();
        const auto t0 = Clock::now();
        auto next = t0;
        while (Clock::now() - t0 < kMeasure) {
            workload->tick();
            next += kTick;
            std::this_thread::sleep_until(next);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double frames = static_cast<double>(slot.publish_count() - frames0);
        const double cpu_ms = std::chrono::duration<double, std::milli>(host.cpu() - cpu0).count();
        const double vcpu_ms = std::chrono::duration<double, std::milli>(viewer_cpu.now() - vcpu0).count();
        state.counters["frames_per_s"] = frames / seconds;
        state.counters["wire_bytes_per_s"] = static_cast<double>(wire.bytes() - bytes0) / seconds;
        state.counters["host_cpu_ms_per_frame"] = frames > 0 ? cpu_ms / frames : 0;
        state.counters["viewer_cpu_ms_per_frame"] = frames > 0 ? vcpu_ms / frames : 0;
    }
    slot.set_repaint(std::nullopt);
    if (fps_sent) viewer.send(SessionCommand{SessionCommand::SetRecordingFps{0}});
    std::lock_guard lock(mutex);
    state.counters["delay_median_ms"] = percentile(delays_ms, 0.5);
    state.counters["delay_p95_ms"] = percentile(delays_ms, 0.95);
    state.counters["changes_seen"] = static_cast<double>(delays_ms.size());
}
BENCHMARK(BM_ScreenWorkload)
    ->ArgNames({"workload", "road"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace qm

int main(int argc, char** argv) { return qm::bench::screen_bench_main(argc, argv); }
