// Remote control through our relay on 127.0.0.1: the host's permission answers, the viewer's
// requests and input, the host's failure reports, and input that really reaches (or does not
// reach) a window on the host's desktop. The test program runs with an X server of its own;
// the host side's reader injects into it with the real injector.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_input.h"
#include "relay_network/server_connection.h"
#include "session/session_test_kit.h"
#include "tunnel/time_limit.h"

#include "input/x11_receiver.h"
// Xlib's macros would hide names of the session's vocabulary.
#undef Status
#undef None
#undef Bool

namespace qm::session_test {
namespace {

using namespace control;
using Strings = std::vector<std::string>;

class RemoteControl : public ::testing::Test {
public:
    void SetUp() override {
        // Screen video plays no part here; without H.264 nothing waits for a decoder.
        setenv("QUILLMARCH_DISABLE_H264", "1", 1);
    }
    void TearDown() override { unsetenv("QUILLMARCH_DISABLE_H264"); }

    std::unique_ptr<Side> side(SessionRole role) {
        return std::make_unique<Side>(side_config(role, server->quic(), test_key(1)), quic);
    }
    void run(asio::awaitable<void> body, std::chrono::milliseconds limit = 50s) {
        run_bounded(io, std::move(body), limit);
    }

    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
    asio::io_context io{1};
};

std::string printable(ByteView m) {
    std::string out;
    for (auto b : m)
        out += (b >= 0x20 && b < 0x7f) ? std::string(1, char(b)) : fmt::format("\\x{:02x}", b);
    return out;
}

std::string joined(const Strings& v) {
    std::string out;
    for (const auto& s : v) out += s + " | ";
    return out;
}

void send(Side& side, SessionCommand::Value v) {
    (void)side.command_tx.try_send(SessionCommand{std::move(v)});
}
void send_input(Side& side, RemoteInput input) {
    send(side, SessionCommand::Input{std::move(input)});
}

// The window's way of moving the pointer: the newest position, then the signal.
void move_pointer(Side& side, float x, float y) {
    side.shared->pending_pointer.set(PointerPosition{x, y});
    side.shared->pointer_signal.notify_one();
}

void set_permission(Side& host, bool allowed) {
    host.shared->allow_control.store(allowed);
    send(host, SessionCommand::ControlPermissionChanged{});
}

std::size_t control_reports(Side& side, bool allowed) {
    side.drain();
    std::size_t n = 0;
    for (const auto& e : side.seen)
        if (const auto* c = e.get_if<SessionEvent::ControlAllowed>()) n += c->allowed == allowed;
    return n;
}

bool saw_status(Side& side, const std::string& text) {
    side.drain();
    for (const auto& e : side.seen)
        if (const auto* st = e.get_if<SessionEvent::Status>(); st && st->text == text) return true;
    return false;
}

asio::awaitable<bool> eventually(std::function<bool()> done,
                                 std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) co_await sleep_for(20ms);
    co_return done();
}

asio::awaitable<bool> control_reported(Side& side, bool allowed, std::size_t times) {
    co_return co_await eventually([&] { return control_reports(side, allowed) >= times; });
}

// ---- both loops, input into a window on this test's display ---------------------------------

asio::awaitable<void> connect_both(Side* host, Side* viewer) {
    auto ex = co_await asio::this_coro::executor;
    start(*host, ex);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    start(*viewer, ex);
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    co_return;
}

asio::awaitable<void> close_both(Side* host, Side* viewer) {
    viewer->close();
    host->close();
    const bool viewer_ended = co_await wait_for_end(*viewer);
    const bool host_ended = co_await wait_for_end(*host);
    EXPECT_TRUE(viewer_ended);
    EXPECT_TRUE(host_ended);
}

bool last_key_is(x11_test::Receiver& r, const std::string& key) {
    const auto k = r.keys();
    return !k.empty() && k.back() == key;
}

// Motion events, with repeats of the same position left out.
Strings distinct_mouse(x11_test::Receiver& r) {
    Strings out;
    std::string last_motion;
    for (const auto& m : r.mouse()) {
        if (m.rfind("motion", 0) == 0) {
            if (m == last_motion) continue;
            last_motion = m;
        }
        out.push_back(m);
    }
    return out;
}

asio::awaitable<void> allowed_body(Side* host, Side* viewer, x11_test::Receiver* desk) {
    co_await connect_both(host, viewer);
    CO_ASSERT(co_await control_reported(*viewer, true, 1), "no ControlAllowed true");
    move_pointer(*viewer, 0.25f, 0.5f);
    CO_ASSERT(co_await eventually([&] { return !desk->mouse().empty(); }), "no motion arrived");
    send_input(*viewer, ButtonInput{0.5f, 0.5f, 0, true});
    send_input(*viewer, ButtonInput{0.5f, 0.5f, 0, false});
    send_input(*viewer, TextInput{"Жук ok"});
    send_input(*viewer, KeyInput{"Enter", false, false, false});
    CO_ASSERT(co_await eventually([&] { return last_key_is(*desk, "Return"); }),
              testing::PrintToString(desk->keys()));
    EXPECT_EQ(distinct_mouse(*desk),
              (Strings{"motion 480 540", "motion 960 540", "press 1 960 540", "release 1"}));
    EXPECT_EQ(desk->text(), "Жук ok");
    co_await close_both(host, viewer);
}

TEST_F(RemoteControl, WithControlAllowedAClickAndTypedTextReachAWindowOnTheHost) {
    x11_test::Receiver desk(nullptr);
    ASSERT_TRUE(desk.ok()) << "no X server: the test runs under its own Xvfb";
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(allowed_body(host.get(), viewer.get(), &desk));
}

asio::awaitable<void> refused_body(Side* host, Side* viewer, x11_test::Receiver* desk) {
    co_await connect_both(host, viewer);
    CO_ASSERT(co_await control_reported(*viewer, false, 1), "no ControlAllowed false");
    // Refused: the viewer sends regardless, the host applies nothing. Asking again after the
    // input gives a sync point (the host reads in order) and the refusal is reported again.
    send_input(*viewer, ButtonInput{0.5f, 0.5f, 0, true});
    send_input(*viewer, ButtonInput{0.5f, 0.5f, 0, false});
    send_input(*viewer, TextInput{"нет"});
    send_input(*viewer, KeyInput{"Enter", false, false, false});
    send(*viewer, SessionCommand::RequestControl{});
    CO_ASSERT(co_await control_reported(*viewer, false, 2),
              "the repeated refusal was not reported");

    // Granted while the viewer is attached: it learns at once, and input is applied.
    set_permission(*host, true);
    CO_ASSERT(co_await control_reported(*viewer, true, 1), "no ControlAllowed true");
    send_input(*viewer, TextInput{"да"});
    send_input(*viewer, KeyInput{"Escape", false, false, false});
    CO_ASSERT(co_await eventually([&] { return last_key_is(*desk, "Escape"); }),
              testing::PrintToString(desk->keys()));

    // Revoked again: the next input is dropped.
    set_permission(*host, false);
    CO_ASSERT(co_await control_reported(*viewer, false, 3), "the revocation was not reported");
    send_input(*viewer, TextInput{"снова"});
    send(*viewer, SessionCommand::RequestControl{});
    CO_ASSERT(co_await control_reported(*viewer, false, 4), "no answer to the request");

    EXPECT_EQ(desk->text(), "да");
    EXPECT_EQ(desk->keys().size(), 3u) << testing::PrintToString(desk->keys());  // д, а, Escape
    for (const auto& m : desk->mouse()) EXPECT_EQ(m.rfind("press", 0), std::string::npos) << m;
    co_await close_both(host, viewer);
}

TEST_F(RemoteControl, WithoutControlNothingArrivesAndTheViewerSeesThePermission) {
    x11_test::Receiver desk(nullptr);
    ASSERT_TRUE(desk.ok()) << "no X server: the test runs under its own Xvfb";
    auto host = side(SessionRole::Host);
    host->shared->allow_control.store(false);
    auto viewer = side(SessionRole::Viewer);
    run(refused_body(host.get(), viewer.get(), &desk));
}

// ---- one loop against a scripted peer ---------------------------------------------------------

Key32 psk_of(const Key32& key) {
    return *derive_e2e_key(ByteView(key.data(), key.size()), as_bytes(kNumber));
}

struct ScriptedPeer {
    Peer peer;
    std::unique_ptr<SecureSession> secure = std::make_unique<SecureSession>();
    Strings seen;  // every message opened, in order
};

// The next message the peer can open that is not a keep-alive or the periodic permission
// request, within d.
asio::awaitable<Result<Bytes>> next_message(ScriptedPeer& p, std::chrono::milliseconds d,
                                            bool skip_permit_requests = true) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) co_return fail(ErrorKind::TimedOut, "nothing came");
        auto f = co_await race_time_limit(read_stream_frame(p.peer.stream), left,
                                          ErrorKind::TimedOut, "nothing came");
        if (!f) co_return f;
        auto m = p.secure->open(SecureChannel::Ordered, *f);
        if (!m) continue;
        p.seen.push_back(printable(*m));
        if (has_tag(*m, kPing)) {
            const Bytes pong = control_message(kPong, {payload_of(*m, kPing)});
            (void)co_await send_sealed_control(p.peer.stream, *p.secure, pong);
            continue;
        }
        if (has_tag(*m, kPong)) continue;
        if (skip_permit_requests && matches(*m, kPermitQ1)) continue;
        co_return m;
    }
}

