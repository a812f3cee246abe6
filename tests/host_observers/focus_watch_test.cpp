// The focused-field watcher's schedule and decisions, with a scripted desktop and a clock that
// only moves when the watcher sleeps or a look takes time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host_observers/focus_watch.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The session state a watch reads.
struct Session {
    std::atomic<std::uint64_t> click_version{7};
    std::shared_ptr<std::atomic<std::uint64_t>> generation =
        std::make_shared<std::atomic<std::uint64_t>>(3);
    std::shared_ptr<std::atomic<bool>> control = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<Guarded<bool>> blocked = std::make_shared<Guarded<bool>>(false);

    FocusWatch watch() {
        FocusWatch w;
        w.click_current = [this, captured = click_version.load()] {
            return click_version.load() == captured;
        };
        w.input_generation = generation;
        w.generation_after_click = generation->load();
        w.control_allowed = control;
        w.input_blocked = blocked;
        return w;
    }
};

// Something that happens to the session at a moment after the start.
struct Event {
    ms at;
    std::function<void(Session&)> apply;
};

class FakeClock final : public FocusClock {
public:
    FakeClock(Session& session, std::vector<Event> events)
        : session_(session), events_(std::move(events)) {}
    TimePoint now() override { return now_; }
    void sleep_until(TimePoint when) override {
        if (when > now_) advance(when - now_);
    }
    void advance(std::chrono::steady_clock::duration d) {
        now_ += d;
        for (Event& e : events_) {
            if (e.apply && now_ - start_ >= e.at) {
                e.apply(session_);
                e.apply = nullptr;
            }
        }
    }
    ms elapsed() const { return std::chrono::duration_cast<ms>(now_ - start_); }

private:
    Session& session_;
    std::vector<Event> events_;
    const TimePoint start_ = TimePoint{} + 1000s;
    TimePoint now_ = start_;
};

// What the desktop shows at a moment: a function of the time since the start.
using Desktop = std::function<std::optional<FocusSnapshot>(ms)>;

class FakeProbe final : public FocusProbe {
public:
    FakeProbe(FakeClock& clock, Desktop desktop, bool opens, ms look_cost)
        : clock_(clock), desktop_(std::move(desktop)), opens_(opens), cost_(look_cost) {}
    bool open(Deadline) override {
        opened_ = true;
        return opens_;
    }
    std::optional<FocusSnapshot> look(FocusClick click, Deadline) override {
        EXPECT_EQ(click.x, 640);
        EXPECT_EQ(click.y, 410);
        looks.push_back(clock_.elapsed());
        auto seen = desktop_(clock_.elapsed());
        clock_.advance(cost_);
        return seen;
    }
    std::vector<ms> looks;
    bool opened_ = false;

private:
    FakeClock& clock_;
    Desktop desktop_;
    bool opens_;
    ms cost_;
};

AccessibleFacts text_field(std::optional<bool> read_only = false) {
    AccessibleFacts f;
    f.kind = AccessibleKind::TextField;
    f.enabled = true;
    f.focused = true;
    f.focusable = true;
    f.read_only = read_only;
    return f;
}

// The click landed on the focused field itself.
FocusSnapshot clicked_into(AccessibleFacts field) {
    FocusSnapshot s;
    s.focused = field;
    s.at_point = field;
    s.focused_at_point = true;
    return s;
}

Desktop always(std::optional<FocusSnapshot> s) {
    return [s](ms) { return s; };
}

