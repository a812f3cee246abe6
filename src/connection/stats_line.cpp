#include "connection/stats_line.h"

#include <limits>

#include <fmt/format.h>

namespace qm {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

double mbps_since(std::uint64_t total, std::uint64_t base, double seconds) {
    const std::uint64_t bytes = total > base ? total - base : 0;
    return static_cast<double>(bytes) * 8.0 / seconds / 1000000.0;
}

double rate_since(std::uint64_t count, std::uint64_t base, double seconds) {
    const std::uint64_t n = count > base ? count - base : 0;
    return static_cast<double>(n) / seconds;
}

std::string debug_optional(std::optional<std::uint64_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string_view route_word(bool lan_direct, bool tunnelled, std::string_view path_word) {
    if (lan_direct) return "lan";
    if (tunnelled) return "tls";
    return path_word.empty() ? std::string_view("quic-reliable") : path_word;
}

std::string format_stats_line(const StatsLine& l) {
    return fmt::format(
        "rtt={} tx={:.2f} rx={:.2f} h264={} dgram={} large_dgram={} stress={} inflight={} "
        "overhead={} codec={} transport={} peer_turbo={} fps={:.1f} window={} pending_bytes={} "
        "quic_rtt_ms={} min_rtt_ms={} mtu={} cwnd={} lost_packets={} sent_packets={} "
        "congestion_events={}",
        debug_optional(l.rtt), l.tx_mbps, l.rx_mbps, l.h264, l.dgram, l.large_dgram, l.stress,
        l.inflight, debug_optional(l.overhead), l.codec, l.transport, l.peer_turbo, l.fps,
        l.window, l.pending_bytes, l.quic_rtt_ms, l.min_rtt_ms, l.mtu, l.cwnd, l.lost_packets,
        l.sent_packets, l.congestion_events);
}

}  // namespace qm
