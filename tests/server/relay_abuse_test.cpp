// The relay server against one source that tries to take it over or probe it (empty datagrams,
// tunnel and handshake floods, proof guessing by listing, number squatting), and against peers
// that vanish without a goodbye. Everything on 127.0.0.0/8, through the real server.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/detail/conn_core.h"
#include "quic/tls_stream.h"
#include "quic/udp_proxy.h"
#include "runtime/task.h"
#include "server/relay_test_kit.h"
#include "tunnel/tls_tunnel.h"

namespace qm::server_test {
namespace {

class RelayAbuse : public RelayFixture {
protected:
    const Key32 key = test_key(1);
};

// Sends text as a datagram until the other side receives a non-empty one; what it received.
asio::awaitable<std::optional<Bytes>> datagram_through(const QuicConnection& from,
                                                       const QuicConnection& to,
                                                       std::string_view text) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        (void)from.send_datagram(as_bytes(text));
        co_await sleep_for(50ms);
        while (auto got = to.try_recv_datagram())
            if (!got->empty()) co_return got;
    }
    co_return std::nullopt;
}

TEST_F(RelayAbuse, AnEmptyDatagramIsNeitherSentNorRelayed) {
    RunningServer server(pki);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto host = co_await registered_host(server.quic(), client, host_request("6100", key));
        CO_ASSERT(host, host.error().text);
        auto viewer =
            co_await paired_viewer(server.quic(), client, viewer_request("6100", key), *host);
        CO_ASSERT(viewer, viewer.error().text);

        // Our own engine refuses to send one.
        auto refused = viewer->conn.send_datagram({});
        CO_ASSERT(!refused, "an empty datagram was taken");
        EXPECT_EQ(refused.error().text, "empty datagram");

        // Another implementation may send the frame: the relay takes it from either side,
        // forwards nothing, and the pair goes on, datagrams included.
        for (auto [from, to, tag] : {std::tuple{&viewer->conn, &host->conn, "to-host"},
                                     std::tuple{&host->conn, &viewer->conn, "to-viewer"}}) {
            auto* core = quic_detail::ConnCore::of(*from);
            CO_ASSERT(core, "no engine");
            for (int i = 0; i < 3; ++i) core->send_empty_datagram();
            auto got = co_await datagram_through(*from, *to, tag);
            CO_ASSERT(got, tag);
            EXPECT_EQ(text_of(*got), tag);
        }
        for (int i = 0; i < 100 && server.counters().empty_datagrams.load() < 6; ++i)
            co_await sleep_for(20ms);
        EXPECT_EQ(server.counters().empty_datagrams.load(), 6u);
        co_await check_pair_still_works(*host, *viewer, 1);
        // Nothing empty reached either side.
        while (auto d = host->conn.try_recv_datagram()) EXPECT_FALSE(d->empty());
        while (auto d = viewer->conn.try_recv_datagram()) EXPECT_FALSE(d->empty());
    }());
}

// ---- the TLS tunnel --------------------------------------------------------------------------

// Whether the server has ended this TCP connection (a read sees the end or an error).
asio::awaitable<bool> ended_by_server(asio::ip::tcp::socket& s) {
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
        std::error_code ec;
        co_await s.async_read_some(asio::buffer(buf),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return true;
    }
}

