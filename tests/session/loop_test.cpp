// The running session and the connection around it, through our relay server on 127.0.0.1
// over real QUIC: keep-alive and statistics, every way a session ends as the window sees it,
// the connect loop's walk over endpoints with its repeats and pauses, and what is left once a
// connection is stopped.

#include <dirent.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "connection/connect_loop.h"
#include "connection/connection_thread.h"
#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/stats_line.h"
#include "connection/telemetry_log.h"
#include "quic/server.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "session/session_test_kit.h"

namespace qm::session_test {
namespace {

using namespace control;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

std::string joined(const Strings& v) {
    std::string out;
    for (const auto& s : v) out += s + " | ";
    return out;
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Short pauses so that a whole walk fits a test.
constexpr ConnectLimits kQuick{std::chrono::milliseconds(450), std::chrono::milliseconds(150),
                               std::chrono::milliseconds(900)};

class Loop : public ::testing::Test {
public:
    void SetUp() override {
        unsetenv("QUILLMARCH_DISABLE_H264");
        unsetenv("QUILLMARCH_EXPERIMENTAL_H264_GPU");
        appdata = pki.dir() / "appdata";
        setenv("LOCALAPPDATA", appdata.c_str(), 1);
    }
    void TearDown() override { unsetenv("LOCALAPPDATA"); }

    // A side whose connect loop trusts the test CA and walks the relay's one endpoint.
    std::unique_ptr<Side> side(SessionRole role, const Key32& key = test_key(1),
                               std::string viewer_number = "3100") {
        auto s = std::make_unique<Side>(side_config(role, server->quic(), key, viewer_number), quic);
        s->config.servers.relay_certificate = pki.ca_file().string();
        return s;
    }

    // Runs body on a connection runtime of its own (with the blocking pool that file and
    // screen jobs need), bounded in time; the runtime and what is left on it go afterwards.
    void run(asio::awaitable<void> body, std::chrono::milliseconds limit = 40s) {
        auto runtime = Runtime::create();
        ASSERT_TRUE(runtime.has_value());
        auto r = (*runtime)->block_on(bounded(std::move(body), limit));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    }

    static asio::awaitable<void> bounded(asio::awaitable<void> body, std::chrono::milliseconds limit) {
        auto ex = co_await asio::this_coro::executor;
        Notify wake;
        auto task = spawn(ex, std::move(body), wake);
        const auto until = Clock::now() + limit;
        while (!task.finished()) {
            if (co_await wake.async_wait_until(until) == WakeReason::TimedOut && !task.finished()) {
                ADD_FAILURE() << "test body did not finish in time";
                co_return;
            }
        }
        if (auto r = task.try_take(); r && !*r) ADD_FAILURE() << "test body: " << r->error().text;
        // Closes still going out (the relay then sees its clients leave).
        co_await sleep_for(100ms);
    }

    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki, loose_limits());
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
    std::filesystem::path appdata;

    static ServerLimits loose_limits() {
        ServerLimits l = test_limits();
        l.failed_attempts_per_source = 1000;
        l.failed_attempts_per_number = 1000;
        return l;
    }
};

// Runs the side's connect loop to its end; done is set when it returned.
struct Walk {
    bool done = false;
};

asio::awaitable<void> walk(Side& side, ConnectLimits limits, std::shared_ptr<Walk> w) {
    co_await connect_server_limited(limits, side.events.sender, side.config, side.command_rx,
                                    side.shared);
    w->done = true;
}

std::shared_ptr<Walk> start_walk(Side& side, const asio::any_io_executor& ex,
                                 ConnectLimits limits = kQuick) {
    auto w = std::make_shared<Walk>();
    asio::co_spawn(ex, walk(side, limits, w), asio::detached);
    return w;
}

asio::awaitable<bool> walk_ended(const Walk& w, std::chrono::milliseconds limit = 15s) {
    const auto until = Clock::now() + limit;
    while (!w.done && Clock::now() < until) co_await sleep_for(20ms);
    co_return w.done;
}

// What the window saw last, statistics aside.
std::string last_seen(Side& side) {
    const Strings d = described(side);
    for (auto it = d.rbegin(); it != d.rend(); ++it)
        if (*it != "other") return *it;
    return "";
}

std::size_t attempts(Side& side) { return count_of(side, "Status Соединение: Интернет"); }

std::vector<std::pair<Clock::time_point, StatsSnapshot>> stats_of(Side& side) {
    std::vector<std::pair<Clock::time_point, StatsSnapshot>> out;
    side.drain();
    for (const auto& e : side.seen)
        if (auto* s = e.get_if<SessionEvent::Stats>()) out.emplace_back(Clock::now(), s->stats);
    return out;
}

Key32 psk_of(const Key32& key) {
    return *derive_e2e_key(ByteView(key.data(), key.size()), as_bytes(kNumber));
}

// A scripted host on the relay: registered; answer_viewer then answers the paired viewer's
// end-to-end handshake.
struct ScriptedHost {
    Peer peer;
};

asio::awaitable<Result<ScriptedHost>> scripted_host(Loop* t) {
    auto host = co_await registered_host(t->server->quic(), t->quic, host_request(kNumber, test_key(1)));
    if (!host) co_return std::unexpected(host.error());
    co_return ScriptedHost{std::move(*host)};
}

// Waits for the paired viewer's "QMNOISE1" and answers it.
asio::awaitable<bool> answer_viewer(ScriptedHost& h) {
    auto told = co_await next_handshake(h.peer.stream);
    if (status_text(told) != "ready Connected") co_return false;
    auto first = co_await read_stream_frame(h.peer.stream);
    if (!first || !has_tag(*first, kNoise1)) co_return false;
    auto answer = answer_secure_responder(psk_of(test_key(1)), ByteView(*first).subspan(8));
    if (!answer) co_return false;
    co_return static_cast<bool>(co_await write_control_frame(h.peer.stream, answer->second_message));
}

std::filesystem::path queued_file(Loop* t, std::string_view name) {
    const auto p = t->pki.dir() / std::string(name);
    std::ofstream(p) << "payload";
    return p;
}

// ---- the telemetry log and the statistics line ----------------------------------------------

TEST_F(Loop, TelemetryLogAppendsLinesAndEmptiesBeyondTwoMebibytes) {
    const auto path = *telemetry_log_path();
    EXPECT_EQ(path, appdata / "Quillmarch" / "telemetry.log");
    struct Case {
        std::optional<std::uintmax_t> before;  // none: no file yet (nor its folder)
        bool emptied;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{kTelemetryLogLimit, false},
                          Case{kTelemetryLogLimit + 1, true}}) {
        SCOPED_TRACE(c.before ? std::to_string(*c.before) : "none");
        std::filesystem::remove_all(appdata);
        if (c.before) {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << std::string(*c.before, 'x');
        }
        const auto ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        const auto before = ms();
        append_telemetry_log("peer_avc_off");
        // A second line goes after the first (a grown file would be emptied first).
        if (!c.before) append_telemetry_log("two words");
        const auto after = ms();
        const std::string all = read_all(path);
        const std::size_t kept = c.before && !c.emptied ? *c.before : 0;
        ASSERT_GE(all.size(), kept);
        EXPECT_EQ(all.find_first_not_of('x'), kept);
        const std::string lines = all.substr(kept);
        std::smatch m;
        const std::regex expected(c.before ? "t_ms=(\\d+) peer_avc_off\n()"
                                           : "t_ms=(\\d+) peer_avc_off\nt_ms=(\\d+) two words\n");
        ASSERT_TRUE(std::regex_match(lines, m, expected)) << lines;
        EXPECT_GE(std::stoll(m[1]), before);
        EXPECT_LE(std::stoll(m[1]), after);
    }
}

TEST(StatsLine, FieldsInTheirOrderAndForms) {
    StatsLine l;
    l.rtt = 35;
    l.tx_mbps = 1.005;
    l.rx_mbps = 12.5;
    l.h264 = true;
    l.dgram = true;
    l.inflight = 2;
    l.codec = "h264";
    l.transport = route_word(false, false, "quic-datagram");
    l.fps = 29.96;
    l.window = 3;
    l.pending_bytes = 4096;
    l.quic_rtt_ms = 1;
    l.mtu = 1452;
    l.cwnd = 13500;
    l.sent_packets = 77;
    EXPECT_EQ(format_stats_line(l),
              "rtt=Some(35) tx=1.00 rx=12.50 h264=true dgram=true large_dgram=false stress=false "
              "inflight=2 overhead=None codec=h264 transport=quic-datagram peer_turbo=false "
              "fps=30.0 window=3 pending_bytes=4096 quic_rtt_ms=1 min_rtt_ms=0 mtu=1452 "
              "cwnd=13500 lost_packets=0 sent_packets=77 congestion_events=0");
    EXPECT_EQ(route_word(true, true, "quic-datagram"), "lan");
    EXPECT_EQ(route_word(false, true, "quic-datagram"), "tls");
    EXPECT_EQ(route_word(false, false, ""), "quic-reliable");
    EXPECT_EQ(mbps_since(100, 200, 1.0), 0.0);
    EXPECT_EQ(mbps_since(1'250'000, 0, 2.0), 5.0);
    EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
}

TEST(SessionRouteLine, LabelRelayAndTunnel) {
    const auto at = [](const char* address, std::uint16_t port) {
        return asio::ip::udp::endpoint(asio::ip::make_address(address), port);
    };
    EXPECT_EQ(session_route_line("Интернет", at("203.0.113.7", 443), false),
              "session_route=Интернет relay=203.0.113.7:443 tunnel=false");
    // Through the tunnel the QUIC connection reaches the tunnel's local end.
    EXPECT_EQ(session_route_line("Запасной канал", at("127.0.0.1", 50123), true),
              "session_route=Запасной канал relay=127.0.0.1:50123 tunnel=true");
    EXPECT_EQ(session_route_line("v6", at("2001:db8::1", 8443), false),
              "session_route=v6 relay=[2001:db8::1]:8443 tunnel=false");
}

// ---- keep-alive and statistics ----------------------------------------------------------------

asio::awaitable<void> stats_body(Loop* t, Side* host, Side* viewer) {
    auto ex = co_await asio::this_coro::executor;
    start(*host, ex);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    start(*viewer, ex);
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    // Collect the viewer's statistics as they come, with the time each was seen.
    std::vector<std::pair<Clock::time_point, StatsSnapshot>> seen;
    std::size_t events_seen = 0;
    const auto until = Clock::now() + 12s;
    while (seen.size() < 3 && Clock::now() < until) {
        viewer->drain();
        for (; events_seen < viewer->seen.size(); ++events_seen) {
            if (auto* s = viewer->seen[events_seen].get_if<SessionEvent::Stats>())
                seen.emplace_back(Clock::now(), s->stats);
        }
        co_await sleep_for(10ms);
    }
    CO_ASSERT(seen.size() == 3, seen.size());
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const auto gap = seen[i].first - seen[i - 1].first;
        EXPECT_GT(gap, 1200ms);
        EXPECT_LT(gap, 3500ms);
    }
    // The viewer's first ping was answered before its first measurement.
    for (const auto& [when, s] : seen) {
        EXPECT_TRUE(s.rtt_ms.has_value());
        EXPECT_LT(s.rtt_ms.value_or(0), 1000u);
        EXPECT_GT(s.rx_mbps, 0.0);  // at least the host's pings and permits
        EXPECT_GT(s.tx_mbps, 0.0);
        EXPECT_FALSE(s.lan_direct);
    }
    EXPECT_FALSE(host->result.has_value());
    EXPECT_FALSE(stats_of(*host).empty());
    viewer->close();
    host->close();
    CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
    (void)t;
}

