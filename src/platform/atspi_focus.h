#pragma once
// The desktop's keyboard focus as the accessibility service (AT-SPI) reports it: the focused
// element, its role and states, the element at a screen point and its ancestors. Stands in for
// the UI Automation focus queries. libatspi is not thread-safe, so every call runs on one thread
// of this module's own; callers wait for an answer at most until their deadline, so a hanging
// application cannot hold them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace qm {

enum class AccessibleKind : std::uint8_t {
    Other,
    TextField,  // an edit control: single-line entry, password field or multi-line text
    Button,     // a push, toggle or menu button
};

struct AccessibleFacts {
    AccessibleKind kind = AccessibleKind::Other;
    bool enabled = false;
    bool focused = false;    // has the keyboard focus
    bool focusable = false;  // can take the keyboard focus
    // Present when the element offers text editing: true when its text cannot be changed now.
    std::optional<bool> read_only;
};

// One look at the focus for a click at a screen pixel. The look stops early: without a focused
// text field nothing is asked about the point, and without an element at the point nothing is
// compared.
struct FocusSnapshot {
    std::optional<AccessibleFacts> focused;   // the element with the keyboard focus
    std::optional<AccessibleFacts> at_point;  // the deepest element at the point
    // The focused element is the element at the point or one of its first three ancestors.
    bool focused_at_point = false;
};

class AtspiFocus {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Starts the thread; the accessibility bus is reached on first use. Only one instance can be
    // connected in a process (libatspi is process-wide): a further one stays unavailable.
    AtspiFocus();
    ~AtspiFocus();
    AtspiFocus(const AtspiFocus&) = delete;
    AtspiFocus& operator=(const AtspiFocus&) = delete;

    // True when the accessibility bus is reached (connecting now if need be) before the
    // deadline. A process with no session bus (no DBUS_SESSION_BUS_ADDRESS, no
    // $XDG_RUNTIME_DIR/bus, no AT_SPI_BUS_ADDRESS) never connects, so no bus daemon is started
    // on its behalf.
    bool available(Deadline deadline);

    // One look at the focus for a click at screen pixel (x, y). Nothing when the service is
    // unavailable, a call fails, or the deadline passes before the answer.
    std::optional<FocusSnapshot> snapshot(std::int32_t x, std::int32_t y, Deadline deadline);

private:
    struct Worker;
    std::shared_ptr<Worker> worker_;
};

// The process's one connection to the accessibility service, made on first use and kept until
// the process ends.
AtspiFocus& shared_atspi_focus();

}  // namespace qm