asio::awaitable<Result<void>> send_to(ScriptedPeer& p, ByteView message) {
    co_return co_await send_sealed_control(p.peer.stream, *p.secure, message);
}

Bytes sequenced(std::string_view tag, std::uint64_t sequence) {
    std::array<std::uint8_t, 8> seq{};
    store_u64_be(seq.data(), sequence);
    return control_message(tag, {ByteView(seq)});
}

// What the loop sent in answer to everything before a ping with this sequence (keep-alives and
// periodic permission requests left out): the loop handles the peer's messages in order.
asio::awaitable<Strings> sync_with(ScriptedPeer& p, std::uint64_t sequence) {
    Strings out;
    const Bytes ping = sequenced(kPing, sequence);
    if (!co_await send_to(p, ping)) co_return out;
    const std::string pong = printable(sequenced(kPong, sequence));
    const auto until = std::chrono::steady_clock::now() + 5s;
    const std::size_t from = p.seen.size();
    while (std::chrono::steady_clock::now() < until) {
        (void)co_await next_message(p, 100ms);
        for (std::size_t i = from; i < p.seen.size(); ++i) {
            if (p.seen[i] == pong) {
                for (std::size_t j = from; j < i; ++j) {
                    const std::string& s = p.seen[j];
                    if (s.rfind("QMPING01", 0) != 0 && s.rfind("QMPONG01", 0) != 0 &&
                        s != "QMPERMITQ1")
                        out.push_back(s);
                }
                co_return out;
            }
        }
    }
    out.push_back("(no pong)");
    co_return out;
}

