#include "wan_direct/reachability.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "secure_session/hkdf.h"

namespace qm {

bool is_public_ipv4(const Ipv4SocketAddress& endpoint) {
    if (endpoint.port == 0) return false;
    const auto [a, b, c, d] = endpoint.octets;
    (void)d;
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
    if (a == 192 && b == 88 && c == 99) return false;
    if (a == 192 && b == 168) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
}

bool is_reachability_segment(ByteView bytes) {
    if (bytes.size() != reachability_datagram_size) return false;
    const std::string_view tag = as_text(bytes.first(8));
    return tag == reachability_request_tag || tag == reachability_ack_tag;
}

ReachabilityDatagram reachability_mac(const Key32& key, std::string_view tag, std::uint64_t id) {
    ReachabilityDatagram out{};
    std::memcpy(out.data(), tag.data(), std::min<std::size_t>(tag.size(), 8));
    store_u64_be(out.data() + 8, id);
    const Secret<32> mac = hmac_sha256(key.span(), ByteView(out.data(), 16));
    std::memcpy(out.data() + 16, mac.data(), 16);
    return out;
}

std::optional<ReachabilityProbe> ReachabilityProbe::create(const Key32& secret, bool is_viewer,
                                                           std::uint64_t host_id,
                                                           std::uint64_t viewer_id,
                                                           Ipv4SocketAddress candidate,
                                                           Clock::time_point now,
                                                           const CandidatePolicy& policy) {
    if (host_id == viewer_id || host_id == 0 || viewer_id == 0) return std::nullopt;
    if (!policy || !policy(candidate)) return std::nullopt;
    if (now > Clock::time_point::max() - reachability_lifetime) return std::nullopt;

    std::uint8_t salt[16];
    store_u64_be(salt, host_id);
    store_u64_be(salt + 8, viewer_id);
    const Secret<32> prk = hkdf_extract(ByteView(salt, 16), secret.span());
    Key32 host_key;
    Key32 viewer_key;
    if (!hkdf_expand(prk.span(), as_bytes(reachability_host_label), host_key.span()) ||
        !hkdf_expand(prk.span(), as_bytes(reachability_viewer_label), viewer_key.span()))
        return std::nullopt;

    ReachabilityProbe p;
    p.deadline_ = now + reachability_lifetime;
    p.candidate_ = candidate;
    if (is_viewer) {
        p.own_id_ = viewer_id;
        p.peer_id_ = host_id;
        p.own_key_ = viewer_key;
        p.peer_key_ = host_key;
    } else {
        p.own_id_ = host_id;
        p.peer_id_ = viewer_id;
        p.own_key_ = host_key;
        p.peer_key_ = viewer_key;
    }
    return p;
}

std::optional<ReachabilityDatagram> ReachabilityProbe::next_request(Clock::time_point now) {
    if (requests_sent_ >= reachability_max_requests || now >= deadline_ || reached_)
        return std::nullopt;
    ++requests_sent_;
    return reachability_mac(own_key_, reachability_request_tag, own_id_);
}

ReachabilityEvent ReachabilityProbe::handle_message(const Ipv4SocketAddress& from,
                                                    ByteView segment, Clock::time_point now) {
    if (segment.size() != reachability_datagram_size || now >= deadline_ || from != candidate_)
        return ReachabilityIgnored{};
    const std::string_view tag = as_text(segment.first(8));
    const std::uint64_t id = load_u64_be(segment.data() + 8);
    const bool request = tag == reachability_request_tag;
    const bool ack = tag == reachability_ack_tag;
    if (request) {
        if (id != peer_id_ || answers_sent_ >= reachability_max_answers) return ReachabilityIgnored{};
    } else if (ack) {
        if (id != own_id_ || requests_sent_ == 0 || reached_) return ReachabilityIgnored{};
    } else {
        return ReachabilityIgnored{};
    }
    const Secret<32> mac = hmac_sha256(peer_key_.span(), segment.first(16));
    // sodium_memcmp compares every byte whatever the first difference.
    if (sodium_memcmp(mac.data(), segment.data() + 16, 16) != 0) return ReachabilityIgnored{};
    if (request) {
        ++answers_sent_;
        return ReachabilitySendAck{reachability_mac(own_key_, reachability_ack_tag, id)};
    }
    reached_ = true;
    return ReachabilityReached{};
}

}  // namespace qm
