// The host's screen as H.264, end to end through our relay server on 127.0.0.1: the real encoder
// on the host's Xvfb display, the format announcement and confirmation, the key-frame base on the
// control stream and the datagram run after it (with losses on arrival and their repair), and the
// ways back to region frames: the viewer refusing H.264, or the environment switching it off.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "avc_stream/avc_messages.h"
#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_screen.h"
#include "connection/telemetry_log.h"
#include "h264_decoder/h264_decoder_worker.h"
#include "platform/x11_capture.h"
#include "quic/stream_frame.h"
#include "runtime/runtime.h"
#include "screen/screen_frame.h"
#include "screen/screen_streamer.h"
#include "session/scripted_peer_kit.h"
#include "session/session_test_kit.h"
#include "tunnel/time_limit.h"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include "session/x11_painter_kit.h"

namespace qm::session_test {
namespace {

using namespace control;

// ---- pictures on the host's desktop ------------------------------------------------------------

// Keeps a striped area of the screen moving, so that every H.264 frame carries a few kilobytes
// (several datagrams, with parity) and the host always has something to send.
class MovingArea {
public:
    explicit MovingArea(ScreenRect area) : area_(area), thread_([this] { run(); }) {}
    ~MovingArea() {
        stop_.store(true);
        thread_.join();
    }

private:
    void run() {
        Painter p;
        for (std::uint64_t i = 0; !stop_.load() && p.ok(); ++i) {
            for (std::uint64_t k = 0; k < 8; ++k) {
                const std::uint64_t x = area_.x + (i * 12 + k * 40) % (area_.width - 20);
                const auto v = static_cast<std::uint8_t>(i * 29 + k * 50);
                p.fill(ScreenRect{x, area_.y, 20, area_.height},
                       Rgb{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(k * 30)});
            }
            std::this_thread::sleep_for(15ms);
        }
    }