// A host loop whose reader applies input with the given injector.
asio::awaitable<void> run_host_with(Side& side, InputInjector inject) {
    auto conn = co_await connect_server_endpoint(side.endpoint(), side.config.servers, side.quic);
    if (!conn) {
        side.result = session_failed(conn.error());
        co_return;
    }
    side.result = co_await run_session_on(std::move(*conn), false, side.endpoint(), kLabel,
                                          side.config, side.events.sender, side.command_rx,
                                          side.shared, std::move(inject));
}

// A scripted viewer paired with the host loop, through the handshake and "QMSCREENCAPS3"; the
// host's announcements land in p.seen.
asio::awaitable<std::optional<ScriptedPeer>> attach_viewer(RemoteControl* t) {
    const Key32 key = test_key(1);
    auto peer = co_await open_peer(t->server->quic(), t->quic);
    if (!peer) co_return std::nullopt;
    auto told = co_await ask(*peer, viewer_request(kNumber, key));
    if (status_text(told) != "ready Connected") co_return std::nullopt;
    auto start = start_secure_initiator(psk_of(key));
    if (!co_await write_control_frame(peer->stream, start->first_message)) co_return std::nullopt;
    auto second = co_await read_stream_frame(peer->stream);
    if (!second || !has_tag(*second, kNoise2)) co_return std::nullopt;
    auto keys = finish_secure_initiator(std::move(start->initiator), ByteView(*second).subspan(8));
    if (!keys) co_return std::nullopt;
    ScriptedPeer p{*peer};
    p.secure->install_keys(*keys);
    const Bytes caps = control_message(kScreenCaps3);
    if (!co_await send_to(p, caps)) co_return std::nullopt;
    for (;;) {
        auto m = co_await next_message(p, 5s);
        if (!m) co_return std::nullopt;
        if (has_tag(*m, kClipCaps1)) break;  // the last announcement
    }
    co_return std::move(p);
}

