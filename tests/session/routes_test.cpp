// The LAN direct screen in whole sessions, inside a network namespace of the test's own: our
// relay on its loopback, the direct channel on a private address of a veth link in it. A host
// loop capturing this test's Xvfb display and a viewer loop switch the screen to the direct
// channel and back to the relay when the channel breaks; scripted peers send what no loop would
// (a repeated request, an oversized offer, a late confirmation). Needs root; nothing leaves the
// namespace.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_routes.h"
#include "direct_screen/channel.h"
#include "direct_screen/control.h"
#include "direct_screen/frame.h"
#include "platform/x11_capture.h"
#include "quic/stream_frame.h"
#include "records/session_records.h"
#include "runtime/runtime.h"
#include "screen/screen_frame.h"
#include "screen/screen_streamer.h"
#include "session/scripted_peer_kit.h"
#include "session/session_test_kit.h"
#include "relay_network/server_connection.h"
#include "tunnel/time_limit.h"
#include "wan_direct/probe_tap.h"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::session_test {
namespace {

using namespace control;

const asio::ip::address_v4 kLanAddress = asio::ip::make_address_v4("10.77.0.1");

// This process's own network: loopback for the relay and 10.77.0.1 on a veth link for the
// direct channel. Before any socket or thread of the test exists.
bool enter_private_network() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up && ip link add qmlan0 type veth peer name qmlan1 && "
                       "ip addr add 10.77.0.1/24 dev qmlan0 && ip link set qmlan0 up && "
                       "ip link set qmlan1 up >/dev/null 2>&1") == 0;
}

// Keeps a small square of the screen changing, so the host always has a frame to send.
class BusyScreen {
public:
    BusyScreen()
        : thread_([this] {
              x11_init_threads();
              Display* d = XOpenDisplay(nullptr);
              if (!d) return;
              GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
              for (int i = 0; !stop_.load(); ++i) {
                  XSetForeground(d, gc, static_cast<unsigned long>(i * 2654435761u) & 0xffffff);
                  XFillRectangle(d, DefaultRootWindow(d), gc, 1500, 900, 40, 40);
                  XSync(d, False);
                  std::this_thread::sleep_for(10ms);
              }
              XFreeGC(d, gc);
              XCloseDisplay(d);
          }) {}
    ~BusyScreen() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct RoutePeer : ScriptedPeer {
    using ScriptedPeer::ScriptedPeer;
    bool ack_frames = true;  // a scripted viewer acknowledges the relay's screen frames
    std::size_t offers = 0;  // "QMLANSOFFER1" messages opened so far
};

// The next opened message whose tag is tag (others are skipped, screen frames acknowledged),
// within d.
asio::awaitable<Result<Bytes>> next_with_tag(RoutePeer& p, std::string_view tag,
                                             std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) co_return fail(ErrorKind::TimedOut, "none");
        auto f = co_await frame_within(p.peer.stream, left);
        if (!f) co_return f;
        auto m = p.secure.open(SecureChannel::Ordered, *f);
        if (!m) continue;
        if (has_tag(*m, kLanSOffer1)) ++p.offers;
        if (has_tag(*m, tag)) co_return m;
        if (p.ack_frames && has_tag(*m, kScreen3)) {
            const Bytes ack = control_message(kScreenAck3);
            if (auto r = co_await send_sealed(p, ack); !r) co_return fail(r.error());
        }
    }
}

// Waits for a statistics event, after those already seen, that passes.
template <class Pass>
asio::awaitable<std::optional<StatsSnapshot>> stats_where(Side& side, Pass pass,
                                                          std::chrono::milliseconds limit = 10s) {
    side.drain();
    const std::size_t from = side.seen.size();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        side.drain();
        for (std::size_t i = from; i < side.seen.size(); ++i)
            if (auto* st = side.seen[i].get_if<SessionEvent::Stats>(); st && pass(st->stats))
                co_return st->stats;
        co_await sleep_for(50ms);
    }
    co_return std::nullopt;
}