TEST_F(RelayAbuse, OneSourceCannotTakeTheTunnelListener) {
    ServerLimits limits = test_limits();
    limits.max_tunnels = 8;
    limits.max_tunnels_per_source = 4;
    limits.request_timeout = 3000ms;
    RunningServer server(pki, limits);
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            const auto trust = trust_from_pem(pki.ca_pem());
            CO_ASSERT(trust, "");
            // From 127.0.0.2: three tunnels that finish TLS and then say nothing, then seven
            // TCP connections that never start TLS: more than the whole listener takes.
            std::vector<TlsStream> idle;
            for (int i = 0; i < 3; ++i) {
                auto tcp = co_await tcp_from(server.tunnel(), "127.0.0.2");
                CO_ASSERT(tcp, tcp.error().text);
                auto tls = co_await tls_connect(std::move(*tcp), kLoopback, *trust);
                CO_ASSERT(tls, tls.error().text);
                idle.push_back(*tls);
            }
            std::vector<asio::ip::tcp::socket> half_open;
            for (int i = 0; i < 7; ++i) {
                auto tcp = co_await tcp_from(server.tunnel(), "127.0.0.2");
                CO_ASSERT(tcp, tcp.error().text);
                half_open.push_back(std::move(*tcp));
            }
            // Past its four, the source's connections are closed at accept.
            int ended = 0;
            for (std::size_t i = 1; i < half_open.size(); ++i)
                ended += co_await ended_by_server(half_open[i]) ? 1 : 0;
            EXPECT_EQ(ended, 6);
            EXPECT_LE(server.tunnels(), 4u);

            // Meanwhile another address gets its tunnel, its answer and its pairing.
            auto host = co_await tunnelled_peer(server.tunnel(), pki.ca_pem(), client, "127.0.0.3");
            CO_ASSERT(host, host.error().text);
            auto waiting = co_await ask(*host, host_request("6200", key));
            CO_ASSERT_EQ(status_text(waiting), "ready WaitingForPeer");
            auto viewer =
                co_await paired_viewer(server.quic(), client, viewer_request("6200", key), *host);
            CO_ASSERT(viewer, viewer.error().text);
            co_await check_pair_still_works(*host, *viewer, 1);

            // A tunnel that carries nothing after its TLS handshake is ended once the request
            // time is up; the running one stays.
            for (auto& tls : idle) {
                std::array<std::uint8_t, 16> buf{};
                auto r = co_await tls.read_some(buf);
                EXPECT_TRUE(!r || *r == 0);
            }
            co_await check_pair_still_works(*host, *viewer, 3);
            // Once they are gone the source may open tunnels again.
            auto later =
                co_await tunnelled_peer(server.tunnel(), pki.ca_pem(), client, "127.0.0.2");
            CO_ASSERT(later, later.error().text);
            EXPECT_EQ(status_text(co_await ask(*later, viewer_request("6201", key))),
                      "rejected AuthenticationFailed");
        }(),
        40s);
}

// ---- QUIC handshakes -------------------------------------------------------------------------

TEST_F(RelayAbuse, FirstFlightsFromOneSourceHoldAtMostItsShareOfHandshakes) {
    ServerLimits limits = test_limits();
    limits.max_handshakes_per_source = 4;
    limits.retry_above_handshakes = 1000;
    RunningServer server(pki, limits);
    const auto flights = first_flights(client, 12);
    ASSERT_EQ(flights.size(), 12u);
    for (const auto& f : flights) ASSERT_GE(f.size(), kQuicMinimumMtu);
    send_each(flights, server.quic(), {"127.0.0.2"});
    run_bounded(io, [&]() -> asio::awaitable<void> {
        // A client from another address connects and is answered meanwhile; by then the
        // server has read every first flight sent before it.
        EXPECT_EQ(
            co_await list_hosts(server.quic(), client, "6300", proof_of(key, "6300"), "127.0.0.3"),
            "[]");
        EXPECT_EQ(server.quic_handshakes(), 4u);
        // The same flights again change nothing: they name the held handshakes or are dropped.
        send_each(flights, server.quic(), {"127.0.0.2"});
        EXPECT_EQ(
            co_await list_hosts(server.quic(), client, "6300", proof_of(key, "6300"), "127.0.0.4"),
            "[]");
        EXPECT_LE(server.quic_handshakes(), 4u);
        EXPECT_EQ(server.quic_retries(), 0u);
    }());
}

TEST_F(RelayAbuse, UnderAHandshakeFloodClientsProveTheirAddressFirst) {
    ServerLimits limits = test_limits();
    limits.retry_above_handshakes = 3;
    RunningServer server(pki, limits);
    const auto flights = first_flights(client, 24);
    ASSERT_EQ(flights.size(), 24u);
    // The first flights come from many addresses, as from a sender that forges them.
    std::vector<std::string> senders;
    for (int i = 1; i <= 24; ++i) senders.push_back("127.0.1." + std::to_string(i));
    send_each(flights, server.quic(), senders);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        // A real client answers the Retry and gets in: registered, paired, frames through.
        auto host = co_await registered_host(server.quic(), client, host_request("6400", key));
        CO_ASSERT(host, host.error().text);
        EXPECT_LE(server.quic_handshakes(), 3u);
        EXPECT_GE(server.quic_retries(), 21u);
        auto viewer =
            co_await paired_viewer(server.quic(), client, viewer_request("6400", key), *host);
        CO_ASSERT(viewer, viewer.error().text);
        co_await check_pair_still_works(*host, *viewer, 1);
    }());
}

