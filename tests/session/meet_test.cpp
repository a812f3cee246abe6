// Whole session attempts through our relay server on 127.0.0.1 over real QUIC: host and viewer
// loops meeting each other, or one loop meeting a scripted peer that speaks the wire protocol
// itself (to see exactly what the loop sends, and to send what no loop would).

#include <cstdlib>

#include <gtest/gtest.h>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "records/builtin_servers.h"
#include "relay_network/server_endpoints.h"
#include "quic/server.h"
#include "secure_session/refusal.h"
#include "session/scripted_peer_kit.h"
#include "session/session_test_kit.h"
#include "tunnel/time_limit.h"

namespace qm::session_test {
namespace {

using namespace control;
using Strings = std::vector<std::string>;

class Meet : public ::testing::Test {
public:
    void SetUp() override {
        unsetenv("QUILLMARCH_DISABLE_H264");
        unsetenv("QUILLMARCH_EXPERIMENTAL_H264_GPU");
    }

    std::unique_ptr<Side> side(SessionRole role, const Key32& key = test_key(1),
                               std::string viewer_number = "3100") {
        return std::make_unique<Side>(side_config(role, server->quic(), key, viewer_number), quic);
    }

    void run(asio::awaitable<void> body, std::chrono::milliseconds limit = 40s) {
        run_bounded(io, std::move(body), limit);
    }

    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
    asio::io_context io{1};
};

std::string joined(const Strings& v) {
    std::string out;
    for (const auto& s : v) out += s + " | ";
    return out;
}

// The next frame the peer can open, within d; raw frames that cannot be opened are skipped.
asio::awaitable<Result<Bytes>> opened_within(ScriptedPeer& p, std::chrono::milliseconds d) {
    co_return co_await next_where(p, [](ByteView) { return true; }, d);
}

Bytes msg_bytes(std::string_view tag, std::size_t payload) {
    Bytes b(as_bytes(tag).begin(), as_bytes(tag).end());
    b.resize(tag.size() + payload, 0x5a);
    return b;
}

// A ping or pong with this sequence.
Bytes sequenced(std::string_view tag, std::uint64_t sequence) {
    std::array<std::uint8_t, 8> seq{};
    store_u64_be(seq.data(), sequence);
    return control_message(tag, {ByteView(seq)});
}

std::string printable(ByteView m) {
    std::string out;
    for (auto b : m) out += (b >= 0x20 && b < 0x7f) ? std::string(1, char(b)) : fmt::format("\\x{:02x}", b);
    return out;
}

// ---- both loops ------------------------------------------------------------------------------

asio::awaitable<void> handshake_body(Meet* t, Side* host, Side* viewer) {
    auto ex = co_await asio::this_coro::executor;
    start(*host, ex);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    start(*viewer, ex);
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    CO_ASSERT(co_await wait_for_event(*host, "Connected true"), joined(described(*host)));
    // The host's announcements reached the viewer's loop.
    CO_ASSERT(co_await wait_for_event(*viewer, "PeerClipboard false"), joined(described(*viewer)));
    CO_ASSERT(co_await wait_for_count(*host, "PeerClipboard false", 2), joined(described(*host)));
    EXPECT_EQ(joined(described(*viewer)),
              joined(Strings{"Status Проверяем защищённый сеанс…", "Connected false",
                             "Established Подключено через Тест · защищённый сеанс",
                             "Connected true", "ControlAllowed true", "SourceRecordingSupported",
                             "PeerClipboard false"}));
    EXPECT_EQ(joined(described(*host)),
              joined(Strings{"Established Ваш ПК доступен через Тест. Ожидание подключения.",
                       "Connected false", "HostActive true", "ViewerNumber 3100",
                       "PeerClipboard false", "Connected false",
                       "Established Подключено через Тест · защищённый сеанс", "Connected true",
                       "PeerClipboard false"}));
    viewer->close();
    CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
    EXPECT_TRUE(viewer->result->has_value());
    // The relay tells the host that its viewer left: a new pairing without a viewer.
    CO_ASSERT(co_await wait_for_event(*host, "ViewerNumber none"), joined(described(*host)));
    EXPECT_FALSE(host->result.has_value());
    host->close();
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
    EXPECT_TRUE(host->result->has_value());
    (void)t;
}

TEST_F(Meet, HostAndViewerReachASecureSession) {
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(handshake_body(this, host.get(), viewer.get()));
}

asio::awaitable<void> replace_body(Meet* t, Side* host, Side* first, Side* second, Side* third) {
    auto ex = co_await asio::this_coro::executor;
    start(*host, ex);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    start(*first, ex);
    CO_ASSERT(co_await wait_for_event(*first, "Connected true"), joined(described(*first)));
    // While the host is paired, a further viewer of its one slot is refused.
    start(*third, ex);
    CO_ASSERT(co_await wait_for_end(*third), "third viewer did not end");
    EXPECT_TRUE(third->result->has_value());
    EXPECT_EQ(described(*third),
              (Strings{"Failed На этом ПК достигнут лимит одновременных подключений."}));
    first->close();
    CO_ASSERT(co_await wait_for_end(*first), "first viewer did not end");
    // The relay tells the host that the slot is free again before it pairs the next viewer.
    CO_ASSERT(co_await wait_for_event(*host, "ViewerNumber none"), joined(described(*host)));
    start(*second, ex);
    CO_ASSERT(co_await wait_for_event(*second, "Connected true"), joined(described(*second)));
    CO_ASSERT(co_await wait_for_event(*host, "ViewerNumber 3200"), joined(described(*host)));
    CO_ASSERT(co_await wait_for_count(*host, "Connected true", 2), joined(described(*host)));
    // The owner ends the second viewer's session: it is told so and does not retry.
    (void)host->command_tx.try_send(SessionCommand{SessionCommand::DisconnectViewer{}});
    CO_ASSERT(co_await wait_for_end(*second), "second viewer did not end");
    EXPECT_TRUE(second->result->has_value());
    EXPECT_TRUE(saw(*second, "Failed Владелец ПК завершил сеанс")) << joined(described(*second));
    host->close();
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
    (void)t;
}

TEST_F(Meet, ANewViewerReplacesTheFirstAtTheHost) {
    auto host = side(SessionRole::Host);
    auto first = side(SessionRole::Viewer);
    auto second = side(SessionRole::Viewer, test_key(1), "3200");
    auto third = side(SessionRole::Viewer, test_key(1), "3300");
    run(replace_body(this, host.get(), first.get(), second.get(), third.get()));
}

// ---- a loop against a scripted peer ------------------------------------------------------------

// A scripted host: registered, paired with the viewer loop, answering its "QMNOISE1" (or, with
// answer false, never answering).
asio::awaitable<void> scripted_host_body(Meet* t, Side* viewer, Strings* sealed_seen,
                                         std::optional<Bytes> forged_answer) {
    auto ex = co_await asio::this_coro::executor;
    const Key32 key = test_key(1);
    auto host = co_await registered_host(t->server->quic(), t->quic, host_request(kNumber, key));
    CO_ASSERT(host, host ? "" : host.error().text);
    start(*viewer, ex);
    auto told = co_await next_handshake(host->stream);
    CO_ASSERT(status_text(told) == "ready Connected", status_text(told));
    auto first = co_await read_stream_frame(host->stream);
    CO_ASSERT(first && first->size() == 56 && has_tag(*first, kNoise1), "no QMNOISE1");
    if (forged_answer) {
        CO_ASSERT(co_await write_control_frame(host->stream, *forged_answer), "write");
        CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
        co_return;
    }
    auto answer = answer_secure_responder(psk_of(key), ByteView(*first).subspan(8));
    CO_ASSERT(answer, "responder refused");
    ScriptedPeer p(*host);
    p.secure.install_keys(answer->keys);
    CO_ASSERT(co_await write_control_frame(host->stream, answer->second_message), "write");
    for (;;) {
        auto m = co_await opened_within(p, 1500ms);
        if (!m) break;
        sealed_seen->push_back(printable(*m));
        if (has_tag(*m, kPing)) break;
    }
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    viewer->close();
    CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
}

// "QMHOSTPHONE1" while the window is far behind: the event waits for room instead of being
// lost, and the loop goes on (answers the ping behind it) once the window caught up.
asio::awaitable<void> phone_body(Meet* t, Side* viewer) {
    auto host = co_await handshaken_host(t->server->quic(), t->quic, *viewer);
    CO_ASSERT(host, host ? "" : host.error().text);
    ScriptedPeer& p = **host;
    CO_ASSERT(co_await next_with_tag(p, kPing, 3000ms), "no first ping");
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    viewer->drain();
    const std::size_t before = viewer->seen.size();
    int fillers = 0;
    while (viewer->events.sender.offer(SessionEvent{SessionEvent::Status{"filler"}})) ++fillers;
    CO_ASSERT(fillers > 0, "the queue was full already");
    const Bytes phone = control_message(kHostPhone1);
    CO_ASSERT(co_await send_sealed(p, phone), "phone");
    const Bytes ping = sequenced(kPing, 41);
    CO_ASSERT(co_await send_sealed(p, ping), "ping");
    // While the queue stays full the viewer's loop waits on the event (an offered event would
    // have been dropped by now and the pong gone out).
    auto early = co_await next_with_tag(p, kPong, 1500ms);
    EXPECT_FALSE(early) << "the loop went on past a full event queue";
    viewer->drain();
    auto pong = co_await next_with_tag(p, kPong, 5000ms);
    CO_ASSERT(pong, "no pong once the window caught up");
    viewer->drain();
    int phones = 0;
    for (std::size_t i = before; i < viewer->seen.size(); ++i)
        phones += viewer->seen[i].get_if<SessionEvent::HostIsPhone>() != nullptr;
    EXPECT_EQ(phones, 1);
    viewer->close();
    CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
}

TEST_F(Meet, HostIsPhoneWaitsForTheWindow) {
    auto viewer = side(SessionRole::Viewer);
    run(phone_body(this, viewer.get()));
}

TEST_F(Meet, ViewerAnnouncesItsCapabilitiesInTheirFixedOrder) {
    struct Case {
        const char* disable_h264;
        Strings expected;
    };
    const Strings with_avc{"QMSCREENCAPS3", "QMCURSORCAP1", "QMAVCCAPS1", "QMAVCTURBO2",
                           "QMAVCTURBO3", "QMRESUMECAPS1", "QMCLIPCAPS1\\x00",
                           "QMPING01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01"};
    const Strings without_avc{"QMSCREENCAPS3", "QMCURSORCAP1", "QMRESUMECAPS1",
                              "QMCLIPCAPS1\\x01",
                              "QMPING01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01"};
    for (const Case& c : {Case{nullptr, with_avc}, Case{"0", with_avc}, Case{"", without_avc},
                          Case{"1", without_avc}}) {
        SCOPED_TRACE(c.disable_h264 ? c.disable_h264 : "(unset)");
        if (c.disable_h264) setenv("QUILLMARCH_DISABLE_H264", c.disable_h264, 1);
        else unsetenv("QUILLMARCH_DISABLE_H264");
        auto viewer = side(SessionRole::Viewer);
        viewer->config.share_clipboard = c.expected.size() == without_avc.size();
        Strings seen;
        run(scripted_host_body(this, viewer.get(), &seen, std::nullopt));
        EXPECT_EQ(seen, c.expected) << joined(seen);
        EXPECT_TRUE(viewer->result && viewer->result->has_value());
    }
}

TEST_F(Meet, ViewerRefusesAForgedHandshakeAnswer) {
    auto viewer = side(SessionRole::Viewer);
    Bytes forged = msg_bytes(kNoise2, 80);
    Strings seen;
    run(scripted_host_body(this, viewer.get(), &seen, forged));
    ASSERT_TRUE(viewer->result);
    ASSERT_FALSE(viewer->result->has_value());
    EXPECT_EQ(viewer->result->error().error.text, secure_session_refusal_text);
    EXPECT_FALSE(saw(*viewer, "Connected true"));
}

asio::awaitable<void> silent_host_body(Meet* t, Side* viewer, std::chrono::milliseconds* took) {
    auto ex = co_await asio::this_coro::executor;
    auto host = co_await registered_host(t->server->quic(), t->quic, host_request(kNumber, test_key(1)));
    CO_ASSERT(host, host ? "" : host.error().text);
    const auto began = std::chrono::steady_clock::now();
    start(*viewer, ex);
    CO_ASSERT(co_await wait_for_end(*viewer, 10s), "viewer did not end");
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

TEST_F(Meet, ViewerGivesUpTheRouteWhenNoAnswerComes) {
    auto viewer = side(SessionRole::Viewer);
    std::chrono::milliseconds took{0};
    run(silent_host_body(this, viewer.get(), &took));
    ASSERT_TRUE(viewer->result);
    ASSERT_FALSE(viewer->result->has_value());
    EXPECT_EQ(viewer->result->error().kind, SessionFailureKind::Plain);
    EXPECT_EQ(viewer->result->error().error.text, kRouteNotConfirmedText);
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7500ms);
    EXPECT_FALSE(saw(*viewer, "Connected true"));
}

// Frames a host must drop without an answer, sealed (where sealed) as the viewer would.
std::vector<std::pair<std::string, Bytes>> malformed_frames(SecureSession& secure,
                                                            const Bytes& first_message) {
    std::array<std::uint8_t, 8> seq{};
    store_u64_be(seq.data(), 41);
    const Bytes ping = control_message(kPing, {ByteView(seq)});
    const Bytes old_frame = *secure.seal(SecureChannel::Ordered, ping);
    // The one frame of the list that is answered (with pong 77), then sent once more.
    const Bytes answered = *secure.seal(SecureChannel::Ordered, sequenced(kPing, 77));
    const Bytes fresh = *secure.seal(SecureChannel::Ordered, ping);
    const std::array<std::uint8_t, 9> nine{0, 0, 0, 0, 0, 0, 0, 0, 5};
    Bytes flipped = *secure.seal(SecureChannel::Ordered, ping);
    flipped[20] ^= 0x10;
    auto sealed = [&](const Bytes& m) { return *secure.seal(SecureChannel::Ordered, m); };
    std::vector<std::pair<std::string, Bytes>> out;
    out.emplace_back("unsealed ping", ping);
    out.emplace_back("answered ping", answered);
    out.emplace_back("replayed frame", answered);
    out.emplace_back("older frame", old_frame);
    out.emplace_back("cut frame", Bytes(fresh.begin(), fresh.end() - 3));
    out.emplace_back("flipped byte", flipped);
    out.emplace_back("short QMNOISE1", msg_bytes("QMNOISE", 0));
    out.emplace_back("forged relay answer",
                     *handshake_to_vec(Handshake{RelayReady{2, "host", RelayStatus::Connected}, 1}));
    out.emplace_back("one brace", Bytes{0x7b});
    out.emplace_back("ping with 9 bytes", sealed(control_message(kPing, {ByteView(nine)})));
    out.emplace_back("ping with 7 bytes", sealed(control_message(kPing, {ByteView(nine).first(7)})));
    out.emplace_back("bad input", sealed(control_message(kInput1, {as_bytes("{\"Key\":")})));
    out.emplace_back("unknown tag", sealed(control_message("QMNOPE1")));
    out.emplace_back("empty message", sealed(Bytes{}));
    out.emplace_back("second QMNOISE1", first_message);
    return out;
}

// A scripted viewer against the host loop.
asio::awaitable<void> scripted_viewer_body(Meet* t, Side* host, Strings* log) {
    auto ex = co_await asio::this_coro::executor;
    const Key32 key = test_key(1);
    start(*host, ex);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    auto peer = co_await open_peer(t->server->quic(), t->quic);
    CO_ASSERT(peer, "peer");
    auto told = co_await ask(*peer, viewer_request(kNumber, key));
    CO_ASSERT(status_text(told) == "ready Connected", status_text(told));

    // A first message under another key: refused, and the host sends nothing back.
    auto wrong = start_secure_initiator(psk_of(test_key(2)));
    CO_ASSERT(co_await write_control_frame(peer->stream, wrong->first_message), "write");
    auto nothing = co_await frame_within(peer->stream, 1500ms);
    EXPECT_FALSE(nothing.has_value()) << "the host answered a wrong key";
    // The right one is answered: the host kept waiting.
    auto right = start_secure_initiator(psk_of(key));
    CO_ASSERT(co_await write_control_frame(peer->stream, right->first_message), "write");
    auto second = co_await frame_within(peer->stream, 3000ms);
    CO_ASSERT(second && has_tag(*second, kNoise2), "no QMNOISE2");
    auto keys = finish_secure_initiator(std::move(right->initiator), ByteView(*second).subspan(8));
    CO_ASSERT(keys, "finish");
    ScriptedPeer p(*peer);
    p.secure.install_keys(*keys);

    // "QMSCREENCAPS3" with a byte more is no request for a host session.
    const Bytes caps_plus = msg_bytes(kScreenCaps3, 1);
    CO_ASSERT(co_await send_sealed(p, caps_plus), "send");
    const Bytes ping41 = sequenced(kPing, 41);
    CO_ASSERT(co_await send_sealed(p, ping41), "send");
    auto pong = co_await opened_within(p, 3000ms);
    CO_ASSERT(pong, "no pong");
    EXPECT_EQ(*pong, sequenced(kPong, 41));

    const Bytes caps = control_message(kScreenCaps3);
    CO_ASSERT(co_await send_sealed(p, caps), "send");
    for (int i = 0; i < 6; ++i) {
        auto m = co_await opened_within(p, 3000ms);
        if (!m) break;
        log->push_back(printable(*m));
    }
    CO_ASSERT(co_await wait_for_event(*host, "Connected true"), joined(described(*host)));

    // Malformed frames: each dropped, none answered, the session goes on.
    const auto malformed = malformed_frames(p.secure, right->first_message);
    for (const auto& [what, frame] : malformed) {
        if (auto w = co_await write_control_frame(p.peer.stream, frame); !w) {
            ADD_FAILURE() << what << ": " << w.error().text;
            co_return;
        }
    }
    const Bytes ping99 = sequenced(kPing, 99);
    CO_ASSERT(co_await send_sealed(p, ping99), "send");
    // The host's own keep-alive pings may come in between; the answers must be exactly these.
    Strings replies;
    while (replies.size() < 2) {
        auto reply = co_await opened_within(p, 3000ms);
        if (!reply) break;
        // So may the host's screen: its frames, or its capture error.
        if (!has_tag(*reply, kPing) && !has_tag(*reply, "QMSCREEN"))
            replies.push_back(printable(*reply));
    }
    EXPECT_EQ(replies, (Strings{printable(sequenced(kPong, 77)), printable(sequenced(kPong, 99))}));
    EXPECT_GE(t->server->counters().forged_frames.load(), 2u);
    EXPECT_FALSE(host->result.has_value());
    EXPECT_FALSE(saw(*host, "Failed Соединение прервано"));

    host->close();
    CO_ASSERT(co_await wait_for_end(*host), "host did not end");
    EXPECT_TRUE(host->result->has_value());
    // The viewer sees the reason the host's loop closed with.
    auto info = co_await closed_within(p.peer.conn, 3000ms);
    EXPECT_TRUE(info.has_value());
}

TEST_F(Meet, HostAnswersOnlyTheRightKeyAnnouncesAndSurvivesMalformedFrames) {
    auto host = side(SessionRole::Host);
    host->config.share_clipboard = true;
    host->shared->allow_control.store(false);
    Strings log;
    run(scripted_viewer_body(this, host.get(), &log));
    EXPECT_EQ(log, (Strings{"QMRESUMECAPS1", "QMPERMIT1\\x00", "QMDROPCAPS1", "QMDROPCAPS2",
                            "QMSOURCERECCAP1", "QMCLIPCAPS1\\x01"}))
        << joined(log);
}

// A host whose scripted viewer leaves after the handshake: the viewer loop sees the link lost.
asio::awaitable<void> link_loss_body(Meet* t, Side* viewer, bool pending) {
    auto ex = co_await asio::this_coro::executor;
    const Key32 key = test_key(1);
    auto host = co_await registered_host(t->server->quic(), t->quic, host_request(kNumber, key));
    CO_ASSERT(host, "host");
    start(*viewer, ex);
    (void)co_await next_handshake(host->stream);
    auto first = co_await read_stream_frame(host->stream);
    CO_ASSERT(first, "no QMNOISE1");
    auto answer = answer_secure_responder(psk_of(key), ByteView(*first).subspan(8));
    CO_ASSERT(answer, "responder refused");
    CO_ASSERT(co_await write_control_frame(host->stream, answer->second_message), "write");
    CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), joined(described(*viewer)));
    viewer->shared->incoming_pending.store(pending);
    host->conn.close(0, "gone");
    CO_ASSERT(co_await wait_for_end(*viewer), "viewer did not end");
}

