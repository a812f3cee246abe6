#pragma once
// The message half of the WAN direct test: authenticated 32-byte request and acknowledgement
// datagrams between two peers that share the direct-path secret, as a state machine without
// I/O. The caller feeds it timer ticks and received segments and sends what it returns.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "core/secret.h"
#include "records/socket_address.h"

namespace qm {

inline constexpr std::size_t reachability_datagram_size = 32;
inline constexpr std::string_view reachability_request_tag = "QMIPREQ1";
inline constexpr std::string_view reachability_ack_tag = "QMIPACK1";
inline constexpr std::chrono::seconds reachability_lifetime{2};
inline constexpr std::uint8_t reachability_max_requests = 4;
inline constexpr std::uint8_t reachability_max_answers = 4;

// HKDF info texts of the two side keys; both peers must use exactly these bytes.
inline constexpr std::string_view reachability_host_label = "Quillmarch internet reachability v1 host";
inline constexpr std::string_view reachability_viewer_label =
    "Quillmarch internet reachability v1 viewer";
static_assert(reachability_host_label.size() == 40);
static_assert(reachability_viewer_label.size() == 42);

using ReachabilityDatagram = std::array<std::uint8_t, reachability_datagram_size>;

// True for an address that can be a peer's public endpoint on the internet: not port 0, not a
// private, loopback, link-local, shared (CGN), documentation, benchmark, multicast or reserved
// address.
bool is_public_ipv4(const Ipv4SocketAddress& endpoint);

// Decides which peer endpoints a probe accepts; is_public_ipv4 outside tests.
using CandidatePolicy = std::function<bool(const Ipv4SocketAddress&)>;

// True when bytes is exactly 32 long and starts with one of the two tags. Looks at nothing else.
bool is_reachability_segment(ByteView bytes);

// tag, id big-endian, and the first 16 bytes of HMAC-SHA256(key, tag || id).
ReachabilityDatagram reachability_mac(const Key32& key, std::string_view tag, std::uint64_t id);

struct ReachabilitySendAck {
    ReachabilityDatagram datagram;
};
struct ReachabilityReached {};
struct ReachabilityIgnored {};
using ReachabilityEvent = std::variant<ReachabilitySendAck, ReachabilityReached, ReachabilityIgnored>;

class ReachabilityProbe {
public:
    using Clock = std::chrono::steady_clock;

    // A probe towards candidate, or nothing when the ids are equal or zero or the policy
    // refuses the candidate. Its deadline is now + 2 s.
    static std::optional<ReachabilityProbe> create(const Key32& secret, bool is_viewer,
                                                   std::uint64_t host_id, std::uint64_t viewer_id,
                                                   Ipv4SocketAddress candidate, Clock::time_point now,
                                                   const CandidatePolicy& policy = is_public_ipv4);

    // The next request to send, at most four, only before the deadline and until reached.
    std::optional<ReachabilityDatagram> next_request(Clock::time_point now);

    // Checks one received segment: a valid request from the peer gets an acknowledgement to
    // send (at most four, also after reached), a valid acknowledgement of our id marks the peer
    // reached; anything malformed, late, foreign or forged is ignored and changes nothing.
    ReachabilityEvent handle_message(const Ipv4SocketAddress& from, ByteView segment,
                                     Clock::time_point now);

    bool reached() const { return reached_; }
    Clock::time_point deadline() const { return deadline_; }
    const Ipv4SocketAddress& candidate() const { return candidate_; }

private:
    ReachabilityProbe() = default;

    Clock::time_point deadline_{};
    std::uint64_t own_id_ = 0;
    std::uint64_t peer_id_ = 0;
    Key32 own_key_;
    Key32 peer_key_;
    Ipv4SocketAddress candidate_{};
    bool reached_ = false;
    std::uint8_t requests_sent_ = 0;
    std::uint8_t answers_sent_ = 0;
};

}  // namespace qm
