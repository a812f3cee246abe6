// The probe tap in a connection's receive path, and the WAN probe run between two real UDP
// sockets on 127.0.0.1 (an injected policy admits the loopback address, which the real one
// refuses).

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "wan_direct/probe_tap.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const udp::endpoint peer_at(asio::ip::make_address("127.0.0.1"), 40000);
const Ipv4SocketAddress peer_v4{{127, 0, 0, 1}, 40000};

TEST(WanProbeTap, TakesOnlyTheExpectedPeersReachabilityDatagrams) {
    auto tap = WanProbeTap::create();
    const auto request = reachability_mac(Key32{}, reachability_request_tag, 3);
    EXPECT_FALSE(tap->receive(peer_at, request)) << "no probe installed";

    auto handle = tap->open(peer_v4);
    ASSERT_TRUE(handle);
    auto second = tap->open(peer_v4);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "A WAN probe already owns this socket");

    Bytes doubled(request.begin(), request.end());
    doubled.insert(doubled.end(), request.begin(), request.end());
    auto other_tag = request;
    other_tag[2] = 'X';
    EXPECT_FALSE(tap->receive(peer_at, doubled)) << "one 64-byte datagram belongs to QUIC";
    EXPECT_FALSE(tap->receive(peer_at, other_tag));
    EXPECT_FALSE(tap->receive(udp::endpoint(peer_at.address(), 40001), request));
    EXPECT_FALSE(tap->receive(udp::endpoint(asio::ip::make_address("127.0.0.2"), 40000), request));
    EXPECT_FALSE(tap->receive(udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 40000), request));
    EXPECT_FALSE(handle->try_take());

    // Thirteen taken, twelve queued.
    for (int i = 0; i < 13; ++i) EXPECT_TRUE(tap->receive(peer_at, request));
    EXPECT_TRUE(handle->wake().try_acquire());
    int queued = 0;
    while (auto segment = handle->try_take()) {
        EXPECT_EQ(*segment, request);
        ++queued;
    }
    EXPECT_EQ(queued, 12);

    // Closing (here by moving over the handle) frees the socket for the next probe.
    *handle = WanProbeHandle{};
    EXPECT_FALSE(tap->receive(peer_at, request));
    {
        auto again = tap->open(peer_v4);
        ASSERT_TRUE(again);
        const WanDirectHook hook = tap->hook();
        EXPECT_TRUE(hook.receive(peer_at, request));
        EXPECT_FALSE(hook.is_direct_candidate(peer_at)) << "loopback is no direct candidate";
    }
    EXPECT_TRUE(tap->open(peer_v4)) << "a dropped handle closes its probe";
}

// One side of the test: a socket on 127.0.0.1, its tap in the receive path, and what passed
// the tap (what QUIC would see).
struct Side {
    explicit Side(asio::io_context& io)
        : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          local(socket.local_endpoint()) {}
    udp::socket socket;
    udp::endpoint local;  // kept: the socket is closed at the end of a run
    std::shared_ptr<WanProbeTap> tap = WanProbeTap::create();
    std::vector<Bytes> for_quic;

    Ipv4SocketAddress address() const {
        return Ipv4SocketAddress{local.address().to_v4().to_bytes(), local.port()};
    }
    // Sends on the real socket. The first full_sends tries find its buffer full, as a socket
    // busy with a burst of QUIC packets would, and the wait for room is the real socket's;
    // always_full: every try finds it full and room never comes.
    int full_sends = 0;
    bool always_full = false;
    int full_answers = 0;  // how often a send was told the socket is full
    RawUdpSend sender() {
        RawUdpSend send;
        send.try_send = [this](const udp::endpoint& to, ByteView data) -> Result<bool> {
            if (always_full || full_answers < full_sends) {
                ++full_answers;
                return false;
            }
            std::error_code ec;
            socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
            if (ec) return fail(ErrorKind::Other, ec.message());
            return true;
        };
        send.when_writable = [this](Notify wake) {
            if (always_full) return;  // room never comes
            socket.async_wait(udp::socket::wait_write,
                              [wake](const std::error_code&) { wake.notify_one(); });
        };
        return send;
    }
    asio::awaitable<void> pump() {
        std::array<std::uint8_t, 2048> buffer{};
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await socket.async_receive_from(
                asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            const ByteView data(buffer.data(), n);
            if (!tap->receive(from, data)) for_quic.emplace_back(data.begin(), data.end());
        }
    }
};

const CandidatePolicy any_address = [](const Ipv4SocketAddress&) { return true; };

WanAttestation attestation(const Key32& secret, const Side& host, const Side& viewer, bool is_viewer) {
    return WanAttestation{11, 22, host.address(), viewer.address(), secret, is_viewer};
}

struct ProbeRun {
    std::optional<Result<void>> host, viewer;
};