TEST_F(Loop, PingPongRoundTripAndStatisticsEveryTwoSeconds) {
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(stats_body(this, host.get(), viewer.get()));
    // Both sides logged their measurements, each line in the statistics form.
    const std::string log = read_all(*telemetry_log_path());
    const std::regex line(
        "t_ms=\\d+ rtt=(None|Some\\(\\d+\\)) tx=\\d+\\.\\d\\d rx=\\d+\\.\\d\\d h264=(true|false) "
        "dgram=(true|false) large_dgram=(true|false) stress=(true|false) inflight=\\d+ "
        "overhead=(None|Some\\(\\d+\\)) codec=(none|jpeg|h264) transport=(lan|tls|quic-[a-z-]+) "
        "peer_turbo=(true|false) fps=\\d+\\.\\d window=\\d+ pending_bytes=\\d+ "
        "quic_rtt_ms=\\d+ min_rtt_ms=\\d+ mtu=[1-9]\\d* cwnd=[1-9]\\d* lost_packets=\\d+ "
        "sent_packets=[1-9]\\d* congestion_events=\\d+");
    std::istringstream lines(log);
    std::size_t n = 0, with_rtt = 0;
    for (std::string l; std::getline(lines, l);) {
        if (l.find(" rtt=") == std::string::npos) continue;
        ++n;
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        with_rtt += l.find("rtt=Some(") != std::string::npos;
    }
    EXPECT_GE(n, 4u) << log;  // three of the viewer's, at least one of the host's
    EXPECT_GE(with_rtt, 3u) << log;
    // Each side's set-up named its route once: the endpoint's label, the relay's address as
    // the QUIC connection reaches it, and that no tunnel carries it.
    const std::regex route("t_ms=\\d+ session_route=" + kLabel + " relay=127\\.0\\.0\\.1:" +
                           std::to_string(server->quic().port()) + " tunnel=false");
    std::istringstream again(log);
    std::size_t routes = 0;
    for (std::string l; std::getline(again, l);) {
        if (l.find("session_route=") == std::string::npos) continue;
        ++routes;
        EXPECT_TRUE(std::regex_match(l, route)) << l;
    }
    EXPECT_EQ(routes, 2u) << log;
}

