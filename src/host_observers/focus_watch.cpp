#include "host_observers/focus_watch.h"

#include <thread>

namespace qm {

namespace {

class AtspiProbe final : public FocusProbe {
public:
    bool open(Deadline deadline) override { return shared_atspi_focus().available(deadline); }
    std::optional<FocusSnapshot> look(FocusClick click, Deadline deadline) override {
        return shared_atspi_focus().snapshot(click.x, click.y, deadline);
    }
};

class SteadyClock final : public FocusClock {
public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleep_until(std::chrono::steady_clock::time_point when) override {
        std::this_thread::sleep_until(when);
    }
};

}  // namespace

bool focus_watch_enabled(const FocusWatch& watch) {
    if (!watch.click_current || !watch.input_generation || !watch.control_allowed ||
        !watch.input_blocked)
        return false;
    if (!watch.click_current()) return false;
    if (watch.input_generation->load() != watch.generation_after_click) return false;
    if (!watch.control_allowed->load()) return false;
    return !watch.input_blocked->get();
}

bool focused_field_hit(const FocusSnapshot& snapshot) {
    if (!snapshot.focused) return false;
    const AccessibleFacts& field = *snapshot.focused;
    if (field.kind != AccessibleKind::TextField || !field.enabled || !field.focused) return false;
    if (!snapshot.at_point || snapshot.at_point->kind == AccessibleKind::Button) return false;
    if (!snapshot.focused_at_point) return false;
    return field.read_only ? !*field.read_only : field.focusable;
}

bool watch_focused_field(FocusClick click, const FocusWatch& watch, FocusProbe& probe,
                         FocusClock& clock) {
    const auto start = clock.now();
    const auto deadline = start + kFocusWatchDeadline;
    if (!focus_watch_enabled(watch) || !probe.open(deadline)) return false;
    for (const auto at : kFocusProbeTimes) {
        clock.sleep_until(start + at);
        if (!focus_watch_enabled(watch) || clock.now() >= deadline) return false;
        const std::optional<FocusSnapshot> snapshot = probe.look(click, deadline);
        if (snapshot && focused_field_hit(*snapshot))
            return focus_watch_enabled(watch) && clock.now() < deadline;
    }
    return false;
}

bool watch_focused_field(FocusClick click, const FocusWatch& watch) {
    AtspiProbe probe;
    SteadyClock clock;
    return watch_focused_field(click, watch, probe, clock);
}

}  // namespace qm