Strings announcements_of(const ScriptedPeer& p) {
    Strings out;
    for (const auto& s : p.seen)
        if (s.rfind("QMPERMIT1", 0) == 0) out.push_back(s);
    return out;
}

asio::awaitable<void> host_answers_body(RemoteControl* t, Side* host, std::atomic<int>* injected) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex,
                   run_host_with(*host,
                                 [injected](const RemoteInput&) -> Result<void> {
                                     ++*injected;
                                     return fail(ErrorKind::Other, "отказ \xff");
                                 }),
                   asio::detached);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    // Granted while no viewer is attached: nothing to send now; the viewer that attaches
    // later learns it in the announcements.
    set_permission(*host, true);
    auto attached = co_await attach_viewer(t);
    CO_ASSERT(attached, "the scripted viewer did not attach");
    ScriptedPeer& p = *attached;
    EXPECT_EQ(announcements_of(p), (Strings{"QMPERMIT1\\x01"}));

    // Each request is answered, also when nothing changed.
    const Bytes ask = control_message(kPermitQ1);
    CO_ASSERT(co_await send_to(p, ask), "send");
    CO_ASSERT(co_await send_to(p, ask), "send");
    // A request with a byte more is no request.
    const Bytes ask_plus = control_message(kPermitQ1, {as_bytes("x")});
    CO_ASSERT(co_await send_to(p, ask_plus), "send");
    {
        const Strings got = co_await sync_with(p, 1);
        EXPECT_EQ(got, (Strings{"QMPERMIT1\\x01", "QMPERMIT1\\x01"}));
    }

    // Three failures in a row: one report, its text kept as it came.
    const std::string failure_report =
        printable(control_message(kInputError1, {as_bytes("отказ \xff")}));
    const Bytes key = control_message(
        kInput1, {as_bytes(R"({"Key":{"name":"Tab","ctrl":false,"shift":false,"alt":false}})")});
    for (int i = 0; i < 3; ++i) CO_ASSERT(co_await send_to(p, key), "send");
    {
        const Strings got = co_await sync_with(p, 2);
        EXPECT_EQ(got, (Strings{failure_report}));
    }
    const auto reported = std::chrono::steady_clock::now();
    EXPECT_EQ(injected->load(), 3);
    // Five seconds after the report the next failure is reported again.
    co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        reported + 5200ms - std::chrono::steady_clock::now()));
    CO_ASSERT(co_await send_to(p, key), "send");
    {
        const Strings got = co_await sync_with(p, 3);
        EXPECT_EQ(got, (Strings{failure_report}));
    }

    // Revoked: told at once; input is no longer applied, so nothing fails.
    set_permission(*host, false);
    auto revoked = co_await next_message(p, 5s);
    CO_ASSERT(revoked, "no answer to the revocation");
    EXPECT_EQ(printable(*revoked), "QMPERMIT1\\x00");
    CO_ASSERT(co_await send_to(p, key), "send");
    CO_ASSERT(co_await send_to(p, ask), "send");
    {
        const Strings got = co_await sync_with(p, 4);
        EXPECT_EQ(got, (Strings{"QMPERMIT1\\x00"}));
    }
    EXPECT_EQ(injected->load(), 4);

    host->close();
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
    EXPECT_TRUE(host->result->has_value());
}