// A host that waited for its viewer: its first measurement covers the session, not the wait,
// so it comes a measurement's length after the session began and not at once.
asio::awaitable<void> waited_host_body(Loop* t, Side* host, Side* viewer) {
    auto ex = co_await asio::this_coro::executor;
    start(*host, ex);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    co_await sleep_for(2500ms);  // longer than a measurement, before any viewer comes
    start(*viewer, ex);
    std::optional<Clock::time_point> up, first_stats;
    std::size_t looked = 0;
    const auto until = Clock::now() + 15s;
    while (!first_stats && Clock::now() < until) {
        host->drain();
        for (; looked < host->seen.size(); ++looked) {
            const SessionEvent& e = host->seen[looked];
            if (!up && describe(e) == "Connected true") up = Clock::now();
            if (up && !first_stats && e.get_if<SessionEvent::Stats>()) first_stats = Clock::now();
        }
        co_await sleep_for(5ms);
    }
    CO_ASSERT(up && first_stats, joined(described(*host)));
    EXPECT_GE(*first_stats - *up, 350ms) << "the first statistics averaged over the wait";
    viewer->close();
    host->close();
    CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
    (void)t;
}

TEST_F(Loop, AHostsFirstStatisticsStartWithItsSession) {
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(waited_host_body(this, host.get(), viewer.get()));
}