TEST_F(RelayAbuse, EveryClientThroughRetryIncludingTunnelledOnes) {
    ServerLimits limits = test_limits();
    limits.retry_above_handshakes = 0;
    RunningServer server(pki, limits);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto host = co_await tunnelled_peer(server.tunnel(), pki.ca_pem(), client, "127.0.0.2");
        CO_ASSERT(host, host.error().text);
        CO_ASSERT_EQ(status_text(co_await ask(*host, host_request("6500", key))),
                     "ready WaitingForPeer");
        auto viewer =
            co_await paired_viewer(server.quic(), client, viewer_request("6500", key), *host);
        CO_ASSERT(viewer, viewer.error().text);
        co_await check_pair_still_works(*host, *viewer, 1);
        auto got = co_await datagram_through(host->conn, viewer->conn, "datagram");
        EXPECT_TRUE(got);
        EXPECT_GE(server.quic_retries(), 2u);
    }());
}

// ---- proofs and numbers ------------------------------------------------------------------------

TEST_F(RelayAbuse, WrongProofListingsCountAsFailedAttempts) {
    ServerLimits limits = test_limits();
    limits.failed_attempts_per_source = 3;
    RunningServer server(pki, limits);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto host = co_await registered_host(server.quic(), client, host_request("6600", key));
        CO_ASSERT(host, host.error().text);
        const auto right = proof_of(key, "6600");
        const auto stale = proof_of(test_key(50), "6600");

        // Numbers that nobody registered tell nothing about a proof: never counted (a saved
        // PC that is off is listed every few seconds).
        for (std::uint8_t i = 0; i < 5; ++i)
            EXPECT_EQ(co_await list_hosts(server.quic(), client, "6699",
                                          proof_of(test_key(60 + i), "6699"), "127.0.0.4"),
                      "[]");
        EXPECT_EQ(co_await list_hosts(server.quic(), client, "6600", right, "127.0.0.4"), "[6600]");

        // The same stale proof again and again (a saved PC whose password changed) counts once.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(co_await list_hosts(server.quic(), client, "6600", stale, "127.0.0.3"), "[]");
        EXPECT_EQ(co_await list_hosts(server.quic(), client, "6600", right, "127.0.0.3"), "[6600]");

        // Guesses at the proof of an online number count like viewer attempts: past the limit
        // the source is refused, listing and pairing alike, even with the right proof.
        for (std::uint8_t i = 0; i < 3; ++i)
            EXPECT_EQ(co_await list_hosts(server.quic(), client, "6600",
                                          proof_of(test_key(70 + i), "6600"), "127.0.0.2"),
                      "[]");
        EXPECT_EQ(co_await list_hosts(server.quic(), client, "6600", right, "127.0.0.2"),
                  "rejected RateLimited");
        auto guesser = co_await open_peer(server.quic(), client, "127.0.0.2");
        CO_ASSERT(guesser, guesser.error().text);
        EXPECT_EQ(status_text(co_await ask(*guesser, viewer_request("6600", key))),
                  "rejected RateLimited");
        EXPECT_EQ(server.counters().wrong_listings.load(), 4u);

        // Others pair as before.
        auto viewer = co_await paired_viewer(server.quic(), client, viewer_request("6600", key),
                                             *host, "127.0.0.3");
        CO_ASSERT(viewer, viewer.error().text);
    }());
}