TEST_F(Meet, ALostLinkEndsTheViewerAsItsTransfersRequire) {
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending);
        auto viewer = side(SessionRole::Viewer);
        run(link_loss_body(this, viewer.get(), pending));
        ASSERT_TRUE(viewer->result);
        if (pending) {
            ASSERT_FALSE(viewer->result->has_value());
            EXPECT_EQ(viewer->result->error().error.text, kLinkLostInTransferText);
            EXPECT_FALSE(saw(*viewer, "Failed Соединение прервано"));
        } else {
            EXPECT_TRUE(viewer->result->has_value());
            EXPECT_TRUE(saw(*viewer, "Failed Соединение прервано")) << joined(described(*viewer));
        }
        EXPECT_TRUE(saw(*viewer, "HostActive false"));
    }
}

// The stop signal drops the attempt while it waits: it unwinds at once and its connection
// closes, so the server forgets the registration.
asio::awaitable<void> cancel_body(Meet* t, Side* host) {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    auto out = std::make_shared<test::Outcome<SessionResult>>();
    test::spawn_with_signal(ex, run_session_loop(host->endpoint(), kLabel, host->quic, host->config,
                                                 host->events.sender, host->command_rx,
                                                 host->shared),
                            signal, out);
    CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), joined(described(*host)));
    CO_ASSERT(t->server->counters().hosts.load() == 1, "host not registered");
    signal.emit(asio::cancellation_type::terminal);
    co_await test::yield_a_few();
    EXPECT_TRUE(out->done);
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (t->server->counters().hosts.load() != 0 && std::chrono::steady_clock::now() < until)
        co_await sleep_for(20ms);
    EXPECT_EQ(t->server->counters().hosts.load(), 0u);
}