// Ending "this viewer's session" while no viewer is there does nothing: the files queued for
// the next viewer stay, and the relay is told nothing.
asio::awaitable<void> disconnect_waiting_body(Loop* t, Side* host) {
    auto ex = co_await asio::this_coro::executor;
    start(*host, ex);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    CO_ASSERT(host->shared->outgoing_files->push_batch({queued_file(t, "w.txt")},
                                                       TransferKind::Ordinary, {}),
              "queue");
    (void)host->command_tx.try_send(SessionCommand{SessionCommand::DisconnectViewer{}});
    host->close();  // handled after the disconnect
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
    EXPECT_TRUE(host->result->has_value());
    EXPECT_TRUE(host->shared->outgoing_files->has_files());
}

TEST_F(Loop, DisconnectViewerWithoutAViewerChangesNothing) {
    auto host = side(SessionRole::Host);
    run(disconnect_waiting_body(this, host.get()));
}

// ---- ways a session ends, as the connect loop goes on from them ------------------------------

// A plain QUIC server standing in for relay and host at once: it pairs the viewer at once,
// answers its handshake, then reports the reason the viewer's connection closed with.
asio::awaitable<void> close_reason_body(Loop* t, Side* viewer, bool by_stop, std::string* reason,
                                        bool* walk_done) {
    auto ex = co_await asio::this_coro::executor;
    auto server = QuicServer::bind(ex, test::kLoopbackAny, test::server_config(t->pki));
    CO_ASSERT(server, "bind");
    viewer->config.servers.public_relay = fmt::format("127.0.0.1:{}", server->local_endpoint().port());
    asio::cancellation_signal stop;
    auto w = std::make_shared<Walk>();
    asio::co_spawn(ex, walk(*viewer, kQuick, w),
                   asio::bind_cancellation_slot(stop.slot(), [w](std::exception_ptr) { w->done = true; }));
    auto conn = co_await server->accept();
    CO_ASSERT(conn, "accept");
    auto stream = co_await conn->accept_bidi_stream();
    CO_ASSERT(stream, "stream");
    CO_ASSERT(co_await read_stream_frame(*stream), "request");
    const Bytes ready = *handshake_to_vec(Handshake{RelayReady{2, "viewer", RelayStatus::Connected}, 1});
    CO_ASSERT(co_await write_stream_frame(*stream, ready), "answer");
    auto first = co_await read_stream_frame(*stream);
    CO_ASSERT(first && has_tag(*first, kNoise1), "no QMNOISE1");
    auto answer = answer_secure_responder(psk_of(test_key(1)), ByteView(*first).subspan(8));
    CO_ASSERT(answer, "responder");
    CO_ASSERT(co_await write_control_frame(*stream, answer->second_message), "write");
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    if (by_stop) {
        stop.emit(asio::cancellation_type::terminal);
    } else {
        viewer->close();
    }
    auto info = co_await closed_within(*conn, 3000ms);
    CO_ASSERT(info, "not closed");
    *reason = info->reason;
    *walk_done = co_await walk_ended(*w, 3s);
}