asio::awaitable<bool> slot_advances(RemoteFrameSlot& slot, std::uint64_t frames,
                                    std::chrono::milliseconds limit = 10s) {
    const std::uint64_t start = slot.publish_count();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (slot.publish_count() < start + frames && std::chrono::steady_clock::now() < until)
        co_await sleep_for(20ms);
    co_return slot.publish_count() >= start + frames;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

const std::string kDirectStatus = "Status " + std::string(kLanScreenDirectText);
const std::string kRelayStatus = "Status " + std::string(kLanScreenRelayPrefix) + kLabel;

// ---- the fixture -------------------------------------------------------------------------------

class DirectRoutes : public ::testing::Test {
public:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "DISPLAY is not set: the host captures an X server";
        if (!enter_private_network())
            GTEST_SKIP() << "needs root: the test creates a network namespace of its own";
        setenv("QUILLMARCH_DIRECT_IPV4", kLanAddress.to_string().c_str(), 1);
        pki = std::make_unique<test::TestPki>(test::make_pki());
        server = std::make_unique<RunningServer>(*pki);
        quic = test::client_config(*pki);
    }
    void TearDown() override { unsetenv("QUILLMARCH_DIRECT_IPV4"); }

    std::unique_ptr<Side> side(SessionRole role) {
        return std::make_unique<Side>(side_config(role, server->quic(), test_key(1)), quic);
    }

    // Runs body on a connection runtime of its own, at most limit.
    void run(asio::awaitable<void> body, std::chrono::seconds limit = 90s) {
        run_on_runtime(std::move(body), limit);
    }

    std::unique_ptr<test::TestPki> pki;
    std::unique_ptr<RunningServer> server;
    std::shared_ptr<const QuicClientConfig> quic;
};

// The scripted viewer's side of the handshake, up to the host session.
asio::awaitable<std::unique_ptr<RoutePeer>> scripted_viewer(DirectRoutes* t, Side* host) {
    static constexpr std::string_view caps[] = {kScreenCaps3};
    co_return co_await handshaken_viewer<RoutePeer>(t->server->quic(), t->quic, *host, caps);
}

// ---- host and viewer loops ---------------------------------------------------------------------

asio::awaitable<void> switch_body(Side* host, Side* viewer) {
    BusyScreen busy;
    auto ex = co_await asio::this_coro::executor;
    start(*host, ex);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    start(*viewer, ex);
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));

    // The viewer asks after its first keep-alive answer; the switch follows the idle stream.
    CO_ASSERT(co_await wait_for_event(*viewer, kDirectStatus, 20s), joined(described(*viewer)));
    CO_ASSERT(co_await wait_for_event(*host, kDirectStatus, 10s), joined(described(*host)));
    // The viewer now shows only frames of the direct channel.
    CO_ASSERT(co_await slot_advances(*viewer->shared->frame_slot, 5), "no frames over the channel");
    auto direct = co_await stats_where(*viewer, [](const StatsSnapshot& st) { return st.lan_direct; });
    CO_ASSERT(direct, "no statistics with the direct screen");
    EXPECT_TRUE(direct->rtt_ms.has_value()) << "the LAN round trip is known once connected";
    auto host_direct =
        co_await stats_where(*host, [](const StatsSnapshot& st) { return st.lan_direct; });
    EXPECT_TRUE(host_direct.has_value()) << "the host's statistics show the direct screen";

    // The channel's address goes away: the next frame is not acknowledged, and the stream
    // returns to the relay on both sides.
    CO_ASSERT(std::system("ip addr del 10.77.0.1/24 dev qmlan0") == 0, "ip addr del");
    CO_ASSERT(co_await wait_for_event(*host, kRelayStatus, 10s), joined(described(*host)));
    CO_ASSERT(co_await wait_for_event(*viewer, kRelayStatus, 10s), joined(described(*viewer)));
    CO_ASSERT(co_await slot_advances(*viewer->shared->frame_slot, 3), "no frames over the relay");
    auto relayed = co_await stats_where(*viewer, [](const StatsSnapshot& st) { return !st.lan_direct; });
    CO_ASSERT(relayed, "no statistics after the direct screen");
    EXPECT_TRUE(relayed->rtt_ms.has_value()) << "the keep-alive round trip is shown again";
    EXPECT_FALSE(host->result.has_value());
    EXPECT_FALSE(viewer->result.has_value());

    viewer->close();
    EXPECT_TRUE(co_await wait_for_end(*viewer)) << "viewer did not end";
    host->close();
    EXPECT_TRUE(co_await wait_for_end(*host)) << "host did not end";
}