TEST_F(Meet, TheStopSignalDropsAWaitingHost) {
    auto host = side(SessionRole::Host);
    run(cancel_body(this, host.get()));
}

// A server that is not our relay: it answers the request with what the case gives (nothing, a
// listing, or bytes that are no answer at all).
asio::awaitable<void> odd_server_body(Meet* t, std::optional<Bytes> answer, Side* viewer,
                                      std::chrono::milliseconds* took) {
    auto ex = co_await asio::this_coro::executor;
    auto server = QuicServer::bind(ex, test::kLoopbackAny, test::server_config(t->pki));
    CO_ASSERT(server, "bind");
    viewer->config.servers.public_relay = fmt::format("127.0.0.1:{}", server->local_endpoint().port());
    const auto began = std::chrono::steady_clock::now();
    start(*viewer, ex);
    auto conn = co_await server->accept();
    CO_ASSERT(conn, "accept");
    auto stream = co_await conn->accept_bidi_stream();
    CO_ASSERT(stream, "stream");
    auto request = co_await read_stream_frame(*stream);
    CO_ASSERT(request, "request");
    auto parsed = read_relay_request(*request);
    CO_ASSERT(parsed, "request unreadable");
    EXPECT_EQ(parsed->request.intent, PresenceIntent::ConnectToHost);
    EXPECT_EQ(parsed->request.protocol_version, 2);
    EXPECT_EQ(parsed->file_stream_version, 1);
    EXPECT_FALSE(parsed->observe_paired_peer);
    if (answer) CO_ASSERT(co_await write_stream_frame(*stream, *answer), "write");
    CO_ASSERT(co_await wait_for_end(*viewer, 8s), "viewer did not end");
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

TEST_F(Meet, AnswersThatAreNoPairingFailTheAttempt) {
    struct Case {
        std::string what;
        std::optional<Bytes> answer;
        std::string text;  // empty: any reader error
        bool slow;
    };
    const std::vector<Case> cases = {
        {"a listing", *handshake_to_vec(Handshake{RelayHosts{{"4321"}}, 0}),
         std::string(kHostListInsteadText), false},
        {"no JSON", msg_bytes("QMNOTJSON", 4), "", false},
        {"trailing text", [] {
             Bytes b = *handshake_to_vec(Handshake{RelayReady{2, "viewer", RelayStatus::Connected}, 1});
             b.push_back('x');
             return b;
         }(), "", false},
        {"no answer", std::nullopt, std::string(kAnswerDeadlineText), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto viewer = side(SessionRole::Viewer);
        std::chrono::milliseconds took{0};
        run(odd_server_body(this, c.answer, viewer.get(), &took));
        ASSERT_TRUE(viewer->result);
        ASSERT_FALSE(viewer->result->has_value());
        if (!c.text.empty()) {
            EXPECT_EQ(viewer->result->error().error.text, c.text);
        }
        if (c.slow) {
            EXPECT_EQ(viewer->result->error().error.kind, ErrorKind::TimedOut);
            EXPECT_GE(took, 4900ms);
        } else {
            EXPECT_LT(took, 3000ms);
        }
        EXPECT_TRUE(described(*viewer).empty()) << joined(described(*viewer));
    }
}

// ---- refusals ---------------------------------------------------------------------------------

asio::awaitable<void> run_to_end(Side* s) {
    auto ex = co_await asio::this_coro::executor;
    start(*s, ex);
    CO_ASSERT(co_await wait_for_end(*s), "did not end");
}

TEST_F(Meet, RelayRefusalsBecomeTheirTexts) {
    struct Case {
        std::string what;
        std::function<void(ConnectionConfig&, SessionShared&)> tweak;
        std::optional<std::string> failed;  // shown, attempt ends without retry
        std::optional<std::string> error;   // returned to the connect loop
    };
    const std::vector<Case> cases = {
        {"invalid number", [](ConnectionConfig& c, SessionShared&) { c.access_id = "0000"; },
         "Сервер отклонил запрос.", std::nullopt},
        {"unknown number", [](ConnectionConfig&, SessionShared&) {},
         "Номер не найден или пароль неверный.", std::nullopt},
        {"unknown number while a transfer waits",
         [](ConnectionConfig&, SessionShared& s) { s.incoming_pending.store(true); },
         std::nullopt, "Номер не найден или пароль неверный."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto viewer = side(SessionRole::Viewer, test_key(3));
        c.tweak(viewer->config, *viewer->shared);
        run(run_to_end(viewer.get()));
        ASSERT_TRUE(viewer->result);
        if (c.failed) {
            EXPECT_TRUE(viewer->result->has_value());
            EXPECT_EQ(described(*viewer), (Strings{"Failed " + *c.failed}));
        } else {
            ASSERT_FALSE(viewer->result->has_value());
            EXPECT_EQ(viewer->result->error().kind, SessionFailureKind::Plain);
            EXPECT_EQ(viewer->result->error().error.text, *c.error);
            EXPECT_TRUE(described(*viewer).empty());
        }
    }
}

TEST_F(Meet, RepeatedFailuresAreRateLimited) {
    ServerLimits limits = test_limits();
    limits.failed_attempts_per_source = 1;
    server = std::make_unique<RunningServer>(pki, limits);
    auto first = side(SessionRole::Viewer, test_key(3));
    run(run_to_end(first.get()));
    EXPECT_EQ(described(*first), (Strings{"Failed Номер не найден или пароль неверный."}));
    auto second = side(SessionRole::Viewer, test_key(3));
    run(run_to_end(second.get()));
    EXPECT_EQ(described(*second), (Strings{"Failed Слишком много попыток. Подождите минуту."}));
}

asio::awaitable<void> id_in_use_body(Meet* t, Side* host) {
    auto other = co_await registered_host(t->server->quic(), t->quic,
                                          host_request(kNumber, test_key(1), 0, /*owner*/ 8));
    CO_ASSERT(other, "other host");
    co_await run_to_end(host);
}

TEST_F(Meet, AHostWhoseNumberIsTakenTellsTheConnectLoop) {
    auto host = side(SessionRole::Host);
    run(id_in_use_body(this, host.get()));
    ASSERT_TRUE(host->result);
    ASSERT_FALSE(host->result->has_value());
    EXPECT_EQ(host->result->error().kind, SessionFailureKind::HostRegistrationInUse);
    EXPECT_TRUE(described(*host).empty()) << joined(described(*host));
}

TEST(Refusals, EveryCodeForEveryRole) {
    const std::string builtin = fmt::format("{}:{}", builtin_main_server, kBuiltinQuicPort);
    const std::string own = "127.0.0.1:44330";
    struct Case {
        RejectCode code;
        SessionRole role;
        std::string endpoint;
        bool pending;
        std::optional<std::string> shown;
        std::optional<SessionFailureKind> kind;
        std::string text;
    };
    using enum RejectCode;
    const auto H = SessionRole::Host, V = SessionRole::Viewer;
    const std::string auth = "Номер не найден или пароль неверный.";
    const std::string busy = "На этом ПК достигнут лимит одновременных подключений.";
    const std::vector<Case> cases = {
        {InvalidRequest, H, own, false, "Сервер отклонил запрос.", {}, ""},
        {InvalidRequest, V, builtin, true, "Сервер отклонил запрос.", {}, ""},
        {IdInUse, H, own, false, {}, SessionFailureKind::HostRegistrationInUse,
         "Этот номер уже используется на сервере."},
        {IdInUse, V, own, false, "Номер занят на сервере. Создайте новый номер.", {}, ""},
        {AuthenticationFailed, H, builtin, false, auth, {}, ""},
        {AuthenticationFailed, V, builtin, false, {}, SessionFailureKind::PairUnavailable, auth},
        {AuthenticationFailed, V, own, false, auth, {}, ""},
        {AuthenticationFailed, V, own, true, {}, SessionFailureKind::Plain, auth},
        {RateLimited, V, own, true, "Слишком много попыток. Подождите минуту.", {}, ""},
        {RateLimited, H, own, false, "Слишком много попыток. Подождите минуту.", {}, ""},
        {Busy, V, own, false, busy, {}, ""},
        {Busy, H, own, true, {}, SessionFailureKind::Plain, busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("code {} role {} {} pending {}", static_cast<int>(c.code),
                                 c.role == H ? "host" : "viewer", c.endpoint, c.pending));
        const RefusalOutcome o = refusal_outcome(c.code, c.role, c.endpoint, c.pending);
        EXPECT_EQ(o.shown, c.shown);
        EXPECT_EQ(o.returned.has_value(), c.kind.has_value());
        if (o.returned && c.kind) {
            EXPECT_EQ(o.returned->kind, *c.kind);
            EXPECT_EQ(o.returned->error.text, c.text);
        }
    }
}

TEST(EnvFlags, ZeroAndOneAreExact) {
    const char* name = "QM_SESSION_TEST_FLAG";
    unsetenv(name);
    EXPECT_FALSE(env_flag_not_zero(name));
    EXPECT_FALSE(env_flag_is_one(name));
    for (auto [value, not_zero, one] : {std::tuple{"0", false, false}, std::tuple{"", true, false},
                                        std::tuple{"1", true, true}, std::tuple{"01", true, false},
                                        std::tuple{" 1", true, false}}) {
        setenv(name, value, 1);
        EXPECT_EQ(env_flag_not_zero(name), not_zero) << '"' << value << '"';
        EXPECT_EQ(env_flag_is_one(name), one) << '"' << value << '"';
    }
    unsetenv(name);
}

}  // namespace
}  // namespace qm::session_test
