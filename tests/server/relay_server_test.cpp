// The relay server over real QUIC on 127.0.0.1 with scripted clients: pairing, forwarding,
// the file stream, the relay's own messages and the refusals.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "records/hex_lower.h"
#include "server/relay_test_kit.h"

namespace qm::server_test {
namespace {

class Relay : public RelayFixture {
protected:
    const Key32 key = test_key(1);
    const Key32 wrong_key = test_key(2);
};

SocketAddress local_of(const QuicConnection& c) {
    auto e = c.local_endpoint();
    return Ipv4SocketAddress{e.address().to_v4().to_bytes(), e.port()};
}

TEST_F(Relay, PairsAndForwardsFramesDatagramsAndTheFileStream) {
    RunningServer server(pki);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto host = co_await open_peer(server.quic(), client);
        CO_ASSERT(host, host.error().text);
        auto waiting = co_await ask(*host, host_request("4821", key, 0, 7, true));
        CO_ASSERT_EQ(status_text(waiting), "ready WaitingForPeer");
        EXPECT_EQ(ready_of(waiting)->relay_role, "host");
        EXPECT_EQ(ready_of(waiting)->observed_addr, local_of(host->conn));
        EXPECT_EQ(waiting->file_stream_version, 1);

        auto viewer = co_await open_peer(server.quic(), client);
        CO_ASSERT(viewer, viewer.error().text);
        auto joined = co_await ask(*viewer, viewer_request("4821", key, "3100", true));
        CO_ASSERT_EQ(status_text(joined), "ready Connected");
        const RelayReady& v = *ready_of(joined);
        EXPECT_EQ(v.relay_role, "viewer");
        EXPECT_EQ(v.observed_addr, local_of(viewer->conn));
        EXPECT_EQ(SocketAddress(*v.peer_observed_addr), local_of(host->conn));
        EXPECT_FALSE(v.viewer_number);
        EXPECT_EQ(joined->file_stream_version, 1);

        // The host hears of the pairing on its own stream before anything of the viewer's.
        auto told = co_await next_handshake(host->stream);
        CO_ASSERT_EQ(status_text(told), "ready Connected");
        EXPECT_EQ(ready_of(told)->viewer_number, std::optional<std::string>("3100"));
        EXPECT_EQ(SocketAddress(*ready_of(told)->peer_observed_addr), local_of(viewer->conn));
        EXPECT_EQ(told->file_stream_version, 1);

        // Frames both ways, every size class, in order and unchanged.
        const std::vector<std::size_t> sizes = {1, 7, 11, 12, 13, 4096, 70'000, (1u << 20) + 3, 2};
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            CO_EXPECT_OK(write_stream_frame(viewer->stream, numbered_frame(i, sizes[i])));
            CO_EXPECT_OK(write_stream_frame(host->stream, numbered_frame(100 + i, sizes[i])));
        }
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto at_host = co_await read_stream_frame(host->stream);
            CO_ASSERT(at_host, at_host.error().text);
            EXPECT_EQ(*at_host, numbered_frame(i, sizes[i])) << i;
            auto at_viewer = co_await read_stream_frame(viewer->stream);
            CO_ASSERT(at_viewer, at_viewer.error().text);
            EXPECT_EQ(*at_viewer, numbered_frame(100 + i, sizes[i])) << i;
        }

        // Datagrams both ways (loopback loses none in practice; a few tries are allowed).
        for (auto [from, to, tag] : {std::tuple{&viewer->conn, &host->conn, "to-host"},
                                     std::tuple{&host->conn, &viewer->conn, "to-viewer"}}) {
            std::optional<Bytes> got;
            for (int attempt = 0; attempt < 20 && !got; ++attempt) {
                EXPECT_TRUE(from->send_datagram(as_bytes(tag)));
                co_await sleep_for(50ms);
                got = to->try_recv_datagram();
            }
            CO_ASSERT(got, tag);
            EXPECT_EQ(text_of(*got), tag);
        }

