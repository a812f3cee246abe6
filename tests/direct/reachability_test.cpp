// The reachability probe as a state machine: two probes, host and viewer, against a fake clock.

#include <chrono>
#include <variant>

#include <gtest/gtest.h>

#include "secure_session/hkdf.h"
#include "wan_direct/reachability.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = ReachabilityProbe::Clock;

Ipv4SocketAddress at(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port) {
    return Ipv4SocketAddress{{a, b, c, d}, port};
}

TEST(PublicIpv4, Table) {
    struct Case {
        Ipv4SocketAddress address;
        bool is_public;
    };
    const Case cases[] = {
        {at(8, 8, 8, 8, 53), true},          {at(8, 8, 8, 8, 0), false},
        {at(0, 1, 2, 3, 1), false},          {at(10, 0, 0, 1, 1), false},
        {at(127, 0, 0, 1, 1), false},        {at(224, 0, 0, 1, 1), false},
        {at(255, 255, 255, 255, 1), false},  {at(223, 255, 255, 254, 1), true},
        {at(100, 63, 255, 255, 1), true},    {at(100, 64, 0, 0, 1), false},
        {at(100, 100, 1, 1, 5000), false},   {at(100, 127, 255, 255, 1), false},
        {at(100, 128, 0, 1, 5000), true},    {at(169, 254, 3, 4, 1), false},
        {at(169, 253, 3, 4, 1), true},       {at(172, 15, 0, 1, 1), true},
        {at(172, 16, 0, 1, 1), false},       {at(172, 31, 0, 1, 1), false},
        {at(172, 32, 0, 1, 1), true},        {at(192, 0, 0, 9, 1), false},
        {at(192, 0, 1, 1, 5000), true},      {at(192, 0, 2, 1, 1), false},
        {at(192, 88, 99, 1, 1), false},      {at(192, 88, 98, 1, 1), true},
        {at(192, 168, 1, 10, 5000), false},  {at(198, 17, 0, 1, 1), true},
        {at(198, 18, 0, 1, 1), false},       {at(198, 19, 255, 1, 1), false},
        {at(198, 20, 0, 1, 1), true},        {at(198, 51, 100, 1, 1), false},
        {at(203, 0, 113, 5, 1), false},      {at(203, 0, 114, 5, 1), true},
    };
    for (const auto& c : cases) {
        const auto& o = c.address.octets;
        EXPECT_EQ(is_public_ipv4(c.address), c.is_public)
            << int(o[0]) << '.' << int(o[1]) << '.' << int(o[2]) << '.' << int(o[3]) << ':'
            << c.address.port;
    }
}

TEST(ReachabilitySegment, LengthAndTagOnly) {
    ReachabilityDatagram d = reachability_mac(Key32{}, reachability_request_tag, 7);
    EXPECT_TRUE(is_reachability_segment(d));
    d = reachability_mac(Key32{}, reachability_ack_tag, 7);
    EXPECT_TRUE(is_reachability_segment(d));
    EXPECT_FALSE(is_reachability_segment(ByteView(d.data(), 31)));
    Bytes longer(d.begin(), d.end());
    longer.push_back(0);
    EXPECT_FALSE(is_reachability_segment(longer));
    d[7] = '2';
    EXPECT_FALSE(is_reachability_segment(d));
}

struct Pair {
    Key32 secret = Key32::random();
    Ipv4SocketAddress host_at = at(8, 8, 4, 4, 4000);
    Ipv4SocketAddress viewer_at = at(1, 1, 1, 1, 5000);
    Clock::time_point t0 = Clock::now();
    ReachabilityProbe host =
        *ReachabilityProbe::create(secret, false, 11, 22, viewer_at, t0);
    ReachabilityProbe viewer =
        *ReachabilityProbe::create(secret, true, 11, 22, host_at, t0);
};

TEST(ReachabilityProbe, CreationRefusals) {
    const Key32 s = Key32::random();
    const auto now = Clock::now();
    EXPECT_FALSE(ReachabilityProbe::create(s, true, 5, 5, at(8, 8, 8, 8, 1), now));
    EXPECT_FALSE(ReachabilityProbe::create(s, true, 0, 5, at(8, 8, 8, 8, 1), now));
    EXPECT_FALSE(ReachabilityProbe::create(s, true, 5, 0, at(8, 8, 8, 8, 1), now));
    EXPECT_FALSE(ReachabilityProbe::create(s, true, 1, 2, at(192, 168, 1, 10, 5000), now));
    EXPECT_FALSE(ReachabilityProbe::create(s, true, 1, 2, at(100, 100, 1, 1, 5000), now));
    EXPECT_FALSE(ReachabilityProbe::create(s, true, 1, 2, at(8, 8, 8, 8, 0), now));
    EXPECT_FALSE(ReachabilityProbe::create(s, true, 1, 2, at(8, 8, 8, 8, 1), Clock::time_point::max()));
    EXPECT_TRUE(ReachabilityProbe::create(s, true, 1, 2, at(100, 128, 0, 1, 5000), now));
    EXPECT_TRUE(ReachabilityProbe::create(s, true, 1, 2, at(192, 0, 1, 1, 5000), now));
    // An injected policy admits what the real one refuses.
    EXPECT_TRUE(ReachabilityProbe::create(s, true, 1, 2, at(127, 0, 0, 1, 5000), now,
                                          [](const Ipv4SocketAddress&) { return true; }));
}

