// The "QMWANPROBE1"/"QMWANACK1" exchange and the endpoint rules, as state tables.

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "records/builtin_servers.h"
#include "wan_direct/wan_probe.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Ipv4SocketAddress host_public{{8, 8, 4, 4}, 4000};
const Ipv4SocketAddress viewer_public{{1, 1, 1, 1}, 5000};

RelayReady ready_for(const Ipv4SocketAddress& own, const Ipv4SocketAddress& peer) {
    RelayReady r;
    r.status = RelayStatus::Connected;
    r.observed_addr = SocketAddress{own};
    r.peer_observed_addr = peer;
    return r;
}

struct Sides {
    Key32 secret = Key32::random();
    WanProbeState viewer;
    WanProbeState host;
    Sides() {
        viewer.is_viewer = true;
        init_wan_probe_state(viewer, ready_for(viewer_public, host_public));
        init_wan_probe_state(host, ready_for(host_public, viewer_public));
    }
};

NonceSource fixed(std::optional<std::uint64_t> value) {
    return [value] { return value; };
}

TEST(WanEndpoint, WireForm) {
    const auto bytes = encode_ipv4_endpoint(Ipv4SocketAddress{{203, 0, 113, 7}, 0x1234});
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 6>{203, 0, 113, 7, 0x12, 0x34}));
    EXPECT_EQ(decode_ipv4_endpoint(bytes), (Ipv4SocketAddress{{203, 0, 113, 7}, 0x1234}));
}

TEST(WanEndpoint, DirectCandidate) {
    const auto at = [](std::string_view a, std::uint16_t port) {
        return asio::ip::udp::endpoint(asio::ip::make_address(std::string(a)), port);
    };
    EXPECT_TRUE(is_direct_candidate(at("8.8.8.8", 443), false));
    EXPECT_FALSE(is_direct_candidate(at("8.8.8.8", 443), true));
    EXPECT_FALSE(is_direct_candidate(at("2001:4860::8888", 443), false));
    EXPECT_FALSE(is_direct_candidate(at("192.168.1.1", 443), false));
    EXPECT_FALSE(is_direct_candidate(at(builtin_main_server, 9999), false));
    EXPECT_FALSE(is_direct_candidate(at(builtin_second_server, 1), false));
}

TEST(WanProbeState, InitFromRelayReady) {
    struct Case {
        const char* name;
        RelayReady ready;
        bool own, peer;
    };
    RelayReady waiting = ready_for(viewer_public, host_public);
    waiting.status = RelayStatus::WaitingForPeer;
    RelayReady mapped;
    mapped.status = RelayStatus::Connected;
    Ipv6SocketAddress v6{};
    v6.octets[10] = v6.octets[11] = 0xff;
    v6.octets[12] = 1, v6.octets[13] = 1, v6.octets[14] = 1, v6.octets[15] = 1;
    v6.port = 5000;
    mapped.observed_addr = SocketAddress{v6};
    mapped.peer_observed_addr = host_public;
    RelayReady mapped_doc = mapped;  // ::ffff:203.0.113.5
    auto doc = v6;
    doc.octets[12] = 203, doc.octets[13] = 0, doc.octets[14] = 113, doc.octets[15] = 5;
    mapped_doc.observed_addr = SocketAddress{doc};
    RelayReady plain_v6 = mapped;
    auto other = v6;
    other.octets[10] = 0;
    plain_v6.observed_addr = SocketAddress{other};
    const Case cases[] = {
        {"both public", ready_for(viewer_public, host_public), true, true},
        {"not connected", waiting, true, false},
        {"same address and port", ready_for(viewer_public, viewer_public), true, false},
        {"private peer", ready_for(viewer_public, {{192, 168, 0, 2}, 5000}), true, false},
        {"mapped IPv6", mapped, true, true},
        {"mapped documentation range", mapped_doc, false, true},
        {"other IPv6", plain_v6, false, true},
    };
    for (const auto& c : cases) {
        WanProbeState s;
        s.is_viewer = true;
        s.phase = WanProbePhase::Confirmed;
        init_wan_probe_state(s, c.ready);
        EXPECT_EQ(s.own.has_value(), c.own) << c.name;
        EXPECT_EQ(s.peer.has_value(), c.peer) << c.name;
        EXPECT_EQ(s.phase, WanProbePhase::Idle) << c.name;
        if (!c.own || !c.peer) {
            EXPECT_FALSE(build_wan_probe(s, Clock::now())) << c.name;
        }
    }
    // Without an observed address, own keeps its previous value.
    WanProbeState s;
    init_wan_probe_state(s, ready_for(viewer_public, host_public));
    RelayReady absent = ready_for(viewer_public, host_public);
    absent.observed_addr.reset();
    init_wan_probe_state(s, absent);
    EXPECT_EQ(s.own, viewer_public);
}