        // The viewer opens the file stream; the host accepts one that starts with the same
        // preamble, and frames go both ways on it.
        auto vfile = co_await viewer->conn.open_bidi_stream(kFileStreamPriority);
        CO_ASSERT(vfile, vfile.error().text);
        CO_EXPECT_OK(vfile->write_all(as_bytes("QMFILESTREAM1")));
        CO_EXPECT_OK(write_stream_frame(*vfile, as_bytes("hello from the viewer")));
        auto hfile = co_await host->conn.accept_bidi_stream();
        CO_ASSERT(hfile, hfile.error().text);
        std::array<std::uint8_t, 13> preamble{};
        CO_EXPECT_OK(hfile->read_exact(preamble));
        EXPECT_EQ(text_of(preamble), "QMFILESTREAM1");
        auto hello = co_await read_stream_frame(*hfile);
        CO_ASSERT(hello, "");
        EXPECT_EQ(text_of(*hello), "hello from the viewer");
        CO_EXPECT_OK(write_stream_frame(*hfile, numbered_frame(5, 300'000)));
        auto back = co_await read_stream_frame(*vfile);
        CO_ASSERT(back, "");
        EXPECT_EQ(*back, numbered_frame(5, 300'000));
        // A clean end of one side reaches the other as a clean end.
        CO_ASSERT(vfile->finish(), "");
        std::array<std::uint8_t, 1> one{};
        auto end = co_await hfile->read_some(one);
        CO_ASSERT(end, end.error().text);
        EXPECT_EQ(*end, 0u);
        // The session streams are untouched by all of it.
        CO_EXPECT_OK(write_stream_frame(viewer->stream, as_bytes("QMPING01")));
        auto ping = co_await read_stream_frame(host->stream);
        CO_ASSERT(ping, "");
        EXPECT_EQ(text_of(*ping), "QMPING01");
    }());
    EXPECT_GE(server.counters().datagrams.load(), 2u);
    EXPECT_EQ(server.counters().pairings.load(), 1u);

    // Nothing secret or forwarded reaches the log: no proof, token or payload in any form.
    const auto lines = server.log_lines();
    ASSERT_FALSE(lines.empty());
    const auto proof = proof_of(key, "4821");
    std::string decimal;
    for (std::size_t i = 0; i < 4; ++i) decimal += std::to_string(proof[i]) + ",";
    const std::vector<std::string> secrets = {hex_lower(ByteView(proof).first(8)),
                                              decimal,
                                              hex_lower(ByteView(owner(7)).first(8)),
                                              "hello from the viewer",
                                              "QMPING01",
                                              "to-host",
                                              text_of(ByteView(numbered_frame(0, 11)))};
    for (const auto& line : lines)
        for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

TEST_F(Relay, RefusalTable) {
    ServerLimits limits = test_limits();
    limits.failed_attempts_per_source = 0;  // the rate limits have their own test
    limits.failed_attempts_per_number = 0;
    RunningServer server(pki, limits);
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto first = co_await registered_host(server.quic(), client, host_request("5000", key));
            CO_ASSERT(first, first.error().text);

            auto answer_to = [&](RelayRequest r) -> asio::awaitable<std::string> {
                auto peer = co_await open_peer(server.quic(), client);
                if (!peer) co_return "connect failed";
                co_return status_text(co_await ask(*peer, r));
            };
            auto raw_answer = [&](std::string bytes) -> asio::awaitable<std::string> {
                auto peer = co_await open_peer(server.quic(), client);
                if (!peer) co_return "connect failed";
                if (!co_await write_stream_frame(peer->stream, as_bytes(bytes))) co_return "write";
                co_return status_text(co_await next_handshake(peer->stream));
            };

            RelayRequest old_version = viewer_request("5000", key);
            old_version.request.protocol_version = 1;
            RelayRequest no_slot = host_request("5001", key);
            no_slot.request.host_slot.reset();
            RelayRequest slot_three = host_request("5001", key, 3);
            RelayRequest bad_number = viewer_request("50a0", key);
            RelayRequest zero_number = host_request("0000", key);
            struct Case {
                const char* what;
                RelayRequest request;
                std::string want;
            };
            std::vector<Case> cases = {
                {"another protocol version", old_version, "rejected InvalidRequest"},
                {"a host without a slot", no_slot, "rejected InvalidRequest"},
                {"slot 3", slot_three, "rejected InvalidRequest"},
                {"a malformed number", bad_number, "rejected InvalidRequest"},
                {"number 0000", zero_number, "rejected InvalidRequest"},
                {"an unknown number", viewer_request("5999", key), "rejected AuthenticationFailed"},
                {"a wrong proof", viewer_request("5000", wrong_key),
                 "rejected AuthenticationFailed"},
                {"another owner, same slot", host_request("5000", key, 0, 8), "rejected IdInUse"},
                {"another owner, other slot", host_request("5000", key, 1, 8), "rejected IdInUse"},
            };
            for (auto& c : cases) {
                const std::string got = co_await answer_to(c.request);
                EXPECT_EQ(got, c.want) << c.what;
            }
            EXPECT_EQ(co_await raw_answer("not json"), "rejected InvalidRequest");
            EXPECT_EQ(co_await raw_answer(R"({"protocol_version":2})"), "rejected InvalidRequest");

            // The owner's further slots register beside slot 0; viewers take the lowest free one.
            auto second =
                co_await registered_host(server.quic(), client, host_request("5000", key, 2));
            CO_ASSERT(second, second.error().text);
            auto v1 =
                co_await paired_viewer(server.quic(), client, viewer_request("5000", key), *first);
            CO_ASSERT(v1, v1.error().text);
            auto v2 =
                co_await paired_viewer(server.quic(), client, viewer_request("5000", key), *second);
            CO_ASSERT(v2, v2.error().text);
            EXPECT_EQ(co_await answer_to(viewer_request("5000", key)), "rejected Busy");
            // A wrong proof is refused as such even while every slot is busy.
            EXPECT_EQ(co_await answer_to(viewer_request("5000", wrong_key)),
                      "rejected AuthenticationFailed");

            // The same owner and slot replace their own stale registration: the old connection
            // (and its viewer) is closed, the new one takes viewers.
            auto again =
                co_await registered_host(server.quic(), client, host_request("5000", key, 0));
            CO_ASSERT(again, again.error().text);
            auto old_end = co_await closed_within(first->conn, 3000ms);
            EXPECT_TRUE(old_end.has_value());
            auto v1_end = co_await closed_within(v1->conn, 3000ms);
            EXPECT_TRUE(v1_end.has_value());
            auto v3 =
                co_await paired_viewer(server.quic(), client, viewer_request("5000", key), *again);
            EXPECT_TRUE(v3) << (v3 ? "" : v3.error().text);

            // A host that leaves takes its registration with it.
            again->conn.close(0, "session ended");
            second->conn.close(0, "session ended");
            co_await sleep_for(300ms);
            EXPECT_EQ(co_await answer_to(viewer_request("5000", key)),
                      "rejected AuthenticationFailed");
            auto fresh =
                co_await registered_host(server.quic(), client, host_request("5000", key, 0, 9));
            EXPECT_TRUE(fresh) << (fresh ? "" : fresh.error().text);
        }(),
        60s);
}

TEST_F(Relay, FailedAttemptsAreRateLimitedPerSourceAndPerNumber) {
    ServerLimits limits = test_limits();
    limits.failed_attempts_per_source = 3;
    limits.failed_attempts_per_number = 5;
    RunningServer server(pki, limits);
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto h1 = co_await registered_host(server.quic(), client, host_request("6000", key));
            CO_ASSERT(h1, h1.error().text);
            auto h2 = co_await registered_host(server.quic(), client, host_request("6001", key));
            CO_ASSERT(h2, h2.error().text);
            auto answer_from = [&](std::string ip, RelayRequest r) -> asio::awaitable<std::string> {
                auto peer = co_await open_peer(server.quic(), client, ip);
                if (!peer) co_return "connect failed";
                co_return status_text(co_await ask(*peer, r));
            };
            // Three failures from one source; then even the right proof is refused there, while
            // another source still gets through.
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(co_await answer_from("127.0.0.2", viewer_request("6000", wrong_key)),
                          "rejected AuthenticationFailed");
            EXPECT_EQ(co_await answer_from("127.0.0.2", viewer_request("6000", key)),
                      "rejected RateLimited");
            EXPECT_EQ(co_await answer_from("127.0.0.2", viewer_request("6001", key)),
                      "rejected RateLimited");
            auto ok = co_await paired_viewer(server.quic(), client, viewer_request("6001", key),
                                             *h2, "127.0.0.3");
            EXPECT_TRUE(ok) << (ok ? "" : ok.error().text);
            // Failures for one number from many sources close that number, not the others.
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(co_await answer_from("127.0.0." + std::to_string(10 + i),
                                               viewer_request("6000", wrong_key)),
                          "rejected AuthenticationFailed");
            EXPECT_EQ(co_await answer_from("127.0.0.20", viewer_request("6000", key)),
                      "rejected RateLimited");
        }(),
        60s);
}

TEST_F(Relay, KickIsHonouredOnlyFromTheHost) {
    RunningServer server(pki);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto host = co_await registered_host(server.quic(), client, host_request("4000", key));
        CO_ASSERT(host, host.error().text);
        // A kick without a viewer does nothing.
        CO_EXPECT_OK(write_stream_frame(host->stream, as_bytes("QMRELAYKICK1")));
        auto viewer =
            co_await paired_viewer(server.quic(), client, viewer_request("4000", key), *host);
        CO_ASSERT(viewer, viewer.error().text);

        // From the viewer it is an ordinary frame: forwarded, and nobody is closed.
        CO_EXPECT_OK(write_stream_frame(viewer->stream, as_bytes("QMRELAYKICK1")));
        CO_EXPECT_OK(write_stream_frame(viewer->stream, as_bytes("after")));
        auto f1 = co_await read_stream_frame(host->stream);
        auto f2 = co_await read_stream_frame(host->stream);
        CO_ASSERT(f1 && f2, "");
        EXPECT_EQ(text_of(*f1), "QMRELAYKICK1");
        EXPECT_EQ(text_of(*f2), "after");
        EXPECT_FALSE(viewer->conn.is_closed());

        // From the host: what it sent before still arrives, then the viewer is closed with
        // the reason the program recognises, and the host is told that it waits again.
        CO_EXPECT_OK(write_stream_frame(host->stream, as_bytes("QMHOSTSTOP1")));
        CO_EXPECT_OK(write_stream_frame(host->stream, as_bytes("QMRELAYKICK1")));
        auto stop = co_await read_stream_frame(viewer->stream);
        CO_ASSERT(stop, stop.error().text);
        EXPECT_EQ(text_of(*stop), "QMHOSTSTOP1");
        auto end = co_await closed_within(viewer->conn, 3000ms);
        CO_ASSERT(end.has_value(), "");
        EXPECT_EQ(end->kind, QuicCloseInfo::Kind::PeerClose);
        EXPECT_TRUE(end->application);
        EXPECT_EQ(end->reason, "host disconnected viewer");
        auto waiting = co_await next_handshake(host->stream);
        EXPECT_EQ(status_text(waiting), "ready WaitingForPeer");
        // The host stays registered and takes the next viewer.
        auto next =
            co_await paired_viewer(server.quic(), client, viewer_request("4000", key), *host);
        EXPECT_TRUE(next) << (next ? "" : next.error().text);
    }());
    EXPECT_EQ(server.counters().kicks.load(), 1u);
}