TEST_F(Loop, TheUsersCloseAndTheStopSignalGiveThePeerTheirReasons) {
    for (bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop signal" : "Close command");
        auto viewer = side(SessionRole::Viewer);
        std::string reason;
        bool done = false;
        run(close_reason_body(this, viewer.get(), by_stop, &reason, &done));
        EXPECT_EQ(reason, by_stop ? "session ended" : "session ended by user");
        EXPECT_TRUE(done);
        // No retry, nothing reported after the end.
        EXPECT_EQ(attempts(*viewer), 1u) << joined(described(*viewer));
        EXPECT_EQ(last_seen(*viewer), "Connected true") << joined(described(*viewer));
    }
}

// The owner ends the session: by "QMHOSTSTOP1" from the host's loop, or (a scripted host that
// sends no stop message) by the relay's kick alone. Queued files are dropped, nothing retried.
asio::awaitable<void> owner_ends_body(Loop* t, Side* viewer, Side* host_loop) {
    auto ex = co_await asio::this_coro::executor;
    const bool kick_only = host_loop == nullptr;
    std::optional<ScriptedHost> scripted;
    if (kick_only) {
        auto h = co_await scripted_host(t);
        CO_ASSERT(h, h ? "" : h.error().text);
        scripted.emplace(std::move(*h));
    } else {
        start(*host_loop, ex);
        CO_ASSERT(co_await wait_for_event(*host_loop, "HostActive true"), joined(described(*host_loop)));
    }
    auto w = start_walk(*viewer, ex);
    if (scripted) CO_ASSERT(co_await answer_viewer(*scripted), "handshake");
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    (void)viewer->shared->outgoing_files->push_batch({queued_file(t, "a.txt")}, TransferKind::Ordinary, {});
    if (kick_only) {
        const Bytes kick = control_message(kRelayKick1);
        CO_ASSERT(co_await write_control_frame(scripted->peer.stream, kick), "kick");
    } else {
        CO_ASSERT(co_await wait_for_event(*host_loop, "Connected true"), joined(described(*host_loop)));
        (void)host_loop->command_tx.try_send(SessionCommand{SessionCommand::DisconnectViewer{}});
    }
    CO_ASSERT(co_await walk_ended(*w), "viewer's walk did not end: " + joined(described(*viewer)) +
                                           (host_loop ? " host: " + joined(described(*host_loop)) : ""));
    if (host_loop) {
        host_loop->close();
        CO_ASSERT(co_await wait_for_end(*host_loop), "host did not end");
    }
}

TEST_F(Loop, TheOwnerEndingTheSessionIsFinalForTheViewer) {
    for (bool kick_only : {false, true}) {
        SCOPED_TRACE(kick_only ? "relay kick" : "QMHOSTSTOP1");
        auto viewer = side(SessionRole::Viewer);
        auto host = kick_only ? nullptr : side(SessionRole::Host);
        run(owner_ends_body(this, viewer.get(), host.get()));
        const Strings d = described(*viewer);
        EXPECT_EQ(last_seen(*viewer), "Failed Владелец ПК завершил сеанс") << joined(d);
        EXPECT_EQ(attempts(*viewer), 1u) << joined(d);
        EXPECT_FALSE(viewer->shared->outgoing_files->has_files());
    }
}

// A scripted host that leaves mid-session; with files queued the viewer resumes with the host
// that registers again, without them it stops with "Соединение прервано".
asio::awaitable<void> link_loss_body(Loop* t, Side* viewer, bool queued) {
    auto ex = co_await asio::this_coro::executor;
    auto h = co_await scripted_host(t);
    CO_ASSERT(h, h ? "" : h.error().text);
    auto w = start_walk(*viewer, ex, ConnectLimits{450ms, 150ms, 10s});
    CO_ASSERT(co_await answer_viewer(*h), "handshake");
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    if (queued)
        (void)viewer->shared->outgoing_files->push_batch({queued_file(t, "b.txt")}, TransferKind::Ordinary, {});
    h->peer.conn.close(0, "gone");
    if (!queued) {
        CO_ASSERT(co_await walk_ended(*w), "walk did not end");
        co_return;
    }
    CO_ASSERT(co_await wait_for_event(*viewer, "Status Связь прервалась · восстанавливаем передачу"),
              joined(described(*viewer)));
    // The host comes back (once the relay forgot the old registration): the next pass finds it.
    const auto until = Clock::now() + 5s;
    while (t->server->counters().hosts.load() != 0 && Clock::now() < until) co_await sleep_for(10ms);
    auto again = co_await scripted_host(t);
    CO_ASSERT(again, again ? "" : again.error().text);
    CO_ASSERT(co_await answer_viewer(*again), "second handshake");
    CO_ASSERT(co_await wait_for_count(*viewer, "Connected true", 2), joined(described(*viewer)));
    viewer->close();
    CO_ASSERT(co_await walk_ended(*w), "walk did not end");
}