TEST(WanProbeExchange, BothSidesAttestTheSameValues) {
    Sides s;
    const auto t = Clock::now();
    auto probe = build_wan_probe(s.viewer, t, fixed(0x0102030405060708));
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->size(), 31u);
    EXPECT_EQ(as_text(*probe).substr(0, 11), "QMWANPROBE1");
    EXPECT_EQ(s.viewer.phase, WanProbePhase::AwaitingAck);
    EXPECT_FALSE(build_wan_probe(s.viewer, t)) << "one probe until the next RelayReady";
    EXPECT_FALSE(build_wan_probe(s.host, t)) << "the host never probes";

    auto answer = answer_wan_probe(s.host, *probe, s.secret, fixed(99));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->ack.size(), 25u);
    EXPECT_EQ(s.host.phase, WanProbePhase::Confirmed);
    auto viewer_side = check_wan_ack(s.viewer, answer->ack, s.secret, t + 1s);
    ASSERT_TRUE(viewer_side);
    EXPECT_EQ(s.viewer.phase, WanProbePhase::Confirmed);

    const WanAttestation& h = answer->attestation;
    const WanAttestation& v = *viewer_side;
    EXPECT_EQ(h.host_id, 99u);
    EXPECT_EQ(v.host_id, 99u);
    EXPECT_EQ(h.viewer_id, 0x0102030405060708u);
    EXPECT_EQ(v.viewer_id, h.viewer_id);
    EXPECT_EQ(h.host_endpoint, host_public);
    EXPECT_EQ(v.host_endpoint, host_public);
    EXPECT_EQ(h.viewer_endpoint, viewer_public);
    EXPECT_EQ(v.viewer_endpoint, viewer_public);
    EXPECT_TRUE(h.secret == v.secret);
    EXPECT_EQ(h.peer_endpoint(), viewer_public);
    EXPECT_EQ(v.peer_endpoint(), host_public);
}

TEST(WanProbeExchange, MalformedOrUnexpectedMessagesAreIgnored) {
    Sides s;
    const auto t = Clock::now();
    const Bytes probe = *build_wan_probe(s.viewer, t, fixed(7));

    // Host side: each bad probe leaves the state as it was.
    Bytes swapped = probe;
    std::memcpy(swapped.data() + 19, probe.data() + 25, 6);
    std::memcpy(swapped.data() + 25, probe.data() + 19, 6);
    Bytes zero_nonce = probe;
    std::memset(zero_nonce.data() + 11, 0, 8);
    Bytes wrong_tag = probe;
    wrong_tag[10] = '2';
    const Bytes shorter(probe.begin(), probe.end() - 1);
    for (const Bytes* bad : std::initializer_list<const Bytes*>{&swapped, &zero_nonce, &wrong_tag, &shorter}) {
        EXPECT_FALSE(answer_wan_probe(s.host, *bad, s.secret, fixed(9)));
        EXPECT_EQ(s.host.phase, WanProbePhase::Idle);
    }
    // A host nonce that is absent, zero or the viewer's: no answer.
    EXPECT_FALSE(answer_wan_probe(s.host, probe, s.secret, fixed(std::nullopt)));
    EXPECT_FALSE(answer_wan_probe(s.host, probe, s.secret, fixed(7)));
    EXPECT_EQ(s.host.phase, WanProbePhase::Idle);

    // Viewer side: acknowledgements with a host nonce of 0 or equal to ours, another nonce,
    // or arriving 2 s or more after the probe, are ignored; the phase stays AwaitingAck.
    const auto ack = [](std::uint64_t viewer_nonce, std::uint64_t host_nonce) {
        Bytes a(25);
        std::memcpy(a.data(), "QMWANACK1", 9);
        store_u64_be(a.data() + 9, viewer_nonce);
        store_u64_be(a.data() + 17, host_nonce);
        return a;
    };
    EXPECT_FALSE(check_wan_ack(s.viewer, ack(7, 0), s.secret, t));
    EXPECT_FALSE(check_wan_ack(s.viewer, ack(7, 7), s.secret, t));
    EXPECT_FALSE(check_wan_ack(s.viewer, ack(8, 9), s.secret, t));
    EXPECT_FALSE(check_wan_ack(s.viewer, ack(7, 9), s.secret, t + 2s));
    EXPECT_EQ(s.viewer.phase, WanProbePhase::AwaitingAck);
    EXPECT_FALSE(build_wan_probe(s.viewer, t + 3s)) << "no second probe before a RelayReady";
    EXPECT_TRUE(check_wan_ack(s.viewer, ack(7, 9), s.secret, t + 2s - 1ns));
    // A fresh RelayReady starts over.
    init_wan_probe_state(s.viewer, ready_for(viewer_public, host_public));
    EXPECT_TRUE(build_wan_probe(s.viewer, t, fixed(5)));
}

}  // namespace
}  // namespace qm