TEST_F(RelayAbuse, OneSourceTakesOnlyAHandfulOfNumbers) {
    ServerLimits limits = test_limits();
    limits.new_numbers_per_source = 3;
    limits.numbers_per_source = 2;
    RunningServer server(pki, limits);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        const auto from = [&](const char* ip) {
            return [this, &server, ip](RelayRequest r)
                       -> asio::awaitable<std::pair<std::string, std::optional<Peer>>> {
                auto peer = co_await open_peer(server.quic(), client, ip);
                if (!peer) co_return std::pair{"connect failed", std::optional<Peer>{}};
                auto answer = co_await ask(*peer, r);
                co_return std::pair{status_text(answer), std::optional<Peer>{*peer}};
            };
        };
        auto other = from("127.0.0.3");
        auto prober = from("127.0.0.2");
        auto elsewhere = from("127.0.0.4");

        auto rightful = co_await other(host_request("6700", test_key(5), 0, 1));
        CO_ASSERT_EQ(rightful.first, "ready WaitingForPeer");

        // The answers a PC relies on stay as long as the source is within its share.
        auto first = co_await prober(host_request("6800", key, 0, 2));
        EXPECT_EQ(first.first, "ready WaitingForPeer");
        EXPECT_EQ((co_await prober(host_request("6700", key, 0, 2))).first, "rejected IdInUse");
        auto second = co_await prober(host_request("6801", key, 0, 2));
        EXPECT_EQ(second.first, "ready WaitingForPeer");
        // A third number at once is too many.
        EXPECT_EQ((co_await prober(host_request("6802", key, 0, 2))).first, "rejected RateLimited");
        // Its own numbers it may register again: further slots, a reconnect.
        auto slot = co_await prober(host_request("6800", key, 1, 2));
        EXPECT_EQ(slot.first, "ready WaitingForPeer");
        second.second->conn.close(0, "session ended");
        co_await closed_within(second.second->conn, 1000ms);
        auto again = co_await prober(host_request("6801", key, 0, 3));
        for (int i = 0; i < 50 && again.first == "rejected IdInUse"; ++i) {
            co_await sleep_for(20ms);  // the server has not yet seen the close
            again = co_await prober(host_request("6801", key, 0, 3));
        }
        EXPECT_EQ(again.first, "ready WaitingForPeer");
        again.second->conn.close(0, "session ended");
        co_await closed_within(again.second->conn, 1000ms);
        // But a new number is a fourth in the window: refused, though it holds only one now.
        EXPECT_EQ((co_await prober(host_request("6803", key, 0, 2))).first, "rejected RateLimited");

        // Other sources are untouched, and so is the rightful host of the probed number.
        EXPECT_EQ((co_await elsewhere(host_request("6900", key, 0, 4))).first,
                  "ready WaitingForPeer");
        auto viewer = co_await paired_viewer(server.quic(), client,
                                             viewer_request("6700", test_key(5)), *rightful.second);
        EXPECT_TRUE(viewer) << (viewer ? "" : viewer.error().text);
    }());
}

// ---- peers that vanish ---------------------------------------------------------------------

// A client behind a forwarder that can be cut, as a PC that crashed or lost its network: from
// then on it answers nothing and says no goodbye.
struct Cuttable {
    std::shared_ptr<test::UdpProxy> proxy;
    Peer peer;
    void cut() const { proxy->stop(); }
};

asio::awaitable<Result<Cuttable>> cuttable_peer(asio::ip::udp::endpoint server,
                                                std::shared_ptr<const QuicClientConfig> cfg) {
    auto proxy = test::UdpProxy::start(co_await asio::this_coro::executor, server);
    auto peer = co_await open_peer(proxy->endpoint(), std::move(cfg));
    if (!peer) co_return fail(peer.error());
    co_return Cuttable{proxy, *peer};
}

// Clients whose QUIC idle timeout, like the server's below, lies beyond the test's own time.
std::shared_ptr<const QuicClientConfig> patient_client(const test::TestPki& pki) {
    QuicTransportConfig t;
    t.max_idle_timeout = 120s;
    return test::client_config(pki, t);
}

ServerLimits vanishing_limits(std::chrono::milliseconds silence) {
    ServerLimits l = test_limits();
    // Far beyond the test's own time: only noticing the silence can free anything.
    l.idle_timeout = 120s;
    l.keep_alive_interval = 200ms;
    l.silence_limit = silence;
    return l;
}