TEST_F(Loop, ALostLinkResumesOnlyWhileFilesWait) {
    for (bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "files queued" : "nothing queued");
        auto viewer = side(SessionRole::Viewer);
        run(link_loss_body(this, viewer.get(), queued));
        const Strings d = described(*viewer);
        if (queued) {
            EXPECT_TRUE(saw(*viewer, "Status Интернет: Соединение прервано во время передачи")) << joined(d);
            EXPECT_FALSE(saw(*viewer, "Failed Соединение прервано")) << joined(d);
            EXPECT_GE(attempts(*viewer), 2u);
            // The file still waits for the session that will send it.
            EXPECT_TRUE(viewer->shared->outgoing_files->has_files());
        } else {
            EXPECT_EQ(last_seen(*viewer), "Failed Соединение прервано") << joined(d);
            EXPECT_EQ(attempts(*viewer), 1u);
        }
        EXPECT_TRUE(saw(*viewer, "HostActive false"));
    }
}

// ---- the connect loop's walk -----------------------------------------------------------------

// A UDP port where nothing answers.
std::uint16_t dead_port() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
}

asio::awaitable<void> walk_to_end(Side* s, ConnectLimits limits = kQuick) {
    auto ex = co_await asio::this_coro::executor;
    auto w = start_walk(*s, ex, limits);
    CO_ASSERT(co_await walk_ended(*w, 20s), "walk did not end");
}