    ScreenRect area_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Rgb pixel_at(const ScreenImage& image, std::uint64_t x, std::uint64_t y) {
    const std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 3;
    return Rgb{p[0], p[1], p[2]};
}

// H.264 at this program's rates keeps flat areas within a few steps of their colour.
bool near(Rgb a, Rgb b, int tolerance = 12) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

struct Box {
    ScreenRect rect;
    Rgb colour;
};

// The picture shows every box in its colour, judged well inside each box (edges blur in H.264).
bool shows(const ScreenImage& image, const std::vector<Box>& boxes) {
    if (image.width != 1920 || image.height != 1080) return false;
    for (const Box& b : boxes) {
        for (const auto& [fx, fy] : {std::pair{1, 1}, std::pair{1, 3}, std::pair{3, 1}, std::pair{3, 3}}) {
            const std::uint64_t x = b.rect.x + b.rect.width * fx / 4;
            const std::uint64_t y = b.rect.y + b.rect.height * fy / 4;
            if (!near(pixel_at(image, x, y), b.colour)) return false;
        }
    }
    return true;
}

void paint(Painter& p, const std::vector<Box>& boxes) {
    for (const Box& b : boxes) p.fill(b.rect, b.colour);
}

// ---- the telemetry log, where both sides note what the H.264 road did ---------------------------

std::string telemetry_text() {
    auto path = telemetry_log_path();
    if (!path) return {};
    std::ifstream in(*path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool logged(std::string_view what) { return telemetry_text().find(what) != std::string::npos; }

// ---- the fixture -------------------------------------------------------------------------------

class AvcSession : public ::testing::Test {
public:
    void SetUp() override {
        unsetenv("QUILLMARCH_DISABLE_H264");
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "DISPLAY is not set: these tests capture an X server";
        appdata_ = std::filesystem::temp_directory_path() /
                   fmt::format("qm-avc-{}-{}", ::getpid(), ++counter_);
        std::filesystem::create_directories(appdata_);
        setenv("LOCALAPPDATA", appdata_.c_str(), 1);
    }
    void TearDown() override {
        set_video_datagram_probe(nullptr);
        unsetenv("QUILLMARCH_DISABLE_H264");
        unsetenv("LOCALAPPDATA");
        std::error_code ec;
        if (!appdata_.empty()) std::filesystem::remove_all(appdata_, ec);
    }

    std::unique_ptr<Side> side(SessionRole role) {
        return std::make_unique<Side>(side_config(role, server->quic(), test_key(1)), quic);
    }

    // Runs body on a connection runtime of its own (its blocking pool runs the capture and the
    // decoding), at most limit.
    void run(asio::awaitable<void> body, std::chrono::seconds limit = 60s) {
        run_on_runtime(std::move(body), limit);
    }

    static inline int counter_ = 0;
    std::filesystem::path appdata_;
    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
};

// Waits for the slot's next frame that shows every box, at most limit.
asio::awaitable<bool> slot_shows(RemoteFrameSlot& slot, const std::vector<Box>& boxes,
                                 std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto f = slot.take_latest(); f && shows(f->image, boxes)) co_return true;
        co_await sleep_for(10ms);
    }
    co_return false;
}

asio::awaitable<bool> until_true(std::function<bool()> condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < until) co_await sleep_for(20ms);
    co_return condition();
}

// Painted in this order; each box is judged where no later one covers it.
const std::vector<Box> kScene = {
    {{0, 0, 1920, 1080}, {30, 60, 120}},
    {{100, 100, 600, 300}, {240, 240, 230}},
    {{900, 500, 300, 400}, {200, 40, 40}},
};
const std::vector<Box> kSceneSeen = {
    {{1300, 700, 400, 300}, {30, 60, 120}},
    kScene[1],
    kScene[2],
};

// ---- both loops --------------------------------------------------------------------------------

asio::awaitable<void> h264_body(Side* host, Side* viewer, std::shared_ptr<VideoDatagramProbe> probe,
                                bool lossy) {
    Painter painter;
    CO_ASSERT(painter.ok(), "no display for the painter");
    paint(painter, kScene);
    CO_ASSERT(co_await connect_both(*host, *viewer), "the session did not come up");
    RemoteFrameSlot& slot = *viewer->shared->frame_slot;
    CO_ASSERT(co_await slot_shows(slot, kSceneSeen, 20s),
              "the viewer never showed the host's screen\n" + telemetry_text());

    // The viewer confirmed the format, the host's encoder took over, and the key frame's base
    // opened a datagram run.
    CO_ASSERT(co_await until_true([&] { return logged("viewer_video codec=h264"); }, 20s),
              "no H.264 picture was shown");
    EXPECT_TRUE(logged("viewer_avc_prepare format=AvcFormat { width: 1920, height: 1080, fps: 60 }"));
    {
        // A busy machine encodes and decodes slower (and may cost key frames): what counts is
        // that frames keep coming as datagrams, not how many a second.
        MovingArea moving(ScreenRect{1000, 100, 600, 300});
        CO_ASSERT(co_await until_true([&] { return probe->frames.load() >= 20; }, 30s),
                  fmt::format("frames did not arrive as datagrams: {} of {} received\n{}",
                              probe->frames.load(), probe->received.load(), telemetry_text()));
        if (lossy) {
            CO_ASSERT(co_await until_true(
                          [&] { return probe->recovered.load() > 0 && probe->resyncs.load() > 0; },
                          30s),
                      "losses were neither repaired nor resynchronised");
        }
    }
    // Still flowing: the next change of the screen reaches the viewer.
    const std::vector<Box> changed = {{{300, 600, 400, 300}, {30, 200, 60}}};
    paint(painter, changed);
    EXPECT_TRUE(co_await slot_shows(slot, changed, 10s)) << "a change after the run never arrived";
    if (lossy) {
        EXPECT_GT(probe->lost.load(), probe->received.load() / 25) << "fewer losses than asked";
    }
    EXPECT_FALSE(logged("viewer_avc_rejected=")) << telemetry_text();
    EXPECT_FALSE(logged("encoder_avc_error=")) << telemetry_text();
    EXPECT_FALSE(viewer->result.has_value());
    co_await close_both(*host, *viewer);
}

TEST_F(AvcSession, TheHostScreenReachesTheViewerAsH264OverTheStreamAndDatagrams) {
    auto probe = std::make_shared<VideoDatagramProbe>();
    set_video_datagram_probe(probe);
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(h264_body(host.get(), viewer.get(), probe, false));
    EXPECT_EQ(probe->lost.load(), 0u);
}

TEST_F(AvcSession, LostDatagramsAreRepairedOrResynchronisedAndTheVideoFlows) {
    // A deterministic 5.5 %: one datagram in twenty, and now and then the one after it as well,
    // which no parity group can repair.
    auto probe = std::make_shared<VideoDatagramProbe>();
    probe->lose = [](std::uint64_t n) { return n % 20 == 7 || n % 200 == 8; };
    set_video_datagram_probe(probe);
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(h264_body(host.get(), viewer.get(), probe, true));
}

asio::awaitable<void> disabled_body(Side* host, Side* viewer,
                                    std::shared_ptr<VideoDatagramProbe> probe) {
    Painter painter;
    CO_ASSERT(painter.ok(), "no display for the painter");
    paint(painter, kScene);
    CO_ASSERT(co_await connect_both(*host, *viewer), "the session did not come up");
    RemoteFrameSlot& slot = *viewer->shared->frame_slot;
    CO_ASSERT(co_await slot_shows(slot, kSceneSeen, 20s), "the viewer never showed the host's screen");
    {
        MovingArea moving(ScreenRect{1000, 100, 600, 300});
        co_await sleep_for(1500ms);
    }
    const std::vector<Box> changed = {{{300, 600, 400, 300}, {30, 200, 60}}};
    paint(painter, changed);
    EXPECT_TRUE(co_await slot_shows(slot, changed, 10s));
    EXPECT_TRUE(logged("viewer_video codec=jpeg"));
    EXPECT_FALSE(logged("codec=h264"));
    EXPECT_FALSE(logged("viewer_avc_prepare"));
    EXPECT_EQ(probe->received.load(), 0u);
    co_await close_both(*host, *viewer);
}

TEST_F(AvcSession, TheEnvironmentKeepsBothSidesOnRegionFrames) {
    setenv("QUILLMARCH_DISABLE_H264", "yes", 1);
    auto probe = std::make_shared<VideoDatagramProbe>();
    set_video_datagram_probe(probe);
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(disabled_body(host.get(), viewer.get(), probe));
}

// ---- a host loop against a scripted viewer that refuses H.264 ----------------------------------

asio::awaitable<std::unique_ptr<ScriptedPeer>> scripted_viewer(AvcSession* t, Side* host) {
    static constexpr std::string_view caps[] = {kScreenCaps3, kAvcCaps1, kAvcTurbo2, kAvcTurbo3};
    co_return co_await handshaken_viewer<ScriptedPeer>(t->server->quic(), t->quic, *host, caps);
}

bool is_screen_message(ByteView m) {
    return has_tag(m, kScreen3) || has_tag(m, kScreen1) || has_tag(m, kScreenH) ||
           has_tag(m, kVBase2) || has_tag(m, kAvcFmt1);
}

asio::awaitable<void> refusing_viewer_body(AvcSession* t, Side* host) {
    Painter painter;
    CO_ASSERT(painter.ok(), "no display for the painter");
    paint(painter, kScene);
    MovingArea moving(ScreenRect{1000, 100, 600, 300});
    auto peer = co_await scripted_viewer(t, host);
    CO_ASSERT(peer, "the scripted viewer did not reach a host session");
    ScriptedPeer& p = *peer;
    const Bytes ack = control_message(kScreenAck3);

    // Region frames, acknowledged, until the encoder's format is announced.
    Result<Bytes> announced = fail(ErrorKind::TimedOut, "none");
    for (;;) {
        announced = co_await next_where(p, is_screen_message, 20s);
        CO_ASSERT(announced, "no format announcement");
        if (has_tag(*announced, kAvcFmt1)) break;
        CO_ASSERT(has_tag(*announced, kScreen3) || has_tag(*announced, kScreen1),
                  "H.264 before the format was confirmed");
        CO_ASSERT(co_await send_sealed(p, ack), "send");
    }
    auto format = parse_avc_format_message(payload_of(*announced, kAvcFmt1));
    CO_ASSERT(format, "a malformed announcement");
    EXPECT_EQ(format->format, (AvcFormat{1920, 1080, 60}));

    // The viewer refuses: the text first, then the switch-off.
    const Bytes refusal = build_avc_error_message("prepare: Декодер H.264 недоступен");
    CO_ASSERT(co_await send_sealed(p, refusal), "send");
    const Bytes off = control_message(kAvcOff1);
    CO_ASSERT(co_await send_sealed(p, off), "send");

    // From then on only region frames, each acknowledged; no announcement, key frame or
    // H.264 frame ever comes again.
    int regions = 0;
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until && regions < 20) {
        auto m = co_await next_where(p, is_screen_message, 2s);
        CO_ASSERT(m, "the host stopped sending frames");
        CO_ASSERT(has_tag(*m, kScreen3) || has_tag(*m, kScreen1),
                  std::string(as_text(ByteView(*m).first(9))));
        ++regions;
        CO_ASSERT(co_await send_sealed(p, ack), "send");
    }
    EXPECT_GE(regions, 5);
    EXPECT_TRUE(logged("peer_avc_error=prepare: Декодер H.264 недоступен"));
    EXPECT_TRUE(logged("peer_avc_off"));
    EXPECT_FALSE(host->result.has_value());
    host->close();
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
}

TEST_F(AvcSession, AHostWhoseViewerRefusesH264StaysOnRegionFrames) {
    auto host = side(SessionRole::Host);
    run(refusing_viewer_body(this, host.get()));
}

// ---- a viewer loop against a scripted host -----------------------------------------------------

asio::awaitable<void> scripted_host_body(AvcSession* t, Side* viewer) {
    auto made = co_await handshaken_host(t->server->quic(), t->quic, *viewer);
    CO_ASSERT(made, made ? "" : made.error().text);
    ScriptedPeer& p = **made;
    CO_ASSERT(co_await next_with_tag(p, kAvcCaps1, 5s), "the viewer did not offer H.264");

    // An announced format is prepared and confirmed with the same thirteen bytes.
    const AvcAnnouncement announcement{7, AvcFormat{320, 240, 30}};
    auto fmt1 = build_avc_format_message(kAvcFmt1, announcement);
    CO_ASSERT(fmt1, "format message");
    CO_ASSERT(co_await send_sealed(p, *fmt1), "send");
    auto ready = co_await next_with_tag(p, kAvcRdy1, 10s);
    CO_ASSERT(ready, "no confirmation");
    EXPECT_EQ(ready->size(), 22u);
    EXPECT_EQ(parse_avc_format_message(payload_of(*ready, kAvcRdy1)), announcement);

    // A frame of another size than the confirmed one cannot be decoded here: the viewer says
    // why, then turns H.264 off, and its session goes on with region frames.
    const Bytes unit = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    auto frame = build_h264_frame_message(640, 480, 30, unit, 1);
    CO_ASSERT(frame, "frame message");
    CO_ASSERT(co_await send_sealed(p, *frame), "send");
    auto refusal = co_await next_where(
        p, [](ByteView m) { return has_tag(m, kAvcErr1) || has_tag(m, kAvcOff1); }, 10s);
    CO_ASSERT(refusal, "no refusal");
    EXPECT_EQ(parse_avc_error_message(*refusal), std::string(kH264NotAgreedText));
    auto off = co_await next_where(p, [](ByteView m) { return has_tag(m, kAvcOff1) || has_tag(m, kAvcErr1); }, 5s);
    CO_ASSERT(off, "no switch-off");
    EXPECT_EQ(*off, control_message(kAvcOff1));
    EXPECT_TRUE(logged(std::string("viewer_avc_rejected=") + std::string(kH264NotAgreedText)));

    // Later announcements are ignored, and region frames are still shown and acknowledged.
    const AvcAnnouncement again{8, AvcFormat{320, 240, 30}};
    auto fmt2 = build_avc_format_message(kAvcFmt1, again);
    CO_ASSERT(co_await send_sealed(p, *fmt2), "send");
    ScreenStreamer streamer;
    ScreenImage picture{64, 48, Bytes(64 * 48 * 3, 90)};
    auto region = encode_region_frame(streamer, picture, ChangeExtent::whole_frame());
    CO_ASSERT(region && region->size() == 1, "encode");
    CO_ASSERT(co_await send_sealed(p, region->front()), "send");
    auto next = co_await next_where(
        p, [](ByteView m) { return has_tag(m, kScreenAck3) || has_tag(m, kAvcRdy1); }, 5s);
    CO_ASSERT(next, "the region frame was not acknowledged");
    EXPECT_TRUE(has_tag(*next, kScreenAck3)) << "a later format was prepared after the refusal";
    EXPECT_FALSE(viewer->result.has_value());
    viewer->close();
    CO_ASSERT(co_await wait_for_end(*viewer), "the viewer did not end");
}

TEST_F(AvcSession, AViewerThatCannotDecodeSaysWhyAndTurnsH264Off) {
    auto viewer = side(SessionRole::Viewer);
    run(scripted_host_body(this, viewer.get()));
}

// ---- the viewer's frame receiver with a stand-in decoder ---------------------------------------

// Decodes an access unit to a picture of the format filled with the unit's last byte; 0 gives no
// picture, 0xFF an error. Formats 64 pixels wide cannot be made.
class FillDecoder final : public H264DecoderCodec {
public:
    explicit FillDecoder(AvcFormat f) : format_(f) {}
    Result<std::optional<ScreenImage>> decode(ByteView unit, std::int64_t,
                                              std::chrono::steady_clock::time_point) override {
        const std::uint8_t v = unit.back();
        if (v == 0xFF) return fail(ErrorKind::InvalidData, "Сбой декодера");
        if (v == 0) return std::optional<ScreenImage>{};
        return ScreenImage{format_.width, format_.height, Bytes(format_.width * format_.height * 3, v)};
    }

private:
    AvcFormat format_;
};

Result<std::unique_ptr<H264DecoderCodec>> fill_decoder(const AvcFormat& f) {
    if (f.width == 64) return fail(ErrorKind::Other, "Нет декодера");
    return std::unique_ptr<H264DecoderCodec>(std::make_unique<FillDecoder>(f));
}

constexpr AvcFormat kSmall{320, 240, 30};

Bytes h264_message(std::uint8_t fill, AvcFormat f = kSmall) {
    const Bytes unit = {0, 0, 0, 1, 0x65, 0x88, fill};
    static std::int64_t timestamp = 0;
    return *build_h264_frame_message(f.width, f.height, f.fps, unit, ++timestamp);
}

Bytes region_message() {
    ScreenStreamer streamer;
    auto frames = encode_region_frame(streamer, ScreenImage{64, 48, Bytes(64 * 48 * 3, 90)},
                                      ChangeExtent::whole_frame());
    return frames->front();
}

// A running frame receiver, fed and heard by the test.
struct Receiving {
    Sender<FrameFeed> feed;
    Receiver<VideoReceiveEvent> reports;
    std::shared_ptr<RemoteFrameSlot> slot = std::make_shared<RemoteFrameSlot>();
    TaskHandle<void> task;

