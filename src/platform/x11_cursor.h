#pragma once
// The kind of the pointer's current system cursor, the layer under the host's cursor-shape
// messages. The desktop does not say which of the standard cursors shows; an own X connection
// follows the cursor changes that XFIXES reports and maps each cursor's name (the names of the
// cursor font and of cursor themes: "xterm", "hand2", "pointer", "nwse-resize", ...) to one of
// the thirteen kinds.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace qm {

// Cursor kinds, one byte each: what the viewer shows as its pointer.
namespace cursor_kind {
inline constexpr std::uint8_t arrow = 0;  // also hidden, unnamed and unknown cursors
inline constexpr std::uint8_t hand = 1;
inline constexpr std::uint8_t ibeam = 2;
inline constexpr std::uint8_t cross = 3;
inline constexpr std::uint8_t size_all = 4;
inline constexpr std::uint8_t wait = 5;
inline constexpr std::uint8_t app_starting = 6;  // busy arrow
inline constexpr std::uint8_t size_we = 7;
inline constexpr std::uint8_t size_ns = 8;
inline constexpr std::uint8_t size_nesw = 9;
inline constexpr std::uint8_t size_nwse = 10;
inline constexpr std::uint8_t no = 11;  // not allowed
inline constexpr std::uint8_t help = 12;
inline constexpr std::uint8_t last = 12;
inline constexpr std::uint8_t unreadable = 255;  // the cursor could not be read; never sent
}  // namespace cursor_kind

// The kind of a cursor by its name; 0 for an empty or unknown name.
std::uint8_t cursor_kind_for_name(std::string_view name);

class X11CursorWatch {
public:
    // Opens an own connection to the named display (DISPLAY when null) and starts following
    // cursor changes. Errors: "Не удалось открыть экран", or an English text when the server
    // lacks XFIXES.
    static Result<X11CursorWatch> open(const char* display_name = nullptr);

    X11CursorWatch(X11CursorWatch&&) noexcept;
    X11CursorWatch& operator=(X11CursorWatch&&) noexcept;
    ~X11CursorWatch();

    // The kind of the cursor showing now. Does not wait: takes the change reports that have
    // arrived, and asks the server only for names it has not seen before.
    std::uint8_t current_kind();

    struct State;

private:
    explicit X11CursorWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The kind of the cursor showing now, through a watch on DISPLAY opened at first use and kept;
// cursor_kind::unreadable while no display can be opened. Calls are serialised.
std::uint8_t current_cursor_shape();

}  // namespace qm
