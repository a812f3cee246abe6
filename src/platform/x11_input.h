#pragma once
// Injected mouse and keyboard input, the layer under the host's remote control. Callers hand
// over a batch of events shaped like the system input call's (absolute mouse positions in
// 0..65535 across the primary display, button and wheel flags, virtual keys, UTF-16 text units)
// and learn whether the desktop took them. Below, an own X connection feeds them to XTEST:
// the pointer moves in the primary display's coordinates (RandR), the wheel turns in whole
// 120-unit notches with the rest carried to the next event, virtual keys become the key codes of
// their key symbols, and a character that no key carries is typed through a spare key code that
// is remapped for it and restored afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "core/error.h"

struct _XDisplay;

namespace qm {

// Mouse event flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHorizontalWheel = 0x1000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// Keyboard event flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

// Wheel units of one notch.
inline constexpr std::int32_t kWheelNotch = 120;
// At most this many notches are turned for one wheel event; the rest of a larger delta is
// dropped, so that one event cannot flood the desktop with millions of clicks.
inline constexpr std::int64_t kMaxWheelNotchesPerEvent = 32;

// Virtual keys the layer knows; letters are 'A'..'Z' (0x41..0x5A), digits '0'..'9'.
namespace vk {
inline constexpr std::uint16_t back = 0x08;
inline constexpr std::uint16_t tab = 0x09;
inline constexpr std::uint16_t enter = 0x0D;
inline constexpr std::uint16_t shift = 0x10;
inline constexpr std::uint16_t control = 0x11;
inline constexpr std::uint16_t menu = 0x12;  // Alt
inline constexpr std::uint16_t escape = 0x1B;
inline constexpr std::uint16_t space = 0x20;
inline constexpr std::uint16_t page_up = 0x21;
inline constexpr std::uint16_t page_down = 0x22;
inline constexpr std::uint16_t end = 0x23;
inline constexpr std::uint16_t home = 0x24;
inline constexpr std::uint16_t left = 0x25;
inline constexpr std::uint16_t up = 0x26;
inline constexpr std::uint16_t right = 0x27;
inline constexpr std::uint16_t down = 0x28;
inline constexpr std::uint16_t insert = 0x2D;
inline constexpr std::uint16_t del = 0x2E;
inline constexpr std::uint16_t f1 = 0x70;  // F1..F24 are 0x70..0x87
}  // namespace vk

// One mouse event. With kMouseMove and kMouseAbsolute, (x, y) is the position in 0..65535
// across the primary display; with kMouseMove alone it is a relative move in pixels. wheel is
// the delta of kMouseWheel (positive turns away from the user) or kMouseHorizontalWheel
// (positive turns right).
struct MouseInputEvent {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t wheel = 0;
    std::uint32_t flags = 0;
    bool operator==(const MouseInputEvent&) const = default;
};

// One key event: a virtual key pressed (or released with kKeyUp), or with kKeyUnicode one UTF-16
// unit of text in `unit` (a character outside the basic plane comes as its two surrogates, each
// with a press and a release; the character is typed on the press of its last unit).
struct KeyInputEvent {
    std::uint16_t virtual_key = 0;
    std::uint16_t unit = 0;
    std::uint32_t flags = 0;
    bool operator==(const KeyInputEvent&) const = default;
};

using InputEvent = std::variant<MouseInputEvent, KeyInputEvent>;

// The primary display's size in pixels.
struct ScreenSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ScreenSize&) const = default;
};

class X11InputInjector {
public:
    // Opens an own connection to the named display (DISPLAY when null). Errors:
    // "Не удалось открыть экран" (no display), "Экран не принимает ввод: нет расширения XTEST".
    static Result<X11InputInjector> open(const char* display_name = nullptr);

    X11InputInjector(X11InputInjector&&) noexcept;
    X11InputInjector& operator=(X11InputInjector&&) noexcept;
    // Gives every borrowed key code back its empty mapping.
    ~X11InputInjector();

    // Plays the events in order and waits until the server has handled them. Returns how many
    // the desktop took: all of them, or 0 when the server refused any (the batch then counts as
    // not applied, though events before the refused one may have taken effect).
    std::size_t send(std::span<const InputEvent> events);

    // The primary display's size now (RandR's primary output, else the output at the screen's
    // origin, else the whole screen).
    ScreenSize primary_screen_size();

    // Restores the key codes borrowed for text at once (send restores those idle for a while).
    void release_spare_keys();

    struct State;

private:
    explicit X11InputInjector(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The process's own injector on DISPLAY, opened at first use and kept; calls are serialised.
// Errors are those of X11InputInjector::open.
Result<std::size_t> send_input(std::span<const InputEvent> events);
Result<ScreenSize> primary_screen_size();

// For the platform layer's own X connections: Xlib reports protocol errors through one
// process-wide handler whose default ends the process. A watched connection records its first
// error instead; errors of other connections go on to the handler installed before.
namespace x11 {
void watch_errors(_XDisplay* display);
void unwatch_errors(_XDisplay* display);
// Returns and clears the first error code recorded for the display (0: none).
int take_error(_XDisplay* display);
}  // namespace x11

}  // namespace qm
