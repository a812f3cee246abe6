#pragma once
// The probe exchange of the WAN direct test over the secure control channel: the viewer's
// "QMWANPROBE1" with its nonce and both public endpoints as the server saw them, the host's
// "QMWANACK1" with both nonces, and the attestation each side then holds. Pure functions over
// a per-connection state; the session loop seals and carries the messages.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/ip/udp.hpp>

#include "core/bytes.h"
#include "core/secret.h"
#include "records/server_records.h"
#include "records/socket_address.h"
#include "wan_direct/reachability.h"

namespace qm {

inline constexpr std::string_view wan_probe_tag = "QMWANPROBE1";
inline constexpr std::string_view wan_ack_tag = "QMWANACK1";
inline constexpr std::size_t wan_probe_size = 31;
inline constexpr std::size_t wan_ack_size = 25;
inline constexpr std::chrono::seconds wan_ack_time_limit{2};

// The environment variable that turns the test on when it is exactly "1".
inline constexpr const char* wan_p2p_env = "QUILLMARCH_EXPERIMENTAL_WAN_P2P";

// True when QUILLMARCH_EXPERIMENTAL_WAN_P2P is exactly "1".
bool wan_p2p_enabled();

// The 6-byte wire form: address bytes in network order, port big-endian.
std::array<std::uint8_t, 6> encode_ipv4_endpoint(const Ipv4SocketAddress& endpoint);
Ipv4SocketAddress decode_ipv4_endpoint(std::span<const std::uint8_t, 6> bytes);

Ipv4SocketAddress to_ipv4_socket_address(const asio::ip::address_v4& address, std::uint16_t port);
asio::ip::udp::endpoint to_udp_endpoint(const Ipv4SocketAddress& endpoint);

// Whether a server endpoint may carry the test: not tunnelled, IPv4, neither built-in server's
// address (any port), and public.
bool is_direct_candidate(const asio::ip::udp::endpoint& server, bool tunnelled);

// 8 random bytes read big-endian; nothing when the generator fails or they are all zero.
std::optional<std::uint64_t> probe_nonce();
using NonceSource = std::function<std::optional<std::uint64_t>()>;

enum class WanProbePhase { Idle, AwaitingAck, Confirmed };

struct WanProbeState {
    std::optional<Ipv4SocketAddress> own;   // this PC as the server saw it
    std::optional<Ipv4SocketAddress> peer;  // the other PC as the server saw it
    std::uint64_t nonce = 0;                // the viewer's nonce once its probe is out
    WanProbePhase phase = WanProbePhase::Idle;
    std::chrono::steady_clock::time_point ack_deadline{};  // while AwaitingAck
    bool is_viewer = false;
    // Which endpoints count as public; is_public_ipv4 outside tests.
    CandidatePolicy policy = is_public_ipv4;
};

// What both sides hold after a successful exchange, the same values on both.
struct WanAttestation {
    std::uint64_t host_id = 0;
    std::uint64_t viewer_id = 0;
    Ipv4SocketAddress host_endpoint{};
    Ipv4SocketAddress viewer_endpoint{};
    Key32 secret;  // the session's direct-path secret
    bool is_viewer = false;

    const Ipv4SocketAddress& peer_endpoint() const {
        return is_viewer ? host_endpoint : viewer_endpoint;
    }
};

// Applies a RelayReady: own and peer from the observed addresses (public ones only; an
// IPv4-mapped IPv6 address counts as its IPv4 address), phase back to Idle.
void init_wan_probe_state(WanProbeState& state, const RelayReady& ready);

// Viewer, phase Idle, both endpoints known: the 31-byte probe; the phase becomes AwaitingAck
// until now + 2 s. Nothing otherwise.
std::optional<Bytes> build_wan_probe(WanProbeState& state, std::chrono::steady_clock::time_point now,
                                     const NonceSource& nonces = probe_nonce);

struct WanProbeAnswer {
    Bytes ack;  // the 25-byte "QMWANACK1"
    WanAttestation attestation;
};

// Host, phase Idle: a well-formed probe naming our endpoints gets the acknowledgement and the
// attestation (phase Confirmed). Anything else gives nothing and leaves the state unchanged.
std::optional<WanProbeAnswer> answer_wan_probe(WanProbeState& state, ByteView message,
                                               const Key32& secret,
                                               const NonceSource& nonces = probe_nonce);

// Viewer, AwaitingAck and before its deadline: a well-formed acknowledgement of our nonce gives
// the attestation (phase Confirmed). A late one is ignored and the phase stays AwaitingAck.
std::optional<WanAttestation> check_wan_ack(WanProbeState& state, ByteView message,
                                            const Key32& secret,
                                            std::chrono::steady_clock::time_point now);

}  // namespace qm