TEST_F(RemoteControl, HostAnswersRequestsAndReportsFailuresAtMostEveryFiveSeconds) {
    auto host = side(SessionRole::Host);
    host->shared->allow_control.store(false);
    std::atomic<int> injected{0};
    run(host_answers_body(this, host.get(), &injected));
}

asio::awaitable<void> view_only_body(RemoteControl* t, Side* host, std::atomic<int>* injected) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex,
                   run_host_with(*host,
                                 [injected](const RemoteInput&) -> Result<void> {
                                     ++*injected;
                                     return {};
                                 }),
                   asio::detached);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    auto attached = co_await attach_viewer(t);
    CO_ASSERT(attached, "the scripted viewer did not attach");
    ScriptedPeer& p = *attached;
    EXPECT_EQ(announcements_of(p), (Strings{"QMPERMIT1\\x00"}));
    const Bytes ask = control_message(kPermitQ1);
    CO_ASSERT(co_await send_to(p, ask), "send");
    set_permission(*host, true);
    const Bytes text = control_message(kInput1, {as_bytes(R"({"Text":"x"})")});
    CO_ASSERT(co_await send_to(p, text), "send");
    {
        const Strings got = co_await sync_with(p, 1);
        EXPECT_EQ(got, (Strings{"QMPERMIT1\\x00", "QMPERMIT1\\x00"}));
    }
    EXPECT_EQ(injected->load(), 0);
    host->close();
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
    co_return;
}

TEST_F(RemoteControl, AViewOnlySessionNeverGrantsControl) {
    auto host = side(SessionRole::Host);
    host->config.host_slot = HostSlot{1, owner(7)};
    host->shared->allow_control.store(true);
    std::atomic<int> injected{0};
    run(view_only_body(this, host.get(), &injected));
}

// A scripted host paired with the viewer loop, through the handshake and the viewer's
// announcements.
asio::awaitable<std::optional<ScriptedPeer>> attach_host(RemoteControl* t, Side* viewer) {
    auto ex = co_await asio::this_coro::executor;
    const Key32 key = test_key(1);
    auto host = co_await registered_host(t->server->quic(), t->quic, host_request(kNumber, key));
    if (!host) co_return std::nullopt;
    start(*viewer, ex);
    (void)co_await next_handshake(host->stream);
    auto first = co_await read_stream_frame(host->stream);
    if (!first || !has_tag(*first, kNoise1)) co_return std::nullopt;
    auto answer = answer_secure_responder(psk_of(key), ByteView(*first).subspan(8));
    if (!answer) co_return std::nullopt;
    ScriptedPeer p{*host};
    p.secure->install_keys(answer->keys);
    if (!co_await write_control_frame(host->stream, answer->second_message)) co_return std::nullopt;
    if (!co_await wait_for_event(*viewer, "Connected true")) co_return std::nullopt;
    co_return std::move(p);
}

Bytes permit(std::uint8_t b) {
    const std::uint8_t one[1] = {b};
    return control_message(kPermit1, {ByteView(one, 1)});
}