    asio::awaitable<void> start() {
        // Roomier than the session's feed: the test puts a few frames in without waiting.
        auto [ftx, frx] = make_channel<FrameFeed>(8);
        auto [rtx, rrx] = make_channel<VideoReceiveEvent>(2);
        feed = std::move(ftx);
        reports = std::move(rrx);
        auto ex = co_await asio::this_coro::executor;
        task = spawn(ex, receive_video_frames(std::move(frx), std::move(rtx), slot, fill_decoder));
    }
    // Not a coroutine: the values passed are braced temporaries, which must not live inside a
    // co_await expression.
    void send(FrameFeed::Value v) { EXPECT_TRUE(feed.try_send(FrameFeed{std::move(v)})); }
    // The next report, as text, within 5 s; "none" when none came.
    asio::awaitable<std::string> next() {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            if (auto r = reports.try_receive()) co_return describe_report(*r);
            co_await sleep_for(2ms);
        }
        co_return "none";
    }
    // The fill byte of the slot's newest picture; -1 without one.
    int shown() {
        auto f = slot->take_latest();
        return f && !f->image.pixels.empty() ? f->image.pixels[0] : -1;
    }

    static std::string describe_report(const VideoReceiveEvent& e) {
        return std::visit(
            [](const auto& v) -> std::string {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, VideoReceiveEvent::Shown>) return "Shown";
                else if constexpr (std::is_same_v<V, VideoReceiveEvent::BaseShown>)
                    return fmt::format("BaseShown {}", v.base);
                else if constexpr (std::is_same_v<V, VideoReceiveEvent::Resync>)
                    return fmt::format("Resync {}", v.base);
                else if constexpr (std::is_same_v<V, VideoReceiveEvent::Rejected>)
                    return "Rejected " + v.text;
                else if constexpr (std::is_same_v<V, VideoReceiveEvent::Prepared>)
                    return fmt::format("Prepared {} {}x{}@{}", v.number, v.format.width,
                                       v.format.height, v.format.fps);
                else return "Failed " + v.text;
            },
            e.value);
    }
};