TEST_F(RelayAbuse, AViewerThatVanishesFreesItsHostForTheNextViewer) {
    const auto client = patient_client(pki);
    RunningServer server(pki, vanishing_limits(2500ms));
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto host = co_await registered_host(server.quic(), client, host_request("7500", key));
            CO_ASSERT(host, host.error().text);
            auto gone = co_await cuttable_peer(server.quic(), client);
            CO_ASSERT(gone, gone.error().text);
            CO_ASSERT_EQ(status_text(co_await ask(gone->peer, viewer_request("7500", key))),
                         "ready Connected");
            CO_ASSERT_EQ(status_text(co_await next_handshake(host->stream)), "ready Connected");
            gone->cut();
            // The host hears that its viewer left and waits again; the next viewer is paired.
            auto told = co_await next_handshake(host->stream);
            CO_ASSERT_EQ(status_text(told), "ready WaitingForPeer");
            auto next =
                co_await paired_viewer(server.quic(), client, viewer_request("7500", key), *host);
            CO_ASSERT(next, next.error().text);
            co_await check_pair_still_works(*host, *next, 1);
            EXPECT_EQ(server.counters().silent_peers.load(), 1u);
        }(),
        40s);
}

TEST_F(RelayAbuse, AHostThatVanishesEndsItsViewersSession) {
    const auto client = patient_client(pki);
    RunningServer server(pki, vanishing_limits(2500ms));
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto gone = co_await cuttable_peer(server.quic(), client);
            CO_ASSERT(gone, gone.error().text);
            CO_ASSERT_EQ(status_text(co_await ask(gone->peer, host_request("7600", key))),
                         "ready WaitingForPeer");
            auto viewer = co_await open_peer(server.quic(), client);
            CO_ASSERT(viewer, viewer.error().text);
            CO_ASSERT_EQ(status_text(co_await ask(*viewer, viewer_request("7600", key))),
                         "ready Connected");
            gone->cut();
            co_await viewer->conn.wait_closed();
            EXPECT_EQ(viewer->conn.close_info()->reason, "host left");
            // The number is free again: the PC, back, registers with a new owner token.
            auto back =
                co_await registered_host(server.quic(), client, host_request("7600", key, 0, 9));
            EXPECT_TRUE(back) << (back ? "" : back.error().text);
        }(),
        40s);
}

TEST_F(RelayAbuse, AHostStartedAnewReplacesItsSilentRegistration) {
    // The silence would be noticed only after the test: the new registration itself asks.
    const auto client = patient_client(pki);
    RunningServer server(pki, vanishing_limits(100s));
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto gone = co_await cuttable_peer(server.quic(), client);
            CO_ASSERT(gone, gone.error().text);
            CO_ASSERT_EQ(status_text(co_await ask(gone->peer, host_request("7700", key, 0, 1))),
                         "ready WaitingForPeer");
            auto viewer = co_await open_peer(server.quic(), client);
            CO_ASSERT(viewer, viewer.error().text);
            CO_ASSERT_EQ(status_text(co_await ask(*viewer, viewer_request("7700", key))),
                         "ready Connected");
            gone->cut();

            // The same PC started anew: the same key, a new owner token.
            auto back =
                co_await registered_host(server.quic(), client, host_request("7700", key, 0, 2));
            CO_ASSERT(back, back.error().text);
            co_await viewer->conn.wait_closed();
            EXPECT_EQ(viewer->conn.close_info()->reason, "host left");
            auto next =
                co_await paired_viewer(server.quic(), client, viewer_request("7700", key), *back);
            CO_ASSERT(next, next.error().text);
            co_await check_pair_still_works(*back, *next, 1);

            // While the registration answers, another start with the same key is "IdInUse" as
            // before, and one with another key too.
            for (const auto& r :
                 {host_request("7700", key, 0, 3), host_request("7700", test_key(40), 0, 4)}) {
                auto twin = co_await open_peer(server.quic(), client);
                CO_ASSERT(twin, twin.error().text);
                EXPECT_EQ(status_text(co_await ask(*twin, r)), "rejected IdInUse");
            }
            co_await check_pair_still_works(*back, *next, 3);
            EXPECT_EQ(server.counters().replaced_silent.load(), 1u);
        }(),
        40s);
}

}  // namespace
}  // namespace qm::server_test