asio::awaitable<void> viewer_body(RemoteControl* t, Side* viewer) {
    auto attached = co_await attach_host(t, viewer);
    CO_ASSERT(attached, "the scripted host did not attach");
    ScriptedPeer& p = *attached;
    (void)co_await sync_with(p, 100);  // past the viewer's announcements

    // Allowed: reported once, and the LAN input capability announced once per session.
    for (const Bytes& m : {permit(1), permit(2), permit(1), control_message(kPermit1)}) {
        CO_ASSERT(co_await send_to(p, m), "send");
    }
    {
        const Strings got = co_await sync_with(p, 1);
        EXPECT_EQ(got, (Strings{"QMLANICAP1"}));
    }
    EXPECT_EQ(control_reports(*viewer, true), 1u);
    const Bytes refused = permit(0);
    CO_ASSERT(co_await send_to(p, refused), "send");
    const Bytes allowed = permit(1);
    CO_ASSERT(co_await send_to(p, allowed), "send");
    {
        const Strings got = co_await sync_with(p, 2);
        EXPECT_EQ(got, Strings{});
    }
    EXPECT_EQ(control_reports(*viewer, false), 1u);
    EXPECT_EQ(control_reports(*viewer, true), 2u);

    // An explicit request makes a repeated answer reach the window again.
    send(*viewer, SessionCommand::RequestControl{});
    auto request = co_await next_message(p, 5s, false);
    while (request && printable(*request) != "QMPERMITQ1")
        request = co_await next_message(p, 5s, false);
    CO_ASSERT(request, "no QMPERMITQ1");
    CO_ASSERT(co_await send_to(p, allowed), "send");
    CO_ASSERT(co_await control_reported(*viewer, true, 3), "the repeated answer was not reported");

    // Input goes out as the host will read it, commands and pointer moves alike.
    send_input(*viewer, KeyInput{"Enter", false, false, false});
    move_pointer(*viewer, 0.5f, 0.25f);
    auto key = co_await next_message(p, 5s);
    CO_ASSERT(key, "no input");
    EXPECT_EQ(printable(*key),
              R"(QMINPUT1{"Key":{"name":"Enter","ctrl":false,"shift":false,"alt":false}})");
    auto move = co_await next_message(p, 5s);
    CO_ASSERT(move, "no pointer move");
    EXPECT_EQ(printable(*move), R"(QMINPUT1{"Pointer":{"x":0.5,"y":0.25}})");

    // The host's failure report becomes the status line, undecodable bytes replaced.
    const Bytes error =
        control_message(kInputError1, {as_bytes("Windows отклонила \xc3")});
    CO_ASSERT(co_await send_to(p, error), "send");
    const Bytes focus = control_message(kKeyFocus1);
    CO_ASSERT(co_await send_to(p, focus), "send");
    (void)co_await sync_with(p, 3);
    EXPECT_TRUE(saw_status(*viewer, "Windows отклонила \xEF\xBF\xBD"));

    viewer->close();
    CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
    EXPECT_EQ(std::count(p.seen.begin(), p.seen.end(), "QMLANICAP1"), 1);
}

TEST_F(RemoteControl, ViewerFollowsThePermissionAndSendsItsInput) {
    auto viewer = side(SessionRole::Viewer);
    run(viewer_body(this, viewer.get()));
}

// ---- the loop's own rules ---------------------------------------------------------------------

TEST(RemoteControlRules, TextOfAPeerWithReplacement) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"Жук 😀", "Жук 😀"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xc3", "\xEF\xBF\xBD"},                  // cut short
        {"\xe2\x82", "\xEF\xBF\xBD"},              // one replacement for the cut sequence
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_with_replacement(as_bytes(c.in)), c.out) << c.in;
}

TEST(RemoteControlRules, FailureReportsAreSpaced) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    EXPECT_FALSE(input_error_due(t0, t0));
    EXPECT_FALSE(input_error_due(t0, t0 + 4999ms));
    EXPECT_TRUE(input_error_due(t0, t0 + 5s));
    EXPECT_TRUE(input_error_due(t0 - 10s, t0));  // the first one of a session
}