FrameFeed::Value format_feed(std::uint64_t number, AvcFormat f = kSmall) {
    return FrameFeed::AvcFormat{AvcAnnouncement{number, f}};
}

asio::awaitable<void> receiver_body() {
    {
        // Prepared, then every origin of a frame with its own report.
        Receiving r;
        co_await r.start();
        r.send(format_feed(7));
        EXPECT_EQ(co_await r.next(), "Prepared 7 320x240@30");
        r.send(FrameFeed::KeyFrame{h264_message(50), 3});
        EXPECT_EQ(co_await r.next(), "BaseShown 3");
        EXPECT_EQ(r.shown(), 50);
        // A key frame that gives no picture still confirms its base.
        r.send(FrameFeed::KeyFrame{h264_message(0), 4});
        EXPECT_EQ(co_await r.next(), "BaseShown 4");
        EXPECT_EQ(r.shown(), -1);
        // Datagram frames are shown without a report; stream frames are acknowledged.
        r.send(FrameFeed::Datagram{h264_message(60)});
        r.send(FrameFeed::Stream{h264_message(70)});
        EXPECT_EQ(co_await r.next(), "Shown");
        EXPECT_EQ(r.shown(), 70);
        // The same format again is confirmed at the next check, under its new number.
        r.send(format_feed(8));
        EXPECT_EQ(co_await r.next(), "Prepared 8 320x240@30");
        // A frame of another format than the prepared one ends H.264, not the session; later
        // H.264 frames and formats are dropped, region frames go on.
        r.send(FrameFeed::Stream{h264_message(80, AvcFormat{640, 480, 30})});
        EXPECT_EQ(co_await r.next(), std::string("Rejected ") + std::string(kH264NotAgreedText));
        r.send(format_feed(9));
        r.send(FrameFeed::Stream{h264_message(91)});
        r.send(FrameFeed::Stream{region_message()});
        EXPECT_EQ(co_await r.next(), "Shown");
        EXPECT_EQ(r.shown(), 90);  // the region picture, not the dropped H.264 frame
    }
    {
        // A frame before any format cannot be agreed.
        Receiving r;
        co_await r.start();
        r.send(FrameFeed::Stream{h264_message(10)});
        EXPECT_EQ(co_await r.next(), std::string("Rejected ") + std::string(kH264NotAgreedText));
    }
    {
        // A decoder that cannot be made, and one that fails on a frame.
        Receiving r;
        co_await r.start();
        r.send(format_feed(1, AvcFormat{64, 48, 30}));
        EXPECT_EQ(co_await r.next(), "Rejected prepare: Нет декодера");
        Receiving q;
        co_await q.start();
        q.send(format_feed(2));
        EXPECT_EQ(co_await q.next(), "Prepared 2 320x240@30");
        q.send(FrameFeed::Stream{h264_message(0xFF)});
        EXPECT_EQ(co_await q.next(), "Rejected Сбой декодера");
        EXPECT_TRUE(logged("decoder_avc_error=Сбой декодера"));
    }
}

