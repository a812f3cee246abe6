#include "wan_direct/wan_probe.h"

#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "records/builtin_servers.h"

namespace qm {

bool wan_p2p_enabled() {
    const char* value = std::getenv(wan_p2p_env);
    return value != nullptr && std::string_view(value) == "1";
}

std::array<std::uint8_t, 6> encode_ipv4_endpoint(const Ipv4SocketAddress& endpoint) {
    std::array<std::uint8_t, 6> out{};
    std::memcpy(out.data(), endpoint.octets.data(), 4);
    store_u16_be(out.data() + 4, endpoint.port);
    return out;
}

Ipv4SocketAddress decode_ipv4_endpoint(std::span<const std::uint8_t, 6> bytes) {
    Ipv4SocketAddress out;
    std::memcpy(out.octets.data(), bytes.data(), 4);
    out.port = load_u16_be(bytes.data() + 4);
    return out;
}

Ipv4SocketAddress to_ipv4_socket_address(const asio::ip::address_v4& address, std::uint16_t port) {
    return Ipv4SocketAddress{address.to_bytes(), port};
}

asio::ip::udp::endpoint to_udp_endpoint(const Ipv4SocketAddress& endpoint) {
    return {asio::ip::address_v4(endpoint.octets), endpoint.port};
}

namespace {

bool is_builtin_address(const asio::ip::address_v4& address) {
    for (std::string_view server : {builtin_main_server, builtin_second_server}) {
        std::error_code ec;
        const auto builtin = asio::ip::make_address_v4(std::string(server), ec);
        if (!ec && builtin == address) return true;
    }
    return false;
}

// The IPv4 endpoint of an observed address: IPv4 itself or IPv4-mapped IPv6.
std::optional<Ipv4SocketAddress> observed_ipv4(const SocketAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4SocketAddress>(&address)) return *v4;
    const auto& v6 = std::get<Ipv6SocketAddress>(address);
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.octets.data(), mapped, 12) != 0) return std::nullopt;
    Ipv4SocketAddress out;
    std::memcpy(out.octets.data(), v6.octets.data() + 12, 4);
    out.port = v6.port;
    return out;
}

bool accepts(const WanProbeState& state, const Ipv4SocketAddress& endpoint) {
    return state.policy && state.policy(endpoint);
}

}  // namespace

bool is_direct_candidate(const asio::ip::udp::endpoint& server, bool tunnelled) {
    if (tunnelled || !server.address().is_v4()) return false;
    const auto address = server.address().to_v4();
    if (is_builtin_address(address)) return false;
    return is_public_ipv4(to_ipv4_socket_address(address, server.port()));
}

std::optional<std::uint64_t> probe_nonce() {
    if (sodium_init() < 0) return std::nullopt;
    std::uint8_t bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    const std::uint64_t value = load_u64_be(bytes);
    if (value == 0) return std::nullopt;
    return value;
}

void init_wan_probe_state(WanProbeState& state, const RelayReady& ready) {
    if (ready.observed_addr) {
        const auto own = observed_ipv4(*ready.observed_addr);
        state.own = own && accepts(state, *own) ? own : std::nullopt;
    }
    state.peer.reset();
    if (ready.status == RelayStatus::Connected && ready.peer_observed_addr) {
        const Ipv4SocketAddress& peer = *ready.peer_observed_addr;
        if (peer != state.own && accepts(state, peer)) state.peer = peer;
    }
    state.phase = WanProbePhase::Idle;
}

std::optional<Bytes> build_wan_probe(WanProbeState& state, std::chrono::steady_clock::time_point now,
                                     const NonceSource& nonces) {
    if (!state.is_viewer || state.phase != WanProbePhase::Idle || !state.own || !state.peer)
        return std::nullopt;
    const std::optional<std::uint64_t> nonce = nonces ? nonces() : std::nullopt;
    if (!nonce || *nonce == 0) return std::nullopt;
    state.nonce = *nonce;
    state.phase = WanProbePhase::AwaitingAck;
    state.ack_deadline = now + wan_ack_time_limit;

    Bytes out(wan_probe_size);
    std::memcpy(out.data(), wan_probe_tag.data(), wan_probe_tag.size());
    store_u64_be(out.data() + 11, state.nonce);
    const auto peer = encode_ipv4_endpoint(*state.peer);
    const auto own = encode_ipv4_endpoint(*state.own);
    std::memcpy(out.data() + 19, peer.data(), 6);
    std::memcpy(out.data() + 25, own.data(), 6);
    return out;
}

std::optional<WanProbeAnswer> answer_wan_probe(WanProbeState& state, ByteView message,
                                               const Key32& secret, const NonceSource& nonces) {
    if (state.is_viewer || state.phase != WanProbePhase::Idle || !state.own || !state.peer)
        return std::nullopt;
    if (message.size() != wan_probe_size || as_text(message.first(11)) != wan_probe_tag)
        return std::nullopt;
    const std::uint64_t viewer_nonce = load_u64_be(message.data() + 11);
    if (viewer_nonce == 0) return std::nullopt;
    if (decode_ipv4_endpoint(message.subspan<19, 6>()) != *state.own ||
        decode_ipv4_endpoint(message.subspan<25, 6>()) != *state.peer)
        return std::nullopt;
    const std::optional<std::uint64_t> host_nonce = nonces ? nonces() : std::nullopt;
    if (!host_nonce || *host_nonce == 0 || *host_nonce == viewer_nonce) return std::nullopt;

    state.phase = WanProbePhase::Confirmed;
    WanProbeAnswer answer;
    answer.ack.resize(wan_ack_size);
    std::memcpy(answer.ack.data(), wan_ack_tag.data(), wan_ack_tag.size());
    std::memcpy(answer.ack.data() + 9, message.data() + 11, 8);
    store_u64_be(answer.ack.data() + 17, *host_nonce);
    answer.attestation = WanAttestation{*host_nonce, viewer_nonce, *state.own, *state.peer, secret,
                                        false};
    return answer;
}

std::optional<WanAttestation> check_wan_ack(WanProbeState& state, ByteView message,
                                            const Key32& secret,
                                            std::chrono::steady_clock::time_point now) {
    if (state.phase != WanProbePhase::AwaitingAck || now >= state.ack_deadline) return std::nullopt;
    if (message.size() != wan_ack_size || as_text(message.first(9)) != wan_ack_tag)
        return std::nullopt;
    if (load_u64_be(message.data() + 9) != state.nonce) return std::nullopt;
    const std::uint64_t host_nonce = load_u64_be(message.data() + 17);
    if (host_nonce == 0 || host_nonce == state.nonce || !state.own || !state.peer)
        return std::nullopt;
    state.phase = WanProbePhase::Confirmed;
    return WanAttestation{host_nonce, state.nonce, *state.peer, *state.own, secret, true};
}

}  // namespace qm