TEST_F(DirectRoutes, TheScreenMovesToTheDirectChannelAndBackToTheRelayWhenItBreaks) {
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(switch_body(host.get(), viewer.get()));
}

// ---- a screen whose key frame needs several messages ------------------------------------------

constexpr int kBigWidth = 2048;
constexpr int kBigHeight = 1536;

// An X server of this test's own (in its network namespace), big enough that a key frame of
// noise does not fit one message; its display becomes this process's DISPLAY.
class BigScreen {
public:
    BigScreen() {
        char folder[] = "/tmp/qm-bigscreen-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return;
        folder_ = folder;
        const std::string number_file = folder_ + "/display";
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string screen = std::to_string(kBigWidth) + "x" + std::to_string(kBigHeight) + "x24";
            const std::string command = "exec Xvfb -displayfd 3 -screen 0 " + screen +
                                        " -nolisten tcp -noreset 3>\"$0\" 2>/dev/null";
            ::execlp("sh", "sh", "-c", command.c_str(), number_file.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            std::ifstream in(number_file);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!text.empty() && text.back() == '\n') {
                name_ = ":" + text.substr(0, text.size() - 1);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (!name_.empty()) setenv("DISPLAY", name_.c_str(), 1);
    }
    ~BigScreen() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    bool ok() const { return !name_.empty(); }

private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string name_;
};

// Fills the whole screen with noise, which neither zlib nor JPEG make small; the picture as R,
// G, B rows.
Bytes paint_noise() {
    Bytes rgb(static_cast<std::size_t>(kBigWidth) * kBigHeight * 3);
    std::mt19937 random(7);
    for (auto& b : rgb) b = static_cast<std::uint8_t>(random());
    x11_init_threads();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return {};
    const int screen = DefaultScreen(d);
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    constexpr int kBand = 64;
    auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(kBigWidth) * kBand * 4));
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, data, kBigWidth,
                                 kBand, 32, 0);
    for (int y0 = 0; y0 < kBigHeight; y0 += kBand) {
        for (int y = 0; y < kBand; ++y)
            for (int x = 0; x < kBigWidth; ++x) {
                const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y0 + y) * kBigWidth + x) * 3];
                XPutPixel(image, x, y, (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2]);
            }
        XPutImage(d, DefaultRootWindow(d), gc, image, 0, 0, 0, y0, kBigWidth, kBand);
    }
    XSync(d, False);
    XDestroyImage(image);  // frees data
    XFreeGC(d, gc);
    XCloseDisplay(d);
    return rgb;
}

// Bytes of the shown picture more than a codec's error away from the painted one.
std::size_t bytes_off(const ScreenImage& shown, const Bytes& painted) {
    if (shown.pixels.size() != painted.size()) return painted.size();
    std::size_t off = 0;
    for (std::size_t i = 0; i < painted.size(); ++i)
        if (std::abs(int(shown.pixels[i]) - int(painted[i])) > 40) ++off;
    return off;
}

asio::awaitable<void> split_frame_body(Side* host, Side* viewer) {
    const Bytes painted = paint_noise();
    CO_ASSERT(!painted.empty(), "cannot paint the screen");
    BusyScreen busy;
    auto ex = co_await asio::this_coro::executor;
    start(*host, ex);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    start(*viewer, ex);
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    CO_ASSERT(co_await wait_for_event(*viewer, kDirectStatus, 20s), joined(described(*viewer)));
    CO_ASSERT(co_await wait_for_event(*host, kDirectStatus, 10s), joined(described(*host)));

    // The switch restarts the picture from a key frame, which needs several messages here. They
    // follow each other on the channel, and the viewer shows the picture whole.
    CO_ASSERT(co_await slot_advances(*viewer->shared->frame_slot, 3, 30s),
              joined(described(*host)) + joined(described(*viewer)));
    auto shown = viewer->shared->frame_slot->take_latest();
    CO_ASSERT(shown, "no picture");
    EXPECT_EQ(shown->image.width, std::uint64_t(kBigWidth));
    EXPECT_EQ(shown->image.height, std::uint64_t(kBigHeight));
    // The busy square and the codec's error aside, every part of the screen is there.
    EXPECT_LT(bytes_off(shown->image, painted), painted.size() / 100);
    EXPECT_FALSE(saw(*host, kRelayStatus)) << joined(described(*host));
    EXPECT_FALSE(host->result.has_value()) << joined(described(*host));
    EXPECT_FALSE(viewer->result.has_value()) << joined(described(*viewer));

    viewer->close();
    EXPECT_TRUE(co_await wait_for_end(*viewer)) << "viewer did not end";
    host->close();
    EXPECT_TRUE(co_await wait_for_end(*host)) << "host did not end";
}

