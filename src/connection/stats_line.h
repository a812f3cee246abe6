#pragma once
// The pure parts of the session's 2 s measurement: rates from byte and frame totals against
// their baselines, the route word, and the telemetry line of one measurement.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The totals at the previous measurement (or at the start, or at a new pairing).
struct StatsBaselines {
    std::chrono::steady_clock::time_point since{};
    std::uint64_t rx_base = 0;
    std::uint64_t tx_base = 0;
    std::uint64_t shown_base = 0;  // viewer: frames published into the frame slot
    std::uint64_t sent_base = 0;   // host: screen messages sent
};

// A measurement is reported only when at least this much time passed since the baselines.
inline constexpr double kStatsMinimumSeconds = 0.5;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// Megabits per second of total - base (0 when the total went below its base) over seconds.
double mbps_since(std::uint64_t total, std::uint64_t base, double seconds);
// Counts per second of count - base (0 when below) over seconds.
double rate_since(std::uint64_t count, std::uint64_t base, double seconds);

// "None", or "Some(35)".
std::string debug_optional(std::optional<std::uint64_t> value);

// "lan" while the LAN channel carries the picture, else "tls" on the tunnel, else the video
// path's own word ("quic-reliable" when it names none).
std::string_view route_word(bool lan_direct, bool tunnelled, std::string_view path_word);

// Every field of the statistics line, in its order.
struct StatsLine {
    std::optional<std::uint64_t> rtt;
    double tx_mbps = 0;
    double rx_mbps = 0;
    bool h264 = false;
    bool dgram = false;
    bool large_dgram = false;
    bool stress = false;
    std::uint64_t inflight = 0;
    std::optional<std::uint64_t> overhead;
    std::string_view codec = "none";
    std::string_view transport = "quic-reliable";
    bool peer_turbo = false;
    double fps = 0;
    std::uint64_t window = 0;
    std::uint64_t pending_bytes = 0;
    std::uint64_t quic_rtt_ms = 0;
    std::uint64_t min_rtt_ms = 0;
    std::uint64_t mtu = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t sent_packets = 0;
    std::uint64_t congestion_events = 0;
};

std::string format_stats_line(const StatsLine& line);

}  // namespace qm