TEST(ReachabilityProbe, ExchangeBothWays) {
    Pair p;
    const auto now = p.t0 + 10ms;
    auto request = p.viewer.next_request(now);
    ASSERT_TRUE(request);
    auto answer = p.host.handle_message(p.viewer_at, *request, now);
    ASSERT_TRUE(std::holds_alternative<ReachabilitySendAck>(answer));
    const auto& ack = std::get<ReachabilitySendAck>(answer).datagram;
    EXPECT_TRUE(std::holds_alternative<ReachabilityReached>(p.viewer.handle_message(p.host_at, ack, now)));
    EXPECT_TRUE(p.viewer.reached());
    // Reached: no more requests, but the peer's requests are still answered.
    EXPECT_FALSE(p.viewer.next_request(now));
    auto host_request = p.host.next_request(now);
    ASSERT_TRUE(host_request);
    EXPECT_TRUE(std::holds_alternative<ReachabilitySendAck>(
        p.viewer.handle_message(p.host_at, *host_request, now)));
    // A second acknowledgement after reached changes nothing.
    EXPECT_TRUE(std::holds_alternative<ReachabilityIgnored>(p.viewer.handle_message(p.host_at, ack, now)));
}

// The host's side key as both peers derive it, to forge well-signed but wrong datagrams.
Key32 host_key(const Key32& secret, std::uint64_t host_id, std::uint64_t viewer_id) {
    std::uint8_t salt[16];
    store_u64_be(salt, host_id);
    store_u64_be(salt + 8, viewer_id);
    Key32 key;
    EXPECT_TRUE(hkdf_sha256(ByteView(salt, 16), secret.span(), as_bytes(reachability_host_label),
                            key.span()));
    return key;
}

TEST(ReachabilityProbe, IgnoredSegments) {
    const auto ignored = [](const ReachabilityEvent& e) {
        return std::holds_alternative<ReachabilityIgnored>(e);
    };
    Pair p;
    const auto now = p.t0 + 10ms;
    const Key32 hk = host_key(p.secret, 11, 22);

    // A valid acknowledgement before any request of ours was sent.
    const auto ack_of_viewer = reachability_mac(hk, reachability_ack_tag, 22);
    EXPECT_TRUE(ignored(p.viewer.handle_message(p.host_at, ack_of_viewer, now)));

    auto request = *p.viewer.next_request(now);
    // A changed last MAC byte, another source port or address, a short segment, too late.
    auto forged = request;
    forged[31] ^= 1;
    EXPECT_TRUE(ignored(p.host.handle_message(p.viewer_at, forged, now)));
    EXPECT_TRUE(ignored(p.host.handle_message(at(1, 1, 1, 1, 5001), request, now)));
    EXPECT_TRUE(ignored(p.host.handle_message(at(1, 1, 1, 2, 5000), request, now)));
    EXPECT_TRUE(ignored(p.host.handle_message(p.viewer_at, ByteView(request.data(), 31), now)));
    EXPECT_TRUE(ignored(p.host.handle_message(p.viewer_at, request, p.t0 + 2s)));
    // The host's own request reflected back: signed with the wrong side's key and id.
    auto own = *p.host.next_request(now);
    EXPECT_TRUE(ignored(p.host.handle_message(p.viewer_at, own, now)));
    // A well-signed acknowledgement that echoes the peer's id instead of ours.
    EXPECT_TRUE(ignored(p.viewer.handle_message(p.host_at, reachability_mac(hk, reachability_ack_tag, 11), now)));
    // A request under another tag with the same MAC inputs otherwise.
    auto retagged = request;
    retagged[7] = '9';
    EXPECT_TRUE(ignored(p.host.handle_message(p.viewer_at, retagged, now)));
    // None of it changed anything: the real acknowledgement still works.
    EXPECT_FALSE(p.viewer.reached());
    EXPECT_TRUE(std::holds_alternative<ReachabilityReached>(p.viewer.handle_message(p.host_at, ack_of_viewer, now)));
}

TEST(ReachabilityProbe, AtMostFourEachWay) {
    Pair p;
    const auto now = p.t0 + 10ms;
    int requests = 0;
    for (int i = 0; i < 6; ++i)
        if (p.host.next_request(now)) ++requests;
    EXPECT_EQ(requests, 4);
    auto request = *p.viewer.next_request(now);
    int answers = 0;
    for (int i = 0; i < 6; ++i)
        if (std::holds_alternative<ReachabilitySendAck>(p.host.handle_message(p.viewer_at, request, now)))
            ++answers;
    EXPECT_EQ(answers, 4);
    // No request at or after the deadline.
    Pair late;
    EXPECT_FALSE(late.viewer.next_request(late.t0 + 2s));
    EXPECT_TRUE(late.viewer.next_request(late.t0 + 2s - 1ns));
}

}  // namespace
}  // namespace qm