TEST_F(AvcSession, TheFrameReceiverAnswersEachOriginAndRefusesForGood) {
    run(receiver_body());
}

// A region frame too big for one message arrives in parts, each a region frame of its own. The
// picture is shown once, after its last part, whole: never the first rows over the old picture.
asio::awaitable<void> split_receiver_body() {
    Receiving r;
    co_await r.start();
    // Noise, which neither zlib nor JPEG make small, on a screen big enough to need parts.
    const std::uint64_t w = 2048, h = 1536;
    ScreenImage image{w, h, Bytes(w * h * 3)};
    std::uint32_t x = 2463534242u;
    for (auto& b : image.pixels) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    const Bytes painted = image.pixels;
    ScreenStreamer streamer;
    auto parts = encode_region_frame(streamer, std::move(image), ChangeExtent::whole_frame());
    CO_ASSERT(parts && parts->size() >= 2, "the key frame fits one message");
    const std::uint64_t before = r.slot->publish_count();
    for (std::size_t i = 0; i < parts->size(); ++i) {
        // Each part is acknowledged; only the last one shows the picture.
        r.send(FrameFeed::Stream{(*parts)[i]});
        EXPECT_EQ(co_await r.next(), "Shown") << "part " << i;
        const bool last = i + 1 == parts->size();
        EXPECT_EQ(r.slot->publish_count(), before + (last ? 1 : 0)) << "part " << i;
    }
    auto shown = r.slot->take_latest();
    CO_ASSERT(shown, "no picture");
    EXPECT_FALSE(shown->changed.has_value()) << "a key frame changes the whole picture";
    CO_ASSERT(shown->image.pixels.size() == painted.size(), "size");
    std::size_t off = 0;
    for (std::size_t i = 0; i < painted.size(); ++i)
        if (std::abs(int(shown->image.pixels[i]) - int(painted[i])) > 40) ++off;
    EXPECT_LT(off, painted.size() / 1000);
}

TEST_F(AvcSession, ARegionFrameInSeveralMessagesIsShownOnceAndWhole) {
    run(split_receiver_body());
}

}  // namespace
}  // namespace qm::session_test