TEST_F(Relay, AViewerCannotSpeakJsonToTheHost) {
    RunningServer server(pki);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto host = co_await registered_host(server.quic(), client, host_request("4100", key));
        CO_ASSERT(host, host.error().text);
        auto viewer =
            co_await paired_viewer(server.quic(), client, viewer_request("4100", key), *host);
        CO_ASSERT(viewer, viewer.error().text);
        // A forged pairing answer, short and long, is dropped; the frames around it arrive.
        auto forged = handshake_to_vec(
            Handshake{RelayReady{2, "host", RelayStatus::Connected, "9999", {}, {}}, 1});
        CO_ASSERT(forged, "");
        Bytes long_forged = *forged;
        long_forged.resize(200'000, ' ');
        CO_EXPECT_OK(write_stream_frame(viewer->stream, as_bytes("one")));
        CO_EXPECT_OK(write_stream_frame(viewer->stream, *forged));
        CO_EXPECT_OK(write_stream_frame(viewer->stream, as_bytes("{")));
        CO_EXPECT_OK(write_stream_frame(viewer->stream, long_forged));
        CO_EXPECT_OK(write_stream_frame(viewer->stream, as_bytes("two")));
        auto a = co_await read_stream_frame(host->stream);
        auto b = co_await read_stream_frame(host->stream);
        CO_ASSERT(a && b, "");
        EXPECT_EQ(text_of(*a), "one");
        EXPECT_EQ(text_of(*b), "two");
        // The host's own JSON-looking frames are its business: they reach the viewer.
        CO_EXPECT_OK(write_stream_frame(host->stream, as_bytes("{\"x\":1}")));
        auto c = co_await read_stream_frame(viewer->stream);
        CO_ASSERT(c, "");
        EXPECT_EQ(text_of(*c), "{\"x\":1}");
    }());
    EXPECT_EQ(server.counters().forged_frames.load(), 3u);
}