// The reader, while the viewer asked for focus reports: a click (press and release of the
// primary button close together) becomes the focus query for the forwarder, tied to the
// session's keys and to the input counter right after it; a pairing clears it.
TEST(RemoteControlRules, TheReaderTurnsAClickIntoAFocusQuery) {
    auto host = std::make_shared<SecureSession>();
    SecureSession viewer;
    Key32 session_secret;
    session_secret.data()[0] = 5;
    host->install_keys(*derive_session_keys(session_secret, SessionRole::Host));
    viewer.install_keys(*derive_session_keys(session_secret, SessionRole::Viewer));
    ReaderShared shared;
    shared.secure = host;
    shared.control_flag->store(true);
    int applied = 0;
    shared.inject = [&](const RemoteInput&) -> Result<void> {
        ++applied;
        return {};
    };
    ReaderLocal local;
    const ReaderConfig config{true, false};
    auto changes = shared.focus_query->subscribe();
    auto feed = [&](const Bytes& message) {
        (void)route_ordered_frame(*viewer.seal(SecureChannel::Ordered, message), config, shared,
                                  local);
    };
    auto input = [&](const RemoteInput& r) {
        Bytes m = control_message(kInput1);
        write_remote_input(r, m);
        feed(m);
    };

    // Without the viewer's request clicks are not looked at.
    input(ButtonInput{0.5f, 0.5f, 0, true});
    input(ButtonInput{0.5f, 0.5f, 0, false});
    EXPECT_FALSE(changes.has_changed());
    EXPECT_EQ(shared.input_counter->load(), 0u);

    feed(control_message(kKeyboard1));
    input(ButtonInput{0.5f, 0.5f, 0, true});     // counter 0 -> 1
    input(PointerInput{0.501f, 0.5f});           // a small move keeps the click
    input(ButtonInput{0.501f, 0.5f, 0, false});  // counter 1 -> 2
    ASSERT_TRUE(changes.has_changed());
    const std::optional<FocusQuery> q = changes.borrow_and_update();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->counter, 2u);
    EXPECT_EQ(q->counter, shared.input_counter->load());
    EXPECT_EQ(q->secret, *host->direct_path_secret());
    EXPECT_EQ(q->click, (ScreenPoint{961, 540}));  // on this test's 1920x1080 screen
    EXPECT_EQ(applied, 5);

    // A key between press and release: no click, and the counter moved past the query.
    input(ButtonInput{0.2f, 0.2f, 0, true});
    input(KeyInput{"Tab", false, false, false});
    input(ButtonInput{0.2f, 0.2f, 0, false});
    EXPECT_FALSE(changes.has_changed());
    EXPECT_EQ(shared.input_counter->load(), 5u);

    // The next viewer: the query is gone, control off, the counter moved on.
    (void)route_ordered_frame(
        *handshake_to_vec(
            Handshake{RelayReady{2, "host", RelayStatus::Connected}, kFileStreamVersion}),
        config, shared, local);
    ASSERT_TRUE(changes.has_changed());
    EXPECT_FALSE(changes.borrow_and_update().has_value());
    EXPECT_FALSE(shared.control_flag->load());
    EXPECT_EQ(shared.input_counter->load(), 6u);
}

TEST(RemoteControlRules, FocusResultGates) {
    Key32 secret;
    Key32 other;
    for (std::size_t i = 0; i < 32; ++i) {
        secret.data()[i] = static_cast<std::uint8_t>(i);
        other.data()[i] = static_cast<std::uint8_t>(i + 1);
    }
    ReaderMessage::FocusResult result;
    std::copy_n(secret.data(), 32, result.state.begin());
    result.counter = 9;
    const FocusGate open{true, true, secret, 9, false};
    EXPECT_TRUE(focus_result_admitted(open, result));
    const struct {
        const char* what;
        std::function<void(FocusGate&)> change;
    } closed[] = {
        {"no host session", [](FocusGate& g) { g.host_session = false; }},
        {"control off", [](FocusGate& g) { g.control_flag = false; }},
        {"keys forgotten", [](FocusGate& g) { g.direct_path_secret.reset(); }},
        {"keys replaced", [&](FocusGate& g) { g.direct_path_secret = other; }},
        {"later input", [](FocusGate& g) { g.input_counter = 10; }},
        {"consent question open", [](FocusGate& g) { g.consent_open = true; }},
    };
    for (const auto& c : closed) {
        FocusGate g = open;
        c.change(g);
        EXPECT_FALSE(focus_result_admitted(g, result)) << c.what;
    }
}

}  // namespace
}  // namespace qm::session_test