TEST_F(DirectRoutes, AKeyFrameOfSeveralMessagesCrossesTheChannelInOrderAndIsShownWhole) {
    BigScreen screen;
    if (!screen.ok()) GTEST_SKIP() << "needs Xvfb";
    setenv("QUILLMARCH_DISABLE_H264", "1", 1);
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(split_frame_body(host.get(), viewer.get()));
    unsetenv("QUILLMARCH_DISABLE_H264");
}

// ---- a host loop against a scripted viewer -----------------------------------------------------

asio::awaitable<void> late_ready_body(DirectRoutes* t, Side* host) {
    BusyScreen busy;
    auto peer = co_await scripted_viewer(t, host);
    CO_ASSERT(peer, "the scripted viewer did not reach a host session");
    RoutePeer& p = *peer;
    const Bytes ask = control_message(kLanScreen1);
    CO_ASSERT(co_await send_sealed(p, ask), "send");
    CO_ASSERT(co_await send_sealed(p, ask), "send");

    auto offered = co_await next_with_tag(p, kLanSOffer1, 5s);
    CO_ASSERT(offered, "no offer");
    auto offer = parse_lan_offer(ByteView(*offered).subspan(kLanSOffer1.size()));
    CO_ASSERT(offer, "the offer does not parse");
    auto endpoint = offered_endpoint(*offer);
    CO_ASSERT(endpoint, "the offer is no private address");
    const auto secret = p.secure.direct_path_secret();
    CO_ASSERT(secret, "no direct-path secret");
    auto connected = co_await connect_direct_screen(*endpoint, offer->id, *secret, std::nullopt);
    CO_ASSERT(connected, connected ? "" : connected.error().text);

    // The host switches once its relay stream is idle; unconfirmed, it stops after 1 s.
    auto started = co_await next_with_tag(p, kLanSStart1, 10s);
    CO_ASSERT(started, "no switch");
    EXPECT_EQ(parse_lan_id_message(lan_screen_start_tag, *started), offer->id);
    const auto started_at = std::chrono::steady_clock::now();
    auto stopped = co_await next_with_tag(p, kLanSStop1, 5s);
    CO_ASSERT(stopped, "no stop after the switch deadline");
    EXPECT_GE(std::chrono::steady_clock::now() - started_at, 900ms);
    EXPECT_EQ(parse_lan_id_message(lan_screen_stop_tag, *stopped), offer->id);

    // The late confirmation finds no pending switch; the second request got no second offer.
    const Bytes ready = lan_id_message(lan_screen_ready_tag, offer->id);
    CO_ASSERT(co_await send_sealed(p, ready), "send");
    auto frame = co_await next_with_tag(p, kScreen3, 5s);
    EXPECT_TRUE(frame) << "the screen did not stay on the relay";
    co_await sleep_for(500ms);
    auto later = co_await next_with_tag(p, kScreen3, 5s);
    EXPECT_TRUE(later) << "the screen did not stay on the relay";
    EXPECT_EQ(p.offers, 1u) << "the repeated request was offered again";
    EXPECT_FALSE(saw(*host, kDirectStatus));
    EXPECT_FALSE(host->result.has_value());
    host->close();
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
}

TEST_F(DirectRoutes, ARepeatedRequestAndALateConfirmationAreIgnored) {
    auto host = side(SessionRole::Host);
    run(late_ready_body(this, host.get()));
}

asio::awaitable<void> view_only_body(DirectRoutes* t, Side* host) {
    auto peer = co_await scripted_viewer(t, host);
    CO_ASSERT(peer, "the scripted viewer did not reach a host session");
    const Bytes ask = control_message(kLanScreen1);
    CO_ASSERT(co_await send_sealed(*peer, ask), "send");
    auto offered = co_await next_with_tag(*peer, kLanSOffer1, 2500ms);
    EXPECT_FALSE(offered) << "a view-only session offered the direct screen";
    host->close();
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
}

