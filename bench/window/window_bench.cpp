// The viewer's window on this machine's display (run under Xvfb: the GL is Mesa's llvmpipe, so
// every drawn frame costs real CPU): the remote view of the real application object, fed with
// 1920 x 1080 frames by a thread that stands in for the session. Two phases: a changing picture
// (a moving square, 60 frames a second, each frame's changed rectangle given) and a still one
// (no new frames). Measured per phase: frames the window drew and showed per second, and the
// process's CPU time (the feeding thread's own excluded) per second and per drawn frame.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include <imgui.h>

#include "connection/connection_handle.h"
#include "interface/panels/remote_view.h"
#include "interface/window_shell.h"
#include "main/client_app.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kW = 1920, kH = 1080;
constexpr auto kPhase = 5s;

double process_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double thread_cpu_s(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Publishes frames of a moving square on a desktop-like picture while `moving` is set.
class Feeder {
public:
    explicit Feeder(std::shared_ptr<RemoteFrameSlot> slot) : slot_(std::move(slot)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }
    void set_moving(bool on) { moving_ = on; }
    double cpu_s() const { return cpu_s_.load(); }
    std::uint64_t published() const { return published_.load(); }

private:
    void run() {
        clockid_t clock{};
        pthread_getcpuclockid(pthread_self(), &clock);
        ScreenImage image{kW, kH, Bytes(kW * kH * 3, 0)};
        for (std::uint64_t y = 0; y < kH; ++y)
            for (std::uint64_t x = 0; x < kW; ++x) {
                std::uint8_t* p = image.pixels.data() + (y * kW + x) * 3;
                p[0] = static_cast<std::uint8_t>(40 + (x / 8) % 3 * 20);
                p[1] = static_cast<std::uint8_t>(80 + (y / 14) % 2 * 100);
                p[2] = 160;
            }
        slot_->publish(RemoteFrame{image, std::nullopt});
        ++published_;
        std::uint64_t t = 0, square_x = 100;
        auto next = Clock::now();
        while (!stop_) {
            next += 16ms;
            std::this_thread::sleep_until(next);
            if (moving_) {
                // Erase the square, move it 8 px, draw it: one rectangle changed.
                const std::uint64_t old_x = square_x;
                square_x = 100 + (t * 8) % 1500;
                const std::uint64_t left = std::min(old_x, square_x), right = std::max(old_x, square_x) + 200;
                for (std::uint64_t y = 400; y < 600; ++y)
                    for (std::uint64_t x = left; x < right; ++x) {
                        std::uint8_t* p = image.pixels.data() + (y * kW + x) * 3;
                        const bool in = x >= square_x && x < square_x + 200;
                        p[0] = in ? static_cast<std::uint8_t>(t * 5) : 30;
                        p[1] = in ? 220 : 30;
                        p[2] = in ? 40 : 30;
                    }
                slot_->publish(RemoteFrame{image, ScreenRect{left, 400, right - left, 200}});
                ++published_;
                ++t;
            }
            cpu_s_ = thread_cpu_s(clock);
        }
    }

    std::shared_ptr<RemoteFrameSlot> slot_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> moving_{true};
    std::atomic<double> cpu_s_{0};
    std::atomic<std::uint64_t> published_{0};
    std::thread thread_;
};

struct PhaseFigures {
    double drawn_per_s = 0;
    double cpu_cores = 0;
    double cpu_ms_per_drawn = 0;
};

// The remote view as the window shows it while connected: the picture and the canvas, asked to
// repaint every 16 ms as the frame loop's schedule does for a shown remote view.
class RemoteViewWindow : public WindowApp {
public:
    explicit RemoteViewWindow(GuiContext& gui) : app_(gui) {
        shared_ = std::make_shared<SessionShared>(true);
        auto [tx, rx] = make_channel<SessionCommand>(unbounded_capacity);
        auto [etx, erx] = make_channel<SessionEvent>(unbounded_capacity);
        events_tx_ = std::move(etx);
        commands_rx_ = std::move(rx);
        app_.viewer_connection = ConnectionHandle{std::move(erx), std::move(tx), shared_};
        app_.viewer_session_active = true;
        app_.control_permission = ControlPermission::ViewOnly;
        const RepaintHandle repaint = gui.repaint().handle();
        shared_->frame_slot->set_repaint([repaint] { repaint.request(); });
        feeder_ = std::make_unique<Feeder>(shared_->frame_slot);
        start_ = Clock::now();
    }
    ~RemoteViewWindow() override { shared_->frame_slot->set_repaint(std::nullopt); }

    void update(GuiContext& gui, const FrameInput&) override {
        const ImGuiViewport* v = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(v->Pos);
        ImGui::SetNextWindowSize(v->Size);
        ImGui::Begin("remote", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        draw_remote_picture(gui, app_);
        app_.draw_remote_canvas(gui);
        ImGui::End();
        while (commands_rx_.try_receive()) {
        }
        gui.request_repaint_after(16ms);
        step(gui);
    }

    PhaseFigures changing, still;
    bool finished = false;

private:
    // Warm-up, then the changing phase, then the still one.
    void step(GuiContext& gui) {
        const auto now = Clock::now();
        const auto mark = [&](PhaseFigures& out) {
            const double s = std::chrono::duration<double>(now - phase_start_).count();
            const double cpu = (process_cpu_s() - cpu0_) - (feeder_->cpu_s() - feeder_cpu0_);
            const double drawn = static_cast<double>(gui.frames_presented() - drawn0_);
            out.drawn_per_s = drawn / s;
            out.cpu_cores = cpu / s;
            out.cpu_ms_per_drawn = drawn > 0 ? cpu * 1000 / drawn : 0;
        };
        const auto begin = [&] {
            phase_start_ = now;
            cpu0_ = process_cpu_s();
            feeder_cpu0_ = feeder_->cpu_s();
            drawn0_ = gui.frames_presented();
        };
        switch (phase_) {
        case 0:
            if (now - start_ >= 2s) {
                begin();
                phase_ = 1;
            }
            break;
        case 1:
            if (now - phase_start_ >= kPhase) {
                mark(changing);
                feeder_->set_moving(false);
                phase_ = 2;
                settle_ = now;
            }
            break;
        case 2:
            if (now - settle_ >= 500ms) {
                begin();
                phase_ = 3;
            }
            break;
        case 3:
            if (now - phase_start_ >= kPhase) {
                mark(still);
                finished = true;
                gui.request_close();
            }
            break;
        }
    }

    ClientApp app_;
    std::shared_ptr<SessionShared> shared_;
    Sender<SessionEvent> events_tx_;
    Receiver<SessionCommand> commands_rx_;
    std::unique_ptr<Feeder> feeder_;
    Clock::time_point start_, phase_start_, settle_;
    double cpu0_ = 0, feeder_cpu0_ = 0;
    std::uint64_t drawn0_ = 0;
    int phase_ = 0;
};

void BM_RemoteViewWindow(benchmark::State& state) {
    for (auto _ : state) {
        PhaseFigures changing, still;
        bool finished = false;
        WindowOptions options;
        options.title = "remote view";
        options.inner_width = 1280;
        options.inner_height = 760;
        auto ran = run_native(options, [&](GuiContext& gui) -> std::unique_ptr<WindowApp> {
            struct Reporter : RemoteViewWindow {
                Reporter(GuiContext& g, PhaseFigures& c, PhaseFigures& s, bool& f)
                    : RemoteViewWindow(g), c_(c), s_(s), f_(f) {}
                ~Reporter() override {
                    c_ = changing;
                    s_ = still;
                    f_ = finished;
                }
                PhaseFigures& c_;
                PhaseFigures& s_;
                bool& f_;
            };
            return std::make_unique<Reporter>(gui, changing, still, finished);
        });
        if (!ran || !finished) {
            state.SkipWithError(ran ? "the window closed early" : ran.error().text.c_str());
            return;
        }
        state.counters["changing_drawn_per_s"] = changing.drawn_per_s;
        state.counters["changing_cpu_cores"] = changing.cpu_cores;
        state.counters["changing_cpu_ms_per_drawn"] = changing.cpu_ms_per_drawn;
        state.counters["still_drawn_per_s"] = still.drawn_per_s;
        state.counters["still_cpu_cores"] = still.cpu_cores;
        state.counters["still_cpu_ms_per_drawn"] = still.cpu_ms_per_drawn;
    }
}
BENCHMARK(BM_RemoteViewWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
