#include "presence/relay_route_health.h"

namespace qm {

std::string_view relay_route_text(RelayRouteState state) {
    switch (state) {
        case RelayRouteState::NotMeasured: return "нужно больше проверок";
        case RelayRouteState::PrimaryUp: return "немецкий relay отвечает";
        case RelayRouteState::BridgeOnly: return "немецкий вход недоступен, российский мост отвечает";
        case RelayRouteState::BothDown: return "оба входа не отвечают";
    }
    return "нужно больше проверок";
}

RelayRouteUpdate RelayRouteHealth::update(std::chrono::steady_clock::time_point at,
                                          const RelayProbeReport& report) {
    const RelayRouteState old = state;
    if (!report.primary) {
        good_since.reset();
        if (failures < 255) ++failures;
        if (failures >= threshold) {
            state = report.bridge ? RelayRouteState::BridgeOnly : RelayRouteState::BothDown;
        }
    } else {
        failures = 0;
        bool primary_up = true;
        if (state == RelayRouteState::BridgeOnly) {
            if (!good_since) good_since = at;
            // A clock that went backwards counts as no time passed.
            const auto held = at > *good_since ? at - *good_since : std::chrono::steady_clock::duration::zero();
            primary_up = held >= window;
        }
        if (primary_up) {
            good_since.reset();
            state = RelayRouteState::PrimaryUp;
        }
    }
    return {relay_route_text(state), state, state != old};
}

}  // namespace qm