// Runs the probe on the sides that get an attestation, until both ended.
ProbeRun run_probes(Side& host, Side& viewer, std::optional<WanAttestation> host_att,
               std::optional<WanAttestation> viewer_att, asio::io_context& io,
               const CandidatePolicy& policy = any_address) {
    ProbeRun run;
    int pending = 0;
    const auto done = [&] {
        if (--pending == 0) {
            host.socket.close();
            viewer.socket.close();
        }
    };
    asio::co_spawn(io, host.pump(), [](std::exception_ptr) {});
    asio::co_spawn(io, viewer.pump(), [](std::exception_ptr) {});
    if (host_att) {
        ++pending;
        asio::co_spawn(io, run_wan_direct_probe(*host_att, host.tap, host.sender(), policy),
                       [&](std::exception_ptr, Result<void> r) { run.host = r; done(); });
    }
    if (viewer_att) {
        ++pending;
        asio::co_spawn(io, run_wan_direct_probe(*viewer_att, viewer.tap, viewer.sender(), policy),
                       [&](std::exception_ptr, Result<void> r) { run.viewer = r; done(); });
    }
    io.run();
    return run;
}

TEST(WanDirectProbe, ReachesBetweenTwoSockets) {
    asio::io_context io;
    Side host(io), viewer(io);
    const Key32 secret = Key32::random();
    const auto start = std::chrono::steady_clock::now();
    ProbeRun run = run_probes(host, viewer, attestation(secret, host, viewer, false),
                         attestation(secret, host, viewer, true), io);
    ASSERT_TRUE(run.host && run.viewer);
    EXPECT_TRUE(*run.host) << run.host->error().text;
    EXPECT_TRUE(*run.viewer) << run.viewer->error().text;
    // Success comes about 320 ms after the acknowledgement, well before the 2 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(host.tap->open(viewer.address())) << "the probe was closed";
}

TEST(WanDirectProbe, FailsWithoutAnAuthenticatedAnswer) {
    // The host runs no probe: its socket hands everything to QUIC, and the viewer runs into
    // its deadline after at most four requests.
    {
        asio::io_context io;
        Side host(io), viewer(io);
        ProbeRun run = run_probes(host, viewer, std::nullopt,
                             attestation(Key32::random(), host, viewer, true), io);
        ASSERT_TRUE(run.viewer);
        ASSERT_FALSE(*run.viewer);
        EXPECT_EQ(run.viewer->error().kind, ErrorKind::TimedOut);
        EXPECT_EQ(run.viewer->error().text, "Authenticated UDP peer was not reachable");
        EXPECT_EQ(host.for_quic.size(), 4u);
    }
    // Both run, with different secrets: every datagram is ignored as forged.
    {
        asio::io_context io;
        Side host(io), viewer(io);
        ProbeRun run = run_probes(host, viewer, attestation(Key32::random(), host, viewer, false),
                             attestation(Key32::random(), host, viewer, true), io);
        ASSERT_TRUE(run.host && run.viewer);
        EXPECT_EQ(run.host->error().kind, ErrorKind::TimedOut);
        EXPECT_EQ(run.viewer->error().kind, ErrorKind::TimedOut);
    }
}

TEST(WanDirectProbe, AFullSocketIsWaitedForWithinTheDeadline) {
    // Momentarily full on both sides: the sends wait for room and the probe still reaches.
    {
        asio::io_context io;
        Side host(io), viewer(io);
        host.full_sends = 2;
        viewer.full_sends = 3;
        const Key32 secret = Key32::random();
        ProbeRun run = run_probes(host, viewer, attestation(secret, host, viewer, false),
                                  attestation(secret, host, viewer, true), io);
        ASSERT_TRUE(run.host && run.viewer);
        EXPECT_TRUE(*run.host) << run.host->error().text;
        EXPECT_TRUE(*run.viewer) << run.viewer->error().text;
        EXPECT_GE(host.full_answers, 2);
        EXPECT_GE(viewer.full_answers, 3);
    }
    // Full until the deadline: timed out without a text, not a socket error; nothing left.
    {
        asio::io_context io;
        Side host(io), viewer(io);
        viewer.always_full = true;
        ProbeRun run = run_probes(host, viewer, std::nullopt,
                                  attestation(Key32::random(), host, viewer, true), io);
        ASSERT_TRUE(run.viewer);
        ASSERT_FALSE(*run.viewer);
        EXPECT_EQ(run.viewer->error().kind, ErrorKind::TimedOut);
        EXPECT_EQ(run.viewer->error().text, "");
        EXPECT_TRUE(host.for_quic.empty());
        EXPECT_TRUE(viewer.tap->open(host.address())) << "the probe was closed";
    }
}

TEST(WanDirectProbe, RealPolicyRefusesLoopbackCandidates) {
    asio::io_context io;
    Side host(io), viewer(io);
    ProbeRun run = run_probes(host, viewer, std::nullopt, attestation(Key32::random(), host, viewer, true),
                         io, is_public_ipv4);
    ASSERT_TRUE(run.viewer);
    ASSERT_FALSE(*run.viewer);
    EXPECT_EQ(run.viewer->error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(run.viewer->error().text, "Invalid attested WAN candidate");
    EXPECT_TRUE(viewer.tap->open(host.address())) << "nothing was installed";
}

}  // namespace
}  // namespace qm
