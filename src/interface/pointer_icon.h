#pragma once
// The pointer the window shows: the toolkit's own choice (a hand over links, an I-beam over text
// fields), or over the remote picture the kind of cursor showing on the other PC. Both become
// one of the system's standard pointers; the setter creates each at most once and changes the
// pointer only when the icon changes.

#include <array>
#include <cstdint>

struct SDL_Cursor;

namespace qm {

enum class PointerIcon : std::uint8_t {
    Arrow,
    Hand,
    IBeam,
    Crosshair,
    Move,
    Wait,
    BusyArrow,
    ResizeLeftRight,
    ResizeUpDown,
    ResizeNeSw,
    ResizeNwSe,
    NotAllowed,
    Hidden,
};

inline constexpr std::size_t kPointerIconCount = 13;

// The icon for a remote cursor kind (0..12): arrow, hand, I-beam, crosshair, move, wait, busy
// arrow, the four resize directions, not allowed, help. The system has no help pointer, so help
// shows the arrow, as do unknown kinds.
PointerIcon pointer_icon_for_cursor_kind(std::uint8_t kind);

// The icon for the toolkit's cursor value (ImGuiMouseCursor; -1 hides the pointer).
PointerIcon pointer_icon_for_toolkit(int toolkit_cursor);

// The SDL_SystemCursor value that shows icon; -1 for Hidden.
int system_cursor_of(PointerIcon icon);

// Sets the window's pointer; GUI thread only, after the video subsystem is up.
class PointerIconSetter {
public:
    PointerIconSetter() = default;
    PointerIconSetter(const PointerIconSetter&) = delete;
    PointerIconSetter& operator=(const PointerIconSetter&) = delete;
    ~PointerIconSetter();

    void show(PointerIcon icon);

private:
    std::array<SDL_Cursor*, kPointerIconCount> cursors_{};
    int shown_ = -1;  // the icon shown, as its number; -1 before the first
};

}  // namespace qm
