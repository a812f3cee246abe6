// The host's screen on the viewer, end to end through our relay server on 127.0.0.1: a host loop
// capturing this test's own Xvfb display, a viewer loop decoding into its frame slot, and
// scripted peers that speak the wire themselves where a test must see or send exactly what no
// loop would. Also the tables of the control-message catalogue and of the screen texts.

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "connection/control_catalogue.h"
#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_screen.h"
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

// ---- a second X client that draws on the host's desktop ----------------------------------------

// Keeps a small square of the screen changing, so the host always has a frame to send.
class BusyScreen {
public:
    BusyScreen()
        : thread_([this] {
              Painter p;
              for (int i = 0; !stop_.load() && p.ok(); ++i) {
                  const std::uint8_t v = static_cast<std::uint8_t>(i * 37);
                  p.fill(ScreenRect{1500, 900, 40, 40}, Rgb{v, static_cast<std::uint8_t>(255 - v), 90});
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~BusyScreen() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

ScreenImage screen_now() {
    auto capture = X11ScreenCapture::open();
    if (!capture) return {};
    auto pixels = capture->capture(false);
    if (!pixels) return {};
    return ScreenImage{pixels->width, pixels->height, std::move(pixels->rgb)};
}

// The largest difference of one colour channel; 1000 for pictures of different sizes.
int max_difference(const ScreenImage& a, const ScreenImage& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size())
        return 1000;
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return worst;
}

Rgb pixel_at(const ScreenImage& image, std::uint64_t x, std::uint64_t y) {
    const std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 3;
    return Rgb{p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

// Region frames are lossless or JPEG at quality 100 without chroma subsampling.
constexpr int kJpegTolerance = 24;

// ---- the fixture -------------------------------------------------------------------------------

class ScreenSession : public ::testing::Test {
public:
    void SetUp() override {
        unsetenv("QUILLMARCH_DISABLE_H264");
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "DISPLAY is not set: these tests capture an X server";
        display_ = d;
    }
    void TearDown() override {
        if (!display_.empty()) setenv("DISPLAY", display_.c_str(), 1);
        unsetenv("QUILLMARCH_DISABLE_H264");
    }

    std::unique_ptr<Side> side(SessionRole role) {
        return std::make_unique<Side>(side_config(role, server->quic(), test_key(1)), quic);
    }

    // Runs body on a connection runtime of its own (its blocking pool runs the capture and the
    // decoding), at most limit; the runtime and what still runs on it go when this returns.
    void run(asio::awaitable<void> body, std::chrono::seconds limit = 60s) {
        run_on_runtime(std::move(body), limit);
    }

    std::string display_;
    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
};

// Waits for the slot's next frame that pass accepts, at most limit; the frames taken on the
// way are dropped.
template <class Pass>
asio::awaitable<std::shared_ptr<const PublishedFrame>> frame_where(RemoteFrameSlot& slot, Pass pass,
                                                                   std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto f = slot.take_latest(); f && pass(*f)) co_return f;
        co_await sleep_for(10ms);
    }
    co_return nullptr;
}

std::vector<std::string> screen_errors(Side& side) {
    side.drain();
    std::vector<std::string> out;
    for (const auto& e : side.seen)
        if (auto* s = e.get_if<SessionEvent::ScreenError>()) out.push_back(s->text.value_or(""));
    return out;
}

// ---- host and viewer loops ---------------------------------------------------------------------

asio::awaitable<void> picture_body(Side* host, Side* viewer) {
    Painter painter;
    CO_ASSERT(painter.ok(), "no display for the painter");
    painter.fill(ScreenRect{0, 0, 1920, 1080}, Rgb{30, 60, 120});
    painter.fill(ScreenRect{100, 100, 600, 300}, Rgb{240, 240, 230});
    painter.fill(ScreenRect{900, 500, 300, 400}, Rgb{200, 40, 40});
    const ScreenImage expected = screen_now();
    CO_ASSERT(expected.width == 1920 && expected.height == 1080, "capture of the display failed");

    CO_ASSERT(co_await connect_both(*host, *viewer), "the session did not come up");
    RemoteFrameSlot& slot = *viewer->shared->frame_slot;
    auto first = co_await frame_where(
        slot, [&](const PublishedFrame& f) { return max_difference(f.image, expected) <= kJpegTolerance; },
        20s);
    CO_ASSERT(first, "the viewer never showed the host's screen");

    // A rectangle drawn afterwards arrives as a changed box of exactly its size. The viewer's
    // H.264 announcement restarts the stream with a key frame early in the session, which may
    // carry the first rectangle as a whole picture: then the next rectangle is the test.
    ScreenImage now = expected;
    std::shared_ptr<const PublishedFrame> changed;
    ScreenRect box;
    for (int attempt = 0; attempt < 3; ++attempt) {
        box = ScreenRect{140 + 256 * static_cast<std::uint64_t>(attempt), 150, 100, 60};
        const Rgb colour{20, static_cast<std::uint8_t>(220 - 60 * attempt), 60};
        painter.fill(box, colour);
        for (std::uint64_t y = box.y; y < box.bottom(); ++y)
            for (std::uint64_t x = box.x; x < box.right(); ++x) {
                std::uint8_t* px = now.pixels.data() + (y * now.width + x) * 3;
                px[0] = colour.r, px[1] = colour.g, px[2] = colour.b;
            }
        changed = co_await frame_where(
            slot,
            [&](const PublishedFrame& f) { return near(pixel_at(f.image, box.x + 30, box.y + 20), colour); },
            10s);
        CO_ASSERT(changed, "a drawn rectangle never arrived");
        if (changed->changed) break;
    }
    CO_ASSERT(changed->changed.has_value(), "every frame said the whole picture changed");
    EXPECT_EQ(*changed->changed, box);
    EXPECT_LE(max_difference(changed->image, now), kJpegTolerance);
    EXPECT_TRUE(screen_errors(*viewer).empty());
    co_await close_both(*host, *viewer);
}

TEST_F(ScreenSession, TheViewerShowsTheHostScreenAndThenTheChangedBox) {
    // The region road: with H.264 the stream soon carries whole pictures (avc_test.cpp).
    setenv("QUILLMARCH_DISABLE_H264", "1", 1);
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(picture_body(host.get(), viewer.get()));
}

asio::awaitable<void> next_viewer_body(ScreenSession* t, Side* host, Side* first, Side* second) {
    Painter painter;
    CO_ASSERT(painter.ok(), "no display for the painter");
    painter.fill(ScreenRect{0, 0, 1920, 1080}, Rgb{90, 30, 30});
    painter.fill(ScreenRect{300, 300, 500, 200}, Rgb{250, 250, 250});
    const ScreenImage expected = screen_now();
    CO_ASSERT(co_await connect_both(*host, *first), "the first session did not come up");
    auto shown = co_await frame_where(
        *first->shared->frame_slot,
        [&](const PublishedFrame& f) { return max_difference(f.image, expected) <= kJpegTolerance; }, 20s);
    CO_ASSERT(shown, "the first viewer never showed the screen");
    first->close();
    CO_ASSERT(co_await wait_for_end(*first), "the first viewer did not end");
    CO_ASSERT(co_await wait_for_event(*host, "ViewerNumber none"), "the host was not told");

    // The screen stands still; the next viewer has no picture yet, so the host starts it
    // with a whole key frame instead of the changes since the last viewer's frame.
    auto ex = co_await asio::this_coro::executor;
    start(*second, ex);
    CO_ASSERT(co_await wait_for_event(*second, "Connected true"), "the second session did not come up");
    auto again = co_await frame_where(
        *second->shared->frame_slot,
        [&](const PublishedFrame& f) { return max_difference(f.image, expected) <= kJpegTolerance; }, 20s);
    EXPECT_TRUE(again) << "the second viewer never showed the screen";
    EXPECT_FALSE(second->result.has_value()) << "the second viewer's session ended";
    co_await close_both(*host, *second);
    (void)t;
}

TEST_F(ScreenSession, TheNextViewerOfAHostStartsFromAKeyFrame) {
    // Without H.264 no announcement of the viewer restarts the stream by itself.
    setenv("QUILLMARCH_DISABLE_H264", "1", 1);
    auto host = side(SessionRole::Host);
    auto first = side(SessionRole::Viewer);
    auto second = side(SessionRole::Viewer);
    run(next_viewer_body(this, host.get(), first.get(), second.get()));
}

asio::awaitable<void> capture_failure_body(Side* host, Side* viewer) {
    CO_ASSERT(co_await connect_both(*host, *viewer), "the session did not come up");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (screen_errors(*viewer).empty() && std::chrono::steady_clock::now() < until)
        co_await sleep_for(20ms);
    EXPECT_EQ(screen_errors(*viewer), (std::vector<std::string>{"Не удалось открыть экран"}));
    EXPECT_EQ(screen_errors(*host), (std::vector<std::string>{"Не удалось открыть экран"}));
    // The next captures fail the same way, a second apart: the same text goes out once only.
    co_await sleep_for(2500ms);
    EXPECT_EQ(screen_errors(*viewer).size(), 1u);
    EXPECT_FALSE(viewer->result.has_value()) << "the viewer's session ended";
    co_await close_both(*host, *viewer);
}

TEST_F(ScreenSession, ACaptureFailureReachesTheViewerOnce) {
    // The host's captures open a display that is not there; the viewer needs none.
    setenv("DISPLAY", ":4242", 1);
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(capture_failure_body(host.get(), viewer.get()));
}

// ---- a host loop against a scripted viewer -----------------------------------------------------

// The scripted viewer's side of the handshake, up to the host session.
asio::awaitable<std::unique_ptr<ScriptedPeer>> scripted_viewer(ScreenSession* t, Side* host) {
    static constexpr std::string_view caps[] = {kScreenCaps3};
    co_return co_await handshaken_viewer<ScriptedPeer>(t->server->quic(), t->quic, *host, caps);
}

asio::awaitable<void> pacing_body(ScreenSession* t, Side* host) {
    BusyScreen busy;
    auto peer = co_await scripted_viewer(t, host);
    CO_ASSERT(peer, "the scripted viewer did not reach a host session");
    ScriptedPeer& p = *peer;
    const Bytes ack = control_message(kScreenAck3);

    // Without a round trip the window is one frame: after it nothing comes until the
    // acknowledgement times out (1 s), and then the stream restarts with a key frame.
    auto first = co_await next_with_tag(p, kScreen3, 20s);
    CO_ASSERT(first, "no first frame");
    const auto first_at = std::chrono::steady_clock::now();
    auto second = co_await next_with_tag(p, kScreen3, 5s);
    CO_ASSERT(second, "no frame after the acknowledgement timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - first_at, 600ms) << "a frame came unacknowledged";
    EXPECT_EQ((*second)[kScreen3.size()], kRegionFlagMethodBytes | kRegionFlagKey)
        << "the stream did not restart from a key frame";

    // With acknowledgements the frames flow again, one per acknowledgement.
    int frames = 0;
    const auto flowing = std::chrono::steady_clock::now();
    while (frames < 12 && std::chrono::steady_clock::now() - flowing < 4s) {
        CO_ASSERT(co_await send_sealed(p, ack), "send");
        auto next = co_await next_with_tag(p, kScreen3, 900ms);
        if (!next) break;
        ++frames;
    }
    EXPECT_EQ(frames, 12) << "frames did not resume with acknowledgements";
    EXPECT_FALSE(host->result.has_value());
    host->close();
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
}

TEST_F(ScreenSession, FramesStopWithoutAcknowledgementsAndResumeWithThem) {
    auto host = side(SessionRole::Host);
    run(pacing_body(this, host.get()));
}

// ---- a viewer loop against a scripted host -----------------------------------------------------

ScreenImage small_picture() {
    ScreenImage image{64, 48, Bytes(64 * 48 * 3)};
    for (std::uint64_t y = 0; y < 48; ++y)
        for (std::uint64_t x = 0; x < 64; ++x) {
            std::uint8_t* px = image.pixels.data() + (y * 64 + x) * 3;
            px[0] = static_cast<std::uint8_t>(x * 4), px[1] = static_cast<std::uint8_t>(y * 5), px[2] = 77;
        }
    return image;
}

asio::awaitable<void> scripted_host_body(ScreenSession* t, Side* viewer) {
    auto made = co_await handshaken_host(t->server->quic(), t->quic, *viewer, 56);
    CO_ASSERT(made, made ? "" : made.error().text);
    ScriptedPeer& p = **made;
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), "viewer not connected");

    // A JPEG frame that cannot be decoded is only dropped.
    const Bytes bad_jpeg = control_message(kScreen1, {as_bytes("not a picture")});
    CO_ASSERT(co_await send_sealed(p, bad_jpeg), "send");
    // A region key frame is shown and acknowledged.
    ScreenStreamer streamer;
    auto frame = encode_region_frame(streamer, small_picture(), ChangeExtent::whole_frame());
    CO_ASSERT(frame && frame->size() == 1, "encode");
    CO_ASSERT(co_await send_sealed(p, frame->front()), "send");
    auto acked = co_await next_with_tag(p, kScreenAck3, 5s);
    CO_ASSERT(acked && acked->size() == kScreenAck3.size(), "no acknowledgement");
    auto shown = viewer->shared->frame_slot->take_latest();
    CO_ASSERT(shown, "nothing in the slot");
    EXPECT_LE(max_difference(shown->image, small_picture()), kJpegTolerance);

    // A screen error with more than 1024 bytes of text is no screen error; a short one is.
    const std::string long_text(1025, 'x');
    const Bytes too_long = control_message(kScreenErr1, {as_bytes(long_text)});
    CO_ASSERT(co_await send_sealed(p, too_long), "send");
    const Bytes error = control_message(kScreenErr1, {as_bytes("Сбой захвата")});
    CO_ASSERT(co_await send_sealed(p, error), "send");
    // The cursor kind on the stream, for a connection without datagrams.
    const CursorMessage cursor = build_cursor_message(1, 5);
    CO_ASSERT(co_await send_sealed(p, ByteView(cursor)), "send");
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (screen_errors(*viewer).empty() && std::chrono::steady_clock::now() < until)
        co_await sleep_for(20ms);
    EXPECT_EQ(screen_errors(*viewer), (std::vector<std::string>{"Сбой захвата"}));
    EXPECT_EQ(viewer->shared->remote_cursor.get().shape, 5);

    // A region frame the decoder refuses ends the viewer's session with the decoder's text.
    Bytes no_regions = frame->front();
    no_regions.resize(22);
    store_u32_be(no_regions.data() + 18, 0);
    CO_ASSERT(co_await send_sealed(p, no_regions), "send");
    CO_ASSERT(co_await wait_for_end(*viewer), "the viewer did not end");
    CO_ASSERT(!viewer->result->has_value(), "the viewer ended without an error");
    EXPECT_EQ(viewer->result->error().error.text, "Неверное число участков");
}

TEST_F(ScreenSession, TheViewerShowsAcknowledgesAndEndsOnAMalformedRegionFrame) {
    auto viewer = side(SessionRole::Viewer);
    run(scripted_host_body(this, viewer.get()));
}

// ---- tables ------------------------------------------------------------------------------------

TEST(ControlCatalogue, HoldsEveryControlTagWithItsSizeRule) {
    for (const TagInfo& t : kControlTags) {
        const CatalogueEntry* e = find_catalogue_entry(t.tag);
        ASSERT_NE(e, nullptr) << t.tag;
        EXPECT_EQ(e->info.rule, t.rule) << t.tag;
        EXPECT_EQ(e->info.min_size, t.min_size) << t.tag;
    }
}

TEST(ControlCatalogue, SortsMessagesByTagSizeAndDirection) {
    auto msg = [](std::string_view tag, std::size_t payload) {
        Bytes b(as_bytes(tag).begin(), as_bytes(tag).end());
        b.resize(tag.size() + payload, 'a');
        return b;
    };
    struct Case {
        Bytes message;
        bool host_role;
        Admission expected;
        std::string_view tag;  // the entry found; empty for none
    };
    const Case cases[] = {
        {msg(kPing, 8), false, Admission::Admitted, kPing},
        {msg(kPing, 9), true, Admission::WrongSize, kPing},
        {msg(kScreenCaps3, 1), true, Admission::WrongSize, kScreenCaps3},
        {msg(kScreenErr1, 20), true, Admission::WrongDirection, kScreenErr1},
        {msg(kScreenErr1, 1024), false, Admission::Admitted, kScreenErr1},
        {msg(kScreenErr1, 1025), false, Admission::WrongSize, kScreenErr1},
        {msg(kScreenAck3, 0), false, Admission::WrongDirection, kScreenAck3},
        {msg("QMCURSOR1", 9), false, Admission::Admitted, "QMCURSOR1"},
        {msg("QMCURSOR1", 9), true, Admission::WrongDirection, "QMCURSOR1"},
        {msg(kRelayKick1, 0), true, Admission::NotOnStream, kRelayKick1},
        {msg(kNoise1, 48), true, Admission::NotOnStream, kNoise1},
        {msg("QMVDENC2", 40), false, Admission::NotOnStream, "QMVDENC2"},
        {msg(kClipCaps1, 1), true, Admission::Admitted, kClipCaps1},
        {msg(kClip1, 3), false, Admission::Admitted, kClip1},
        {msg(kFileO2, 30), true, Admission::Admitted, kFileO2},
        {msg("QMNOPE1", 0), true, Admission::UnknownTag, ""},
        {Bytes{}, true, Admission::UnknownTag, ""},
    };
    for (const Case& c : cases) {
        const Classified got = classify_control(c.message, c.host_role);
        SCOPED_TRACE(std::string(as_text(c.message).substr(0, 20)));
        EXPECT_EQ(got.admission, c.expected);
        EXPECT_EQ(got.entry ? got.entry->info.tag : std::string_view{}, c.tag);
    }
}

TEST(ScreenTexts, AvcErrorMessagesKeepPrintableTextOnly) {
    std::string two_hundred;
    for (int i = 0; i < 200; ++i) two_hundred += (i % 10 == 0) ? '\n' : char('a' + i % 26);
    const Bytes built = build_avc_error_message(two_hundred);
    const std::string kept = strip_control_chars(two_hundred, 120);
    EXPECT_EQ(kept.size(), 120u);
    EXPECT_EQ(kept.find('\n'), std::string::npos);
    EXPECT_EQ(parse_avc_error_message(built), kept);
    // Only control characters: the bare tag, which is no error message.
    EXPECT_EQ(build_avc_error_message("\t\r\n").size(), kAvcErr1.size());
    EXPECT_FALSE(parse_avc_error_message(build_avc_error_message("\t\r\n")));
    struct Case {
        Bytes payload;
        bool accepted;
    };
    const Case cases[] = {
        {Bytes{'x'}, true},
        {Bytes(512, 'y'), true},
        {Bytes(513, 'y'), false},
        {Bytes{'a', '\t', 'b'}, false},
        {Bytes{'a', 0xC2, 0x85}, false},  // U+0085 is a control character
        {Bytes{0xD0, 0x9E, 0xD0, 0xBA}, true},
        {Bytes{0xD0}, false},
    };
    for (const Case& c : cases) {
        const Bytes m = control_message(kAvcErr1, {ByteView(c.payload)});
        EXPECT_EQ(parse_avc_error_message(m).has_value(), c.accepted) << m.size();
    }
}

TEST(ScreenTexts, TheFirstShownFrameGivesAStatisticsLine) {
    VideoReceiveStats stats;
    const auto t0 = std::chrono::steady_clock::now();
    auto first = stats.record("jpeg", 1920, 1080, 3ms, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              "viewer_video codec=jpeg width=1920 height=1080 frames=1 interval_ms=0 "
              "decode_avg_us=3000 decode_max_us=3000 gap_max_ms=0 format_changed=true");
    EXPECT_FALSE(stats.record("jpeg", 1920, 1080, 1ms, t0 + 1900ms));
    auto later = stats.record("jpeg", 1920, 1080, 5ms, t0 + 2000ms);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later,
              "viewer_video codec=jpeg width=1920 height=1080 frames=2 interval_ms=2000 "
              "decode_avg_us=3000 decode_max_us=5000 gap_max_ms=1900 format_changed=false");
}

}  // namespace
}  // namespace qm::session_test