TEST_F(DirectRoutes, AViewOnlySessionNeverOffersTheDirectScreen) {
    auto host = side(SessionRole::Host);
    host->config.host_slot = HostSlot{1, owner(7)};
    run(view_only_body(this, host.get()));
}

// ---- a viewer loop against a scripted host -----------------------------------------------------

ScreenImage small_picture() {
    ScreenImage image{64, 48, Bytes(64 * 48 * 3)};
    for (std::uint64_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<std::uint8_t>(i * 7);
    return image;
}

// An offer message whose JSON is padded with blanks to json_size bytes.
Bytes offer_message(const LanOffer& offer, std::size_t json_size) {
    Bytes json;
    write_lan_offer(offer, json);
    json.resize(std::max(json.size(), json_size), ' ');
    return control_message(kLanSOffer1, {ByteView(json)});
}

asio::awaitable<void> scripted_host_body(DirectRoutes* t, Side* viewer) {
    auto ex = co_await asio::this_coro::executor;
    auto made = co_await handshaken_host<RoutePeer>(t->server->quic(), t->quic, *viewer);
    CO_ASSERT(made, made ? "" : made.error().text);
    RoutePeer& p = **made;
    p.ack_frames = false;
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), "viewer not connected");
    const auto secret = p.secure.direct_path_secret();
    CO_ASSERT(secret, "no direct-path secret");

    // 513 bytes of JSON are no offer: nobody connects within the listener's window.
    {
        auto listener = bind_private_listener(ex, kLanAddress);
        CO_ASSERT(listener, "listener");
        const LanOffer offer = lan_offer_of(*listener);
        const Bytes big = offer_message(offer, 513);
        CO_ASSERT(big.size() == 525, "size");
        CO_ASSERT(co_await send_sealed(p, big), "send");
        auto served = co_await serve_direct_screen(*listener, *secret);
        EXPECT_FALSE(served) << "the viewer took an oversized offer";
    }
    // 512 bytes are: the viewer connects, switches on the start and shows the channel's frames.
    auto listener = bind_private_listener(ex, kLanAddress);
    CO_ASSERT(listener, "listener");
    const LanOffer offer = lan_offer_of(*listener);
    const Bytes fitting = offer_message(offer, 512);
    CO_ASSERT(co_await send_sealed(p, fitting), "send");
    auto served = co_await serve_direct_screen(*listener, *secret);
    CO_ASSERT(served, served ? "" : served.error().text);
    const Bytes start_message = lan_id_message(lan_screen_start_tag, offer.id);
    CO_ASSERT(co_await send_sealed(p, start_message), "send");
    auto ready = co_await next_with_tag(p, kLanSReady1, 5s);
    CO_ASSERT(ready, "no confirmation");
    EXPECT_EQ(parse_lan_id_message(lan_screen_ready_tag, *ready), offer.id);
    CO_ASSERT(co_await wait_for_event(*viewer, kDirectStatus), joined(described(*viewer)));

    ScreenStreamer streamer;
    auto frame = encode_region_frame(streamer, small_picture(), ChangeExtent::whole_frame());
    CO_ASSERT(frame && frame->size() == 1, "encode");
    const std::uint64_t shown_before = viewer->shared->frame_slot->publish_count();
    DirectFrameSent sent = co_await send_direct_screen_frame(std::move(*served), frame->front());
    CO_ASSERT(sent.written, sent.written ? "" : sent.written.error().text);
    RemoteFrameSlot& slot = *viewer->shared->frame_slot;
    for (int i = 0; i < 500 && slot.publish_count() == shown_before; ++i) co_await sleep_for(20ms);
    CO_ASSERT(slot.publish_count() == shown_before + 1, "the frame was not shown");
    // A direct frame is acknowledged on the channel, not on the relay.
    auto relay_ack = co_await next_with_tag(p, kScreenAck3, 500ms);
    EXPECT_FALSE(relay_ack) << "a direct frame was acknowledged on the relay";

    const Bytes stop = lan_id_message(lan_screen_stop_tag, offer.id);
    CO_ASSERT(co_await send_sealed(p, stop), "send");
    CO_ASSERT(co_await wait_for_event(*viewer, kRelayStatus), joined(described(*viewer)));
    EXPECT_FALSE(viewer->result.has_value());
    viewer->close();
    CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
}