TEST_F(Loop, TheWalkGoesOnFromADeadEndpointToALiveOne) {
    struct Case {
        std::string what;
        std::string vpn, internet;
        Strings expected;  // an entry ending in "*" matches any text with that beginning
    };
    const std::string live = fmt::format("127.0.0.1:{}", server->quic().port());
    const std::string dead = fmt::format("127.0.0.1:{}", dead_port());
    const std::vector<Case> cases = {
        {"no endpoint", "", "", {"Failed Сервер недоступен через UDP и резервный TLS. "}},
        {"dead, then live", dead, live,
         {"Status Соединение: VPN", "Status VPN: *", "Status Соединение: Интернет",
          "Failed Номер не найден или пароль неверный."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto viewer = side(SessionRole::Viewer, test_key(3));
        viewer->config.servers.vpn_relay = c.vpn;
        viewer->config.servers.public_relay = c.internet;
        run(walk_to_end(viewer.get()));
        const Strings d = described(*viewer);
        ASSERT_EQ(d.size(), c.expected.size()) << joined(d);
        for (std::size_t i = 0; i < d.size(); ++i) {
            const std::string& e = c.expected[i];
            if (e.ends_with("*")) {
                EXPECT_TRUE(d[i].starts_with(e.substr(0, e.size() - 1))) << d[i];
            } else {
                EXPECT_EQ(d[i], e);
            }
        }
    }
    // An unusable certificate file ends the connection before any attempt.
    auto viewer = side(SessionRole::Viewer);
    viewer->config.servers.relay_certificate = (pki.dir() / "missing.pem").string();
    run(walk_to_end(viewer.get()));
    const Strings d = described(*viewer);
    ASSERT_EQ(d.size(), 1u) << joined(d);
    EXPECT_TRUE(d[0].starts_with("Failed Укажите сертификат relay: ")) << d[0];
}

asio::awaitable<void> in_use_body(Loop* t, Side* host, Clock::duration* took) {
    auto other = co_await registered_host(t->server->quic(), t->quic,
                                          host_request(kNumber, test_key(1), 0, /*owner*/ 8));
    CO_ASSERT(other, "other host");
    const auto began = Clock::now();
    co_await walk_to_end(host, ConnectLimits{});
    *took = Clock::now() - began;
}

TEST_F(Loop, ANumberStillInUseIsTriedTwiceThenGivenUp) {
    auto host = side(SessionRole::Host);
    // Commands that the window sends meanwhile: the file waits for a later session, the rest go.
    const auto file = queued_file(this, "c.txt");
    (void)host->command_tx.try_send(SessionCommand{SessionCommand::RequestControl{}});
    (void)host->command_tx.try_send(SessionCommand{SessionCommand::SendFile{file}});
    Clock::duration took{};
    run(in_use_body(this, host.get(), &took));
    EXPECT_EQ(described(*host), (Strings{"Status Соединение: Интернет",
                                         "Failed Этот номер уже используется на сервере."}));
    EXPECT_GE(took, 450ms);
    EXPECT_GE(server->counters().refused.load(), 2u);
    auto front = host->shared->outgoing_files->front();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->path, file);
    EXPECT_EQ(host->command_rx.size(), 0u);
}

// Nothing to reach but files waiting: passes every pause until the resume window passes
// without progress, or until the user cancels the outgoing transfer.
TEST_F(Loop, UnfinishedTransfersKeepTheWalkGoingUntilTheWindowOrACancel) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel outgoing" : "window passes");
        auto viewer = side(SessionRole::Viewer, test_key(3));
        (void)viewer->shared->outgoing_files->push_batch({queued_file(this, "d.txt")}, TransferKind::Ordinary, {});
        viewer->shared->outgoing_status.begin("r-1", "d.txt", 10);
        if (cancel) (void)viewer->command_tx.try_send(SessionCommand{SessionCommand::CancelOutgoing{}});
        const auto began = Clock::now();
        run(walk_to_end(viewer.get()));
        const auto took = Clock::now() - began;
        const Strings d = described(*viewer);
        const auto status = viewer->shared->outgoing_status.snapshot();
        ASSERT_TRUE(status.has_value());
        const std::string refused = "Интернет: Номер не найден или пароль неверный.";
        if (cancel) {
            EXPECT_EQ(status->finish_text, std::optional<std::string>("Отменено"));
            EXPECT_EQ(attempts(*viewer), 1u) << joined(d);
            EXPECT_FALSE(viewer->shared->outgoing_files->has_files());
            EXPECT_EQ(last_seen(*viewer), "Status Связь прервалась · восстанавливаем передачу") << joined(d);
        } else {
            EXPECT_EQ(status->finish_text, std::optional<std::string>("Связь прервана"));
            EXPECT_GE(attempts(*viewer), 3u) << joined(d);
            EXPECT_GE(took, kQuick.resume_window);
            EXPECT_EQ(last_seen(*viewer), "Failed Сервер недоступен через UDP и резервный TLS. " + refused)
                << joined(d);
        }
        EXPECT_TRUE(saw(*viewer, "Status " + refused)) << joined(d);
        EXPECT_TRUE(saw(*viewer, "Connected false")) << joined(d);
    }
}

// ---- what a stopped connection leaves behind -------------------------------------------------

std::size_t entries_of(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

std::size_t thread_count() { return entries_of("/proc/self/task"); }
std::size_t fd_count() { return entries_of("/proc/self/fd"); }

// A viewer connection on its own thread, as the window starts it, against a scripted host (so
// that nothing else in this process starts threads meanwhile), stopped while connected.
asio::awaitable<void> stop_thread_body(Loop* t, Side* viewer_side) {
    auto h = co_await scripted_host(t);
    CO_ASSERT(h, h ? "" : h.error().text);
    co_await sleep_for(200ms);
    const std::size_t threads = thread_count(), fds = fd_count();

    auto handle = start_connection_thread(viewer_side->config, connect_server);
    CO_ASSERT(handle, "no thread");
    CO_ASSERT(co_await answer_viewer(*h), "handshake");
    bool connected = false;
    const auto until = Clock::now() + 10s;
    while (!connected && Clock::now() < until) {
        while (auto e = handle->events.try_receive())
            if (auto* c = e->get_if<SessionEvent::Connected>()) connected = c->connected;
        if (!connected) co_await sleep_for(20ms);
    }
    CO_ASSERT(connected, "viewer did not connect");
    EXPECT_GT(thread_count(), threads);
    EXPECT_GT(fd_count(), fds);

    auto events = std::move(handle->events);
    std::move(*handle).close();
    handle.reset();
    // The relay tells the host that its viewer left; the connection thread ends with its runtime.
    // (The viewer's sealed messages come first; they are no answers of the relay.)
    std::string told;
    for (int i = 0; i < 64 && told != "ready WaitingForPeer"; ++i) {
        auto answer = co_await next_handshake(h->peer.stream);
        told = status_text(answer);
    }
    EXPECT_EQ(told, "ready WaitingForPeer");
    const auto gone = Clock::now() + 5s;
    while (events.try_receive() != std::unexpected(ReceiveError::Closed) && Clock::now() < gone)
        co_await sleep_for(20ms);
    while ((thread_count() != threads || fd_count() != fds) && Clock::now() < gone)
        co_await sleep_for(20ms);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(fd_count(), fds);
}

TEST_F(Loop, AStoppedConnectionLeavesNoThreadOrSocket) {
    auto viewer = side(SessionRole::Viewer);
    run(stop_thread_body(this, viewer.get()));
}

// The walk cancelled at each of its waits: on an io_context of its own, which then has no work
// left at all (no task, timer or socket of the connection remains).
void run_on(asio::io_context& io, asio::awaitable<void> body) {
    bool done = false;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr) { done = true; });
    const auto until = Clock::now() + 10s;
    while (!done && Clock::now() < until) io.run_for(20ms);
    EXPECT_TRUE(done);
}