TEST_F(Relay, TheHostIsToldWhenItsViewerLeaves) {
    RunningServer server(pki);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto host = co_await registered_host(server.quic(), client, host_request("4200", key));
        CO_ASSERT(host, host.error().text);
        auto viewer =
            co_await paired_viewer(server.quic(), client, viewer_request("4200", key), *host);
        CO_ASSERT(viewer, viewer.error().text);
        viewer->conn.close(0, "session ended by user");
        auto waiting = co_await next_handshake(host->stream);
        CO_ASSERT_EQ(status_text(waiting), "ready WaitingForPeer");
        EXPECT_FALSE(ready_of(waiting)->viewer_number);

        // A viewer that leaves in the middle of a frame: the host's stream is completed with
        // zeros to the announced length (a frame the host cannot open and drops), so the
        // relay's next answer still starts on a frame boundary.
        auto second = co_await paired_viewer(server.quic(), client,
                                             viewer_request("4200", key, "3200"), *host);
        CO_ASSERT(second, second.error().text);
        Bytes partial(4);
        store_u32_be(partial.data(), 100'000);
        const Bytes start = numbered_frame(1, 30'000);
        partial.insert(partial.end(), start.begin(), start.end());
        CO_EXPECT_OK(second->stream.write_all(partial));
        (void)co_await second->stream.wait_acknowledged();
        second->conn.close(0, "gone");
        auto padded = co_await read_stream_frame(host->stream);
        CO_ASSERT(padded, padded.error().text);
        CO_ASSERT_EQ(padded->size(), 100'000u);
        EXPECT_TRUE(std::equal(start.begin(), start.end(), padded->begin()));
        EXPECT_TRUE(std::all_of(padded->begin() + 30'000, padded->end(),
                                [](std::uint8_t b) { return b == 0; }));
        auto again = co_await next_handshake(host->stream);
        EXPECT_EQ(status_text(again), "ready WaitingForPeer");

        // And a viewer whose frame header is out of bounds is closed the same way.
        auto third =
            co_await paired_viewer(server.quic(), client, viewer_request("4200", key), *host);
        CO_ASSERT(third, third.error().text);
        const Bytes zero_length(4, 0);
        CO_EXPECT_OK(third->stream.write_all(zero_length));
        auto cut = co_await closed_within(third->conn, 3000ms);
        EXPECT_TRUE(cut.has_value());
        auto after = co_await next_handshake(host->stream);
        EXPECT_EQ(status_text(after), "ready WaitingForPeer");
    }());
}

TEST_F(Relay, PresenceNamesOnlyAHostWhoseProofMatches) {
    RunningServer server(pki);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto host = co_await registered_host(server.quic(), client, host_request("4821", key));
        CO_ASSERT(host, host.error().text);
        auto query = [&](std::string number, const Key32& k) {
            return list_hosts(server.quic(), client, number, proof_of(k, number));
        };
        EXPECT_EQ(co_await query("4821", key), "[4821]");
        EXPECT_EQ(co_await query("4821", wrong_key), "[]");
        EXPECT_EQ(co_await query("4822", key), "[]");
        // Still listed while paired.
        auto viewer =
            co_await paired_viewer(server.quic(), client, viewer_request("4821", key), *host);
        CO_ASSERT(viewer, "");
        EXPECT_EQ(co_await query("4821", key), "[4821]");
        host->conn.close(0, "session ended");
        co_await sleep_for(300ms);
        EXPECT_EQ(co_await query("4821", key), "[]");
    }());
}

}  // namespace
}  // namespace qm::server_test