TEST_F(DirectRoutes, TheViewerTakesAFittingOfferOnlyAndFollowsStartAndStop) {
    auto viewer = side(SessionRole::Viewer);
    run(scripted_host_body(this, viewer.get()));
}

// The viewer's LAN input channel: offered by a scripted host, connected, confirmed and used for
// numbered input until it fails; then the same numbered input travels on the relay.
asio::awaitable<void> input_channel_body(DirectRoutes* t, Side* viewer) {
    auto ex = co_await asio::this_coro::executor;
    auto made = co_await handshaken_host<RoutePeer>(t->server->quic(), t->quic, *viewer);
    CO_ASSERT(made, made ? "" : made.error().text);
    RoutePeer& p = **made;
    p.ack_frames = false;
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), "viewer not connected");
    const auto secret = p.secure.direct_path_secret();
    CO_ASSERT(secret, "no direct-path secret");

    auto listener = bind_private_listener(ex, kLanAddress);
    CO_ASSERT(listener, "listener");
    const LanOffer offer = lan_offer_of(*listener);
    Bytes offer_bytes = control_message(kLanIOffer1);
    write_lan_offer(offer, offer_bytes);
    CO_ASSERT(co_await send_sealed(p, offer_bytes), "send");
    auto served = co_await serve_direct_screen(*listener, *secret);
    CO_ASSERT(served, served ? "" : served.error().text);
    auto ready = co_await next_with_tag(p, kLanIReady1, 5s);
    CO_ASSERT(ready, "no QMLANIREADY1");
    EXPECT_EQ(parse_lan_id_message(lan_input_ready_tag, *ready), offer.id);
    // An activation for another id is ignored; the right one makes the channel the input route.
    DirectScreenId other = offer.id;
    other[0] ^= 1;
    const Bytes wrong = control_message(kLanIActive1, {ByteView(other.data(), other.size())});
    CO_ASSERT(co_await send_sealed(p, wrong), "send");
    const Bytes active = control_message(kLanIActive1, {ByteView(offer.id.data(), offer.id.size())});
    CO_ASSERT(co_await send_sealed(p, active), "send");
    const std::string direct_input = "Status " + std::string(kLanInputDirectText);
    CO_ASSERT(co_await wait_for_event(*viewer, direct_input), joined(described(*viewer)));
    EXPECT_EQ(count_of(*viewer, direct_input), 1u);

    // The first input arrives on the channel, numbered 1, and is acknowledged there.
    DirectChannel& channel = *served;
    (void)viewer->command_tx.try_send(SessionCommand{SessionCommand::Input{TextInput{"a"}}});
    auto sealed = co_await read_direct_screen_frame(channel.socket, direct_frame_limit);
    CO_ASSERT(sealed, "no input on the channel");
    auto input = channel.session->open(SecureChannel::Ordered, *sealed);
    CO_ASSERT(input && input->size() > 16, "the input does not open");
    EXPECT_EQ(as_text(ByteView(*input).first(8)), "QMINPUT2");
    EXPECT_EQ(load_u64_be(input->data() + 8), 1u);
    EXPECT_EQ(as_text(ByteView(*input).subspan(16)), R"({"Text":"a"})");
    auto queued = channel.session->seal(SecureChannel::Ordered, as_bytes(direct_queued_line));
    CO_ASSERT(queued && co_await write_direct_frame(channel.socket, *queued), "ack");

    // An input left unacknowledged drops the channel: it goes on the relay, still numbered,
    // and the viewer reports control over the relay again; later inputs stay numbered.
    (void)viewer->command_tx.try_send(SessionCommand{SessionCommand::Input{TextInput{"b"}}});
    auto fallback = co_await next_with_tag(p, "QMINPUT2", 5s);
    CO_ASSERT(fallback, "the input did not fall back to the relay");
    EXPECT_EQ(load_u64_be(fallback->data() + 8), 2u);
    CO_ASSERT(co_await wait_for_event(*viewer, "Status Управление через " + kLabel),
              joined(described(*viewer)));
    (void)viewer->command_tx.try_send(SessionCommand{SessionCommand::Input{TextInput{"c"}}});
    auto third = co_await next_with_tag(p, "QMINPUT2", 5s);
    CO_ASSERT(third, "the next input did not come numbered");
    EXPECT_EQ(load_u64_be(third->data() + 8), 3u);
    EXPECT_FALSE(viewer->result.has_value());
    viewer->close();
    CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
}

