// The host's screen on links that are not loopback, end to end through our relay on 127.0.0.1:
// the viewer behind a link of our own with a round trip and random loss, and a viewer that
// reaches the relay through the TLS tunnel while its host uses plain QUIC. On both roads
// (H.264 with video datagrams, and region frames) the picture must keep coming and stay fresh:
// a numbered marker on the host's desktop changes all the time, and the viewer's frames are
// judged by the newest number they show.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "connection/session_screen.h"
#include "connection/telemetry_log.h"
#include "runtime/runtime.h"
#include "screen/screen_frame.h"
#include "session/scripted_peer_kit.h"
#include "session/session_test_kit.h"
#include "support/impaired_link.h"
#include "tunnel/time_limit.h"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include "session/x11_painter_kit.h"

namespace qm::session_test {
namespace {

using Clock = std::chrono::steady_clock;

// ---- a numbered marker on the host's desktop ----------------------------------------------------

// Two squares whose colours give a number of 12 bits (4 levels per colour channel: far enough
// apart to survive JPEG and H.264).
constexpr std::uint64_t kSquare = 96;
constexpr std::uint64_t kMarkerX = 40;
constexpr std::uint64_t kMarkerY = 880;

Rgb digit_colour(std::uint32_t v) {
    return Rgb{static_cast<std::uint8_t>(((v >> 4) & 3) * 85),
               static_cast<std::uint8_t>(((v >> 2) & 3) * 85),
               static_cast<std::uint8_t>((v & 3) * 85)};
}

std::optional<std::uint32_t> digit_at(const ScreenImage& image, std::uint64_t x, std::uint64_t y) {
    if (image.width < x + 1 || image.height < y + 1) return std::nullopt;
    const std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 3;
    std::uint32_t v = 0;
    for (int c = 0; c < 3; ++c) {
        const int level = (p[c] + 42) / 85;
        if (std::abs(p[c] - level * 85) > 30) return std::nullopt;  // between two levels
        v = v << 2 | static_cast<std::uint32_t>(level);
    }
    return v;
}

std::optional<std::uint32_t> marker_of(const ScreenImage& image) {
    const auto hi = digit_at(image, kMarkerX + kSquare / 2, kMarkerY + kSquare / 2);
    const auto lo = digit_at(image, kMarkerX + kSquare * 3 / 2 + 8, kMarkerY + kSquare / 2);
    if (!hi || !lo) return std::nullopt;
    return *hi << 6 | *lo;
}

// Paints the next number every period, and a moving striped area beside it (a busy screen),
// remembering when each number was on the screen.
class Workload {
public:
    explicit Workload(std::chrono::milliseconds period) : period_(period), thread_([this] { run(); }) {}
    ~Workload() {
        stop_.store(true);
        thread_.join();
    }
    std::optional<Clock::time_point> painted_at(std::uint32_t n) {
        std::lock_guard lock(mutex_);
        if (n >= painted_.size() || !painted_[n]) return std::nullopt;
        return painted_[n];
    }

private:
    void run() {
        Painter p;
        p.fill(ScreenRect{0, 0, 1920, 1080}, Rgb{30, 60, 120});
        auto next = Clock::now();
        for (std::uint32_t n = 1; !stop_.load() && p.ok() && n < 4096; ++n) {
            // The low digit first: a capture between the two fills then reads a number no
            // higher than the new one (the other order reads 191 between 127 and 128).
            p.fill(ScreenRect{kMarkerX + kSquare + 8, kMarkerY, kSquare, kSquare}, digit_colour(n & 63));
            p.fill(ScreenRect{kMarkerX, kMarkerY, kSquare, kSquare}, digit_colour(n >> 6));
            {
                std::lock_guard lock(mutex_);
                painted_[n] = Clock::now();
            }
            for (std::uint64_t k = 0; k < 8; ++k) {
                const std::uint64_t x = 600 + (n * 12 + k * 40) % 580;
                const auto v = static_cast<std::uint8_t>(n * 29 + k * 50);
                p.fill(ScreenRect{x, 300, 20, 300},
                       Rgb{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(k * 30)});
            }
            next += period_;
            std::this_thread::sleep_until(next);
        }
    }

    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::array<std::optional<Clock::time_point>, 4096> painted_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the viewer's frames showed over a while.
struct Freshness {
    std::uint64_t fresh = 0;        // frames that showed a newer number than any before
    Clock::duration longest_gap{};  // between two fresh frames (and from the start to the first)
    Clock::duration oldest{};       // the age of the number a fresh frame showed
};

// Watches the slot for `span`: every frame with a newer number is fresh.
asio::awaitable<Freshness> watch(RemoteFrameSlot& slot, Workload& work, std::chrono::seconds span) {
    Freshness f;
    std::uint32_t newest = 0;
    const auto start = Clock::now();
    auto last_fresh = start;
    while (Clock::now() - start < span) {
        if (auto frame = slot.take_latest()) {
            const auto now = Clock::now();
            const auto n = marker_of(frame->image);
            if (n && *n > newest) {
                newest = *n;
                ++f.fresh;
                f.longest_gap = std::max(f.longest_gap, now - last_fresh);
                last_fresh = now;
                if (auto at = work.painted_at(*n)) f.oldest = std::max(f.oldest, now - *at);
            }
        }
        co_await sleep_for(5ms);
    }
    f.longest_gap = std::max(f.longest_gap, Clock::now() - last_fresh);
    co_return f;
}

// The telemetry log, where both sides note their statistics every two seconds.
std::string telemetry_text() {
    auto path = telemetry_log_path();
    if (!path) return {};
    std::ifstream in(*path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ms(Clock::duration d) {
    return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- the fixture -------------------------------------------------------------------------------

class ScreenNetwork : public ::testing::TestWithParam<bool> {
public:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "DISPLAY is not set: these tests capture an X server";
        if (GetParam()) unsetenv("QUILLMARCH_DISABLE_H264");
        else setenv("QUILLMARCH_DISABLE_H264", "1", 1);
        appdata_ = std::filesystem::temp_directory_path() /
                   fmt::format("qm-net-{}-{}", ::getpid(), ++counter_);
        std::filesystem::create_directories(appdata_);
        setenv("LOCALAPPDATA", appdata_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUILLMARCH_DISABLE_H264");
        unsetenv("LOCALAPPDATA");
        std::error_code ec;
        if (!appdata_.empty()) std::filesystem::remove_all(appdata_, ec);
    }

    std::unique_ptr<Side> host() {
        return std::make_unique<Side>(side_config(SessionRole::Host, server->quic(), test_key(1)), quic);
    }
    // A viewer whose link to the relay goes through `link`.
    std::unique_ptr<Side> viewer_through(const test::ImpairedLink& link) {
        const asio::ip::udp::endpoint at(asio::ip::make_address(kLoopback), link.port());
        return std::make_unique<Side>(side_config(SessionRole::Viewer, at, test_key(1)), quic);
    }
    // A viewer that reaches the relay through its TLS tunnel.
    std::unique_ptr<Side> tunnelled_viewer() {
        ConnectionConfig c = side_config(SessionRole::Viewer, server->quic(), test_key(1));
        c.servers.public_relay = fmt::format("tls://127.0.0.1:{}", server->tunnel().port());
        c.servers.relay_certificate = pki.ca_file().string();
        return std::make_unique<Side>(std::move(c), quic);
    }

    static inline int counter_ = 0;
    std::filesystem::path appdata_;
    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
};

std::string road_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "H264" : "RegionFrames";
}

// Waits for the first picture with a marker, at most limit.
asio::awaitable<bool> first_marker(RemoteFrameSlot& slot, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto f = slot.take_latest(); f && marker_of(f->image)) co_return true;
        co_await sleep_for(10ms);
    }
    co_return false;
}

// The sound picture keeps arriving well within a second and shows numbers well under a second
// old on these links; the bounds are loose for a busy machine (every test runs in parallel, under
// sanitizers) and still far below the many seconds of a road that queues or stalls.
constexpr auto kLongestGap = 4s;
constexpr auto kOldest = 4s;

asio::awaitable<void> lossy_body(ScreenNetwork* t) {
    test::ImpairedLink link;
    CO_ASSERT(link.start(t->server->quic().port(), test::Impairment{.round_trip = 20ms, .loss = 0.05}),
              "the link did not start");
    Workload work(40ms);
    auto host = t->host();
    auto viewer = t->viewer_through(link);
    CO_ASSERT(co_await connect_both(*host, *viewer), "the session did not come up");
    RemoteFrameSlot& slot = *viewer->shared->frame_slot;
    CO_ASSERT(co_await first_marker(slot, 30s), "the viewer never showed the host's screen");
    const Freshness f = co_await watch(slot, work, 10s);
    const std::string figures = fmt::format("{} fresh frames, longest gap {}, oldest {}; link {} passed, {} lost",
                                            f.fresh, ms(f.longest_gap), ms(f.oldest), link.passed(),
                                            link.lost());
    std::printf("%s\n", figures.c_str());
    EXPECT_GE(f.fresh, 5u) << figures;
    EXPECT_LT(f.longest_gap, kLongestGap) << figures << "\n" << telemetry_text();
    EXPECT_LT(f.oldest, kOldest) << figures;
    EXPECT_GT(link.lost(), 0u);
    EXPECT_FALSE(viewer->result.has_value());
    co_await close_both(*host, *viewer);
}

TEST_P(ScreenNetwork, ThePictureStaysFreshAtTwentyMillisecondsAndFivePercentLoss) {
    run_on_runtime(lossy_body(this), 55s);
}

asio::awaitable<void> tunnelled_body(ScreenNetwork* t) {
    Workload work(100ms);
    auto host = t->host();
    auto viewer = t->tunnelled_viewer();
    CO_ASSERT(co_await connect_both(*host, *viewer), "the session did not come up");
    RemoteFrameSlot& slot = *viewer->shared->frame_slot;
    CO_ASSERT(co_await first_marker(slot, 20s), "the viewer never showed the host's screen");
    const Freshness f = co_await watch(slot, work, 20s);
    const std::string figures = fmt::format("{} fresh frames, longest gap {}, oldest {}", f.fresh,
                                            ms(f.longest_gap), ms(f.oldest));
    std::printf("%s\n", figures.c_str());
    EXPECT_GE(f.fresh, 10u) << figures;
    EXPECT_LT(f.longest_gap, kLongestGap) << figures << "\n" << telemetry_text();
    EXPECT_FALSE(viewer->result.has_value());
    co_await close_both(*host, *viewer);
}

TEST_P(ScreenNetwork, OnlyTheViewerTunnelledKeepsThePictureComing) {
    run_on_runtime(tunnelled_body(this), 55s);
}

INSTANTIATE_TEST_SUITE_P(BothRoads, ScreenNetwork, ::testing::Values(true, false), road_name);

}  // namespace
}  // namespace qm::session_test