TEST(FocusWatchTest, ProbeTimesAndOutcomes) {
    const FocusSnapshot writable = clicked_into(text_field());
    FocusSnapshot on_button = clicked_into(text_field());
    // A button inside the focused field, such as its clear button: the field is its parent.
    on_button.at_point = AccessibleFacts{AccessibleKind::Button, true, false, true, std::nullopt};
    on_button.focused_at_point = true;
    FocusSnapshot elsewhere = writable;
    elsewhere.focused_at_point = false;
    AccessibleFacts disabled = text_field();
    disabled.enabled = false;
    AccessibleFacts plain_focusable = text_field(std::nullopt);
    AccessibleFacts plain_unfocusable = text_field(std::nullopt);
    plain_unfocusable.focusable = false;
    FocusSnapshot nothing_focused;

    struct Case {
        const char* name;
        Desktop desktop;
        std::vector<Event> events;
        bool opens;
        ms look_cost;
        bool expected;
        std::vector<ms> looks;
    };
    const std::vector<ms> all = {25ms, 70ms, 140ms, 250ms};
    const Case cases[] = {
        {"writable field focused at once: found at 25 ms",
         always(writable),
         {},
         true,
         0ms,
         true,
         {25ms}},
        {"read-only field: four looks, false",
         always(clicked_into(text_field(true))),
         {},
         true,
         0ms,
         false,
         all},
        {"click on a button inside the focused field",
         always(on_button),
         {},
         true,
         0ms,
         false,
         all},
        {"focused field not under the click", always(elsewhere), {}, true, 0ms, false, all},
        {"disabled field", always(clicked_into(disabled)), {}, true, 0ms, false, all},
        {"no focus at all", always(nothing_focused), {}, true, 0ms, false, all},
        {"no text editing, but focusable",
         always(clicked_into(plain_focusable)),
         {},
         true,
         0ms,
         true,
         {25ms}},
        {"no text editing, not focusable",
         always(clicked_into(plain_unfocusable)),
         {},
         true,
         0ms,
         false,
         all},
        {"field focused only 200 ms after the click: the 250 ms look finds it",
         [&](ms t) {
             return t >= 200ms ? std::optional(writable) : std::optional(nothing_focused);
         },
         {},
         true,
         0ms,
         true,
         all},
        {"failed looks are skipped",
         [&](ms t) { return t >= 70ms ? std::optional(writable) : std::nullopt; },
         {},
         true,
         0ms,
         true,
         {25ms, 70ms}},
        {"a key typed at 100 ms ends the watch at its next look",
         always(nothing_focused),
         {{100ms, [](Session& s) { ++*s.generation; }}},
         true,
         0ms,
         false,
         {25ms, 70ms}},
        {"a newer click ends the watch",
         always(nothing_focused),
         {{50ms, [](Session& s) { ++s.click_version; }}},
         true,
         0ms,
         false,
         {25ms}},
        {"control revoked meanwhile",
         always(nothing_focused),
         {{60ms, [](Session& s) { *s.control = false; }}},
         true,
         0ms,
         false,
         {25ms}},
        {"input blocked meanwhile",
         always(nothing_focused),
         {{130ms, [](Session& s) { s.blocked->set(true); }}},
         true,
         0ms,
         false,
         {25ms, 70ms}},
        {"a key typed while the finding look runs",
         always(writable),
         {{30ms, [](Session& s) { ++*s.generation; }}},
         true,
         10ms,
         false,
         {25ms}},
        {"a look that ends past 350 ms does not count",
         always(writable),
         {},
         true,
         330ms,
         false,
         {25ms}},
        {"slow looks: probe times already passed are taken at once",
         [&](ms t) {
             return t >= 200ms ? std::optional(writable) : std::optional(nothing_focused);
         },
         {},
         true,
         100ms,
         true,
         {25ms, 125ms, 225ms}},
        {"no look starts at or after 350 ms",
         always(nothing_focused),
         {},
         true,
         160ms,
         false,
         {25ms, 185ms, 345ms}},
        {"the focus service cannot be reached", always(writable), {}, false, 0ms, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        const FocusWatch watch = session.watch();
        FakeClock clock(session, c.events);
        FakeProbe probe(clock, c.desktop, c.opens, c.look_cost);
        EXPECT_EQ(watch_focused_field({640, 410}, watch, probe, clock), c.expected);
        EXPECT_EQ(probe.looks, c.looks);
    }
}

TEST(FocusWatchTest, NotStartedWhenAlreadyDisabled) {
    struct Case {
        const char* name;
        std::function<void(Session&, FocusWatch&)> spoil;
    };
    const Case cases[] = {
        {"control not allowed", [](Session& s, FocusWatch&) { *s.control = false; }},
        {"input blocked", [](Session& s, FocusWatch&) { s.blocked->set(true); }},
        {"input since the click", [](Session& s, FocusWatch&) { ++*s.generation; }},
        {"click no longer the latest", [](Session& s, FocusWatch&) { ++s.click_version; }},
        {"no click slot given", [](Session&, FocusWatch& w) { w.click_current = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        FocusWatch watch = session.watch();
        c.spoil(session, watch);
        EXPECT_FALSE(focus_watch_enabled(watch));
        FakeClock clock(session, {});
        FakeProbe probe(clock, always(clicked_into(text_field())), true, 0ms);
        EXPECT_FALSE(watch_focused_field({640, 410}, watch, probe, clock));
        EXPECT_FALSE(probe.opened_);
        EXPECT_TRUE(probe.looks.empty());
    }
}

}  // namespace
}  // namespace qm