TEST_F(Loop, ACancelledWalkLeavesNoWorkAtAnyWait) {
    enum class At { Connecting, WaitingForViewer, InUsePause, ResumePause, Connected };
    for (At at : {At::Connecting, At::WaitingForViewer, At::InUsePause, At::ResumePause,
                  At::Connected}) {
        SCOPED_TRACE(static_cast<int>(at));
        asio::io_context own{1};
        const bool viewer_walks = at == At::ResumePause || at == At::Connected;
        auto walker = side(viewer_walks ? SessionRole::Viewer : SessionRole::Host,
                           at == At::ResumePause ? test_key(3) : test_key(1));
        std::optional<Peer> other;  // a host holding the number, or the scripted host
        ConnectLimits limits{10s, 10s, 60s};
        if (at == At::Connecting)
            walker->config.servers.public_relay = fmt::format("127.0.0.1:{}", dead_port());
        if (at == At::ResumePause)
            (void)walker->shared->outgoing_files->push_batch({queued_file(this, "e.txt")}, TransferKind::Ordinary, {});
        if (at == At::InUsePause || at == At::Connected) {
            const std::uint8_t owner_seed = at == At::InUsePause ? 8 : 7;
            run_on(own, [](Loop* t, std::optional<Peer>* out, std::uint8_t seed) -> asio::awaitable<void> {
                auto p = co_await registered_host(t->server->quic(), t->quic,
                                                  host_request(kNumber, test_key(1), 0, seed));
                if (p) out->emplace(std::move(*p));
            }(this, &other, owner_seed));
            ASSERT_TRUE(other.has_value());
        }
        asio::cancellation_signal stop;
        bool done = false;
        asio::co_spawn(own, connect_server_limited(limits, walker->events.sender, walker->config,
                                                   walker->command_rx, walker->shared),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { done = true; }));
        if (at == At::Connected) {
            ScriptedHost h{*other};
            run_on(own, [](ScriptedHost* h) -> asio::awaitable<void> {
                EXPECT_TRUE(co_await answer_viewer(*h));
            }(&h));
        }
        // Run until the walk waits where the case wants it.
        const std::string wanted = at == At::Connecting       ? "Status Соединение: Интернет"
                                   : at == At::WaitingForViewer ? "HostActive true"
                                   : at == At::Connected        ? "Connected true"
                                   : at == At::ResumePause
                                       ? "Status Связь прервалась · восстанавливаем передачу"
                                       : "";
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            own.run_for(20ms);
            if (!wanted.empty() && saw(*walker, wanted)) break;
            if (at == At::InUsePause && server->counters().refused.load() >= 1) break;
        }
        own.run_for(100ms);
        ASSERT_FALSE(done) << joined(described(*walker));
        const std::size_t seen_before = described(*walker).size();
        stop.emit(asio::cancellation_type::terminal);
        if (other) {
            other->conn.close(0, "done");
            other.reset();
        }
        // Nothing is left once the closes went out: run() returns because it has no work.
        const auto began = Clock::now();
        own.restart();
        own.run_for(8s);
        EXPECT_TRUE(done);
        EXPECT_TRUE(own.stopped()) << "work left behind";
        EXPECT_LT(Clock::now() - began, 7s);
        // Nothing was reported after the stop.
        EXPECT_EQ(described(*walker).size(), seen_before) << joined(described(*walker));
        const auto gone = Clock::now() + 3s;
        while (server->counters().hosts.load() != 0 && Clock::now() < gone)
            std::this_thread::sleep_for(10ms);
    }
}

}  // namespace
}  // namespace qm::session_test
