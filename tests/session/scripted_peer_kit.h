// A peer that speaks the wire itself, for tests that must see or send exactly what no session
// loop would: its connection through the relay, its end-to-end keys, and the waits on its
// ordered stream. Also the meeting and closing of two session loops, and the bounded run of a
// test body on a connection runtime of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "quic/stream_frame.h"
#include "runtime/runtime.h"
#include "session/session_test_kit.h"
#include "tunnel/time_limit.h"

namespace qm::session_test {

using namespace control;

inline Key32 psk_of(const Key32& key) {
    return *derive_e2e_key(ByteView(key.data(), key.size()), as_bytes(kNumber));
}

struct ScriptedPeer {
    explicit ScriptedPeer(Peer p) : peer(std::move(p)) {}
    Peer peer;
    SecureSession secure;
};

inline asio::awaitable<Result<Bytes>> frame_within(const QuicStream& stream,
                                                   std::chrono::milliseconds d) {
    co_return co_await race_time_limit(read_stream_frame(stream), d, ErrorKind::TimedOut, "none");
}

// The next opened message that pass accepts (others are skipped), within d.
template <class Pass>
asio::awaitable<Result<Bytes>> next_where(ScriptedPeer& p, Pass pass, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) co_return fail(ErrorKind::TimedOut, "none");
        auto f = co_await frame_within(p.peer.stream, left);
        if (!f) co_return f;
        auto m = p.secure.open(SecureChannel::Ordered, *f);
        if (m && pass(ByteView(*m))) co_return m;
    }
}

// The next opened message whose tag is tag (others are skipped), within d.
inline asio::awaitable<Result<Bytes>> next_with_tag(ScriptedPeer& p, std::string_view tag,
                                                    std::chrono::milliseconds d) {
    co_return co_await next_where(
        p, [tag](ByteView m) { return has_tag(m, tag); }, d);
}

inline asio::awaitable<Result<void>> send_sealed(ScriptedPeer& p, ByteView message) {
    co_return co_await send_sealed_control(p.peer.stream, p.secure, message);
}

// The scripted viewer's side of the handshake with the host loop of host, up to the host
// session, then the capability messages caps (nullptr where any step fails). P is ScriptedPeer
// or a test's own kind of it.
template <class P = ScriptedPeer>
asio::awaitable<std::unique_ptr<P>> handshaken_viewer(const asio::ip::udp::endpoint& server,
                                                      std::shared_ptr<const QuicClientConfig> quic,
                                                      Side& host,
                                                      std::span<const std::string_view> caps) {
    auto ex = co_await asio::this_coro::executor;
    const Key32 key = test_key(1);
    start(host, ex);
    if (!co_await wait_for_event(host, "HostActive true")) co_return nullptr;
    auto peer = co_await open_peer(server, quic);
    if (!peer) co_return nullptr;
    auto told = co_await ask(*peer, viewer_request(kNumber, key));
    if (status_text(told) != "ready Connected") co_return nullptr;
    auto first = start_secure_initiator(psk_of(key));
    if (!first || !co_await write_control_frame(peer->stream, first->first_message))
        co_return nullptr;
    auto second = co_await frame_within(peer->stream, 3000ms);
    if (!second || !has_tag(*second, kNoise2)) co_return nullptr;
    auto keys = finish_secure_initiator(std::move(first->initiator), ByteView(*second).subspan(8));
    if (!keys) co_return nullptr;
    auto p = std::make_unique<P>(*peer);
    p->secure.install_keys(*keys);
    for (auto tag : caps) {
        const Bytes m = control_message(tag);
        if (!co_await send_sealed(*p, m)) co_return nullptr;
    }
    co_return p;
}

// The scripted host's side: registered with the relay, then the viewer loop of viewer started
// and answered up to the host session. Where noise1_size is given the viewer's first handshake
// message must have that size.
template <class P = ScriptedPeer>
asio::awaitable<Result<std::unique_ptr<P>>> handshaken_host(
    const asio::ip::udp::endpoint& server, std::shared_ptr<const QuicClientConfig> quic,
    Side& viewer, std::optional<std::size_t> noise1_size = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    const Key32 key = test_key(1);
    auto host = co_await registered_host(server, quic, host_request(kNumber, key));
    if (!host) co_return fail(host.error());
    start(viewer, ex);
    auto told = co_await next_handshake(host->stream);
    if (status_text(told) != "ready Connected")
        co_return fail(ErrorKind::InvalidData, status_text(told));
    auto first = co_await read_stream_frame(host->stream);
    if (!first || !has_tag(*first, kNoise1) || (noise1_size && first->size() != *noise1_size))
        co_return fail(ErrorKind::InvalidData, "no QMNOISE1");
    auto answer = answer_secure_responder(psk_of(key), ByteView(*first).subspan(8));
    if (!answer) co_return fail(ErrorKind::InvalidData, "responder refused");
    auto p = std::make_unique<P>(*host);
    p->secure.install_keys(answer->keys);
    if (!co_await write_control_frame(host->stream, answer->second_message))
        co_return fail(ErrorKind::Other, "write");
    co_return p;
}

// Starts the host loop, then the viewer loop, until both are connected.
inline asio::awaitable<bool> connect_both(Side& host, Side& viewer) {
    auto ex = co_await asio::this_coro::executor;
    start(host, ex);
    if (!co_await wait_for_event(host, "HostActive true")) co_return false;
    start(viewer, ex);
    if (!co_await wait_for_event(viewer, "Connected true")) co_return false;
    co_return co_await wait_for_event(host, "Connected true");
}

inline asio::awaitable<void> close_both(Side& host, Side& viewer) {
    viewer.close();
    EXPECT_TRUE(co_await wait_for_end(viewer)) << "viewer did not end";
    host.close();
    EXPECT_TRUE(co_await wait_for_end(host)) << "host did not end";
}

// Runs body on a connection runtime of its own (its blocking pool runs the capture and the
// decoding), at most limit; the runtime and what still runs on it go when this returns.
inline void run_on_runtime(asio::awaitable<void> body, std::chrono::seconds limit) {
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime);
    bool done = false;
    auto bounded = [](asio::awaitable<void> b, bool* flag,
                      std::chrono::seconds l) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, std::move(b), [flag](std::exception_ptr) { *flag = true; });
        const auto until = std::chrono::steady_clock::now() + l;
        while (!*flag && std::chrono::steady_clock::now() < until) co_await sleep_for(20ms);
    };
    auto r = (*runtime)->block_on(bounded(std::move(body), &done, limit));
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    EXPECT_TRUE(done) << "test body did not finish in time";
}

}  // namespace qm::session_test
