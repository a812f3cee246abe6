#pragma once
// The health of the relay route as the window shows it: a small state machine over the reports
// of the relay probe. The primary entry is dropped after three reports in a row without its
// answer and taken back only after it has answered without a miss for a whole minute, so that a
// flapping route does not make the status line flap with it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// One report of the relay probe; absent: no valid answer from that entry.
struct RelayProbeReport {
    std::optional<std::chrono::steady_clock::duration> primary;
    std::optional<std::chrono::steady_clock::duration> bridge;
    std::chrono::steady_clock::time_point at{};
};

enum class RelayRouteState : std::uint8_t {
    NotMeasured = 0,
    PrimaryUp = 1,
    BridgeOnly = 2,
    BothDown = 3,
};

// The status text of a state.
std::string_view relay_route_text(RelayRouteState state);

struct RelayRouteUpdate {
    std::string_view text;
    RelayRouteState state = RelayRouteState::NotMeasured;
    bool changed = false;  // the state differs from the one before the update
};

struct RelayRouteHealth {
    std::chrono::steady_clock::duration window = std::chrono::seconds(60);
    std::optional<std::chrono::steady_clock::time_point> good_since;
    RelayRouteState state = RelayRouteState::NotMeasured;
    std::uint8_t failures = 0;  // consecutive reports without a primary answer, saturating
    std::uint8_t threshold = 3;

    // `at` is the report's own instant (not the time of the call).
    RelayRouteUpdate update(std::chrono::steady_clock::time_point at, const RelayProbeReport& report);
};

}  // namespace qm