TEST_F(DirectRoutes, TheViewerSendsInputOverAnOfferedChannelUntilItFails) {
    auto viewer = side(SessionRole::Viewer);
    run(input_channel_body(this, viewer.get()));
}

// ---- the WAN direct test -----------------------------------------------------------------------

// Both loops on sockets that carry the probe tap, with a policy that lets the loopback addresses
// our relay observes count as public. peer_deaf: the host's socket does not pass the probe
// datagrams to its tap, so neither side hears an authenticated answer.
class WanDirect : public ::testing::TestWithParam<bool> {
public:
    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
};

asio::awaitable<void> run_tapped(Side& side, std::shared_ptr<WanProbeTap> tap, bool deaf,
                                 asio::ip::udp::endpoint server,
                                 std::shared_ptr<const QuicClientConfig> quic) {
    WanDirectReceive receive;
    if (!deaf) receive = [tap](const asio::ip::udp::endpoint& from, ByteView data) {
        return tap->receive(from, data);
    };
    auto connection = co_await quic_client_connect(server, kLoopback, std::move(quic), 4000ms, true,
                                                   std::move(receive));
    if (!connection) {
        side.result = session_failed(connection.error());
        co_return;
    }
    side.result = co_await run_session_on(std::move(*connection), false, side.endpoint(), kLabel,
                                          side.config, side.events.sender, side.command_rx,
                                          side.shared, {}, tap);
}

std::shared_ptr<WanProbeTap> loopback_tap() {
    auto tap = WanProbeTap::create();
    tap->policy = [](const Ipv4SocketAddress& a) { return a.octets[0] == 127 && a.port != 0; };
    return tap;
}

asio::awaitable<void> wan_body(WanDirect* t, Side& host, Side& viewer, bool host_deaf) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_tapped(host, loopback_tap(), host_deaf, t->server->quic(), t->quic),
                   asio::detached);
    CO_ASSERT(co_await wait_for_event(host, "HostActive true"), joined(described(host)));
    asio::co_spawn(ex, run_tapped(viewer, loopback_tap(), false, t->server->quic(), t->quic),
                   asio::detached);
    const std::string text = "Status " + std::string(host_deaf ? kWanFailedText : kWanReachedText);
    CO_ASSERT(co_await wait_for_event(viewer, text, 15s), joined(described(viewer)));
    CO_ASSERT(co_await wait_for_event(host, text, 15s), joined(described(host)));
    // Whatever the outcome, the session stays on its route.
    co_await sleep_for(300ms);
    EXPECT_FALSE(host.result.has_value());
    EXPECT_FALSE(viewer.result.has_value());
    EXPECT_TRUE(saw(viewer, "Connected true"));
    viewer.close();
    EXPECT_TRUE(co_await wait_for_end(viewer)) << "viewer did not end";
    host.close();
    EXPECT_TRUE(co_await wait_for_end(host)) << "host did not end";
}

TEST_P(WanDirect, TheTestReportsItsOutcomeAndKeepsTheSessionRoute) {
    // The sides outlive the runtime, which may still hold their loops after a failed check.
    Side host(side_config(SessionRole::Host, server->quic(), test_key(1)), quic);
    Side viewer(side_config(SessionRole::Viewer, server->quic(), test_key(1)), quic);
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime);
    bool done = false;
    auto body = [](WanDirect* t, Side* h, Side* v, bool deaf, bool* flag) -> asio::awaitable<void> {
        co_await wan_body(t, *h, *v, deaf);
        *flag = true;
    };
    auto r = (*runtime)->block_on(body(this, &host, &viewer, GetParam(), &done));
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    EXPECT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(PeerHearsOrNot, WanDirect, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HostDeaf" : "BothHear"; });

}  // namespace
}  // namespace qm::session_test
