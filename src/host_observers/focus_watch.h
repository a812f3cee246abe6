#pragma once
// The host's focused-field watcher: after a left click of a viewer that asked for focus reports
// ("QMKEYBOARD1"), looks at the desktop's keyboard focus 25, 70, 140 and 250 ms after the click,
// within 350 ms, and says whether the click put the focus into an editable text field, so that
// a viewer without a physical keyboard can show its own. This program's own viewer never asks
// for these reports; the watcher serves other viewers. It runs as a blocking job, never on the
// connection's task thread, and only reads the session's shared state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/atspi_focus.h"
#include "runtime/guarded.h"

namespace qm {

// A click's screen pixel, as click detection reports it.
struct FocusClick {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

inline constexpr std::chrono::milliseconds kFocusProbeTimes[] = {
    std::chrono::milliseconds(25), std::chrono::milliseconds(70), std::chrono::milliseconds(140),
    std::chrono::milliseconds(250)};
inline constexpr std::chrono::milliseconds kFocusWatchDeadline{350};

// What one watch is given by the session that starts it for a click.
struct FocusWatch {
    // True while the session's latest-click slot still holds the version captured when the job
    // was started and is not closed; a newer click, or the slot closing, ends the watch.
    std::function<bool()> click_current;
    // The session's input generation counter (advanced for every Wheel, Button and Key input)
    // and its value right after the click.
    std::shared_ptr<const std::atomic<std::uint64_t>> input_generation;
    std::uint64_t generation_after_click = 0;
    // The session's flag that remote control is allowed.
    std::shared_ptr<const std::atomic<bool>> control_allowed;
    // The session's flag that input must not be injected.
    std::shared_ptr<const Guarded<bool>> input_blocked;
};

// True while the click is still the latest, no Wheel, Button or Key input came since it, remote
// control is allowed and input is not blocked. A missing member counts as "no".
bool focus_watch_enabled(const FocusWatch& watch);

// Whether one look at the focus shows a click into an editable text field: the focused element
// is an enabled text field with the keyboard focus; the element at the click is not a button;
// the focused element is that element or one of its first three ancestors; and the field is
// editable (not read-only where it offers text editing, else able to take the keyboard focus).
bool focused_field_hit(const FocusSnapshot& snapshot);

// How the watcher reaches the desktop's focus; the AT-SPI one is below, tests bring a fake.
class FocusProbe {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~FocusProbe() = default;
    // Readies the probe for one watch; false ends the watch at once with false.
    virtual bool open(Deadline deadline) = 0;
    // One look for the click; nothing when the look failed (the watch goes on with the next
    // probe time).
    virtual std::optional<FocusSnapshot> look(FocusClick click, Deadline deadline) = 0;
};

class FocusClock {
public:
    virtual ~FocusClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Returns at once when the instant has passed.
    virtual void sleep_until(std::chrono::steady_clock::time_point when) = 0;
};

// The watch itself: true when a look at one of the probe times found the click in an editable
// text field while the watch was still enabled and before the 350 ms deadline.
bool watch_focused_field(FocusClick click, const FocusWatch& watch, FocusProbe& probe,
                         FocusClock& clock);

// The same over the process's AT-SPI connection and the steady clock; the session's blocking
// job calls this one.
bool watch_focused_field(FocusClick click, const FocusWatch& watch);

}  // namespace qm
