#include "interface/pointer_icon.h"

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_mouse.h>
#include <imgui.h>

namespace qm {

PointerIcon pointer_icon_for_cursor_kind(std::uint8_t kind) {
    static constexpr PointerIcon kByKind[] = {
        PointerIcon::Arrow,        PointerIcon::Hand,
        PointerIcon::IBeam,        PointerIcon::Crosshair,
        PointerIcon::Move,         PointerIcon::Wait,
        PointerIcon::BusyArrow,    PointerIcon::ResizeLeftRight,
        PointerIcon::ResizeUpDown, PointerIcon::ResizeNeSw,
        PointerIcon::ResizeNwSe,   PointerIcon::NotAllowed,
        PointerIcon::Arrow,  // help
    };
    return kind < std::size(kByKind) ? kByKind[kind] : PointerIcon::Arrow;
}

PointerIcon pointer_icon_for_toolkit(int toolkit_cursor) {
    switch (toolkit_cursor) {
        case ImGuiMouseCursor_None: return PointerIcon::Hidden;
        case ImGuiMouseCursor_TextInput: return PointerIcon::IBeam;
        case ImGuiMouseCursor_ResizeAll: return PointerIcon::Move;
        case ImGuiMouseCursor_ResizeNS: return PointerIcon::ResizeUpDown;
        case ImGuiMouseCursor_ResizeEW: return PointerIcon::ResizeLeftRight;
        case ImGuiMouseCursor_ResizeNESW: return PointerIcon::ResizeNeSw;
        case ImGuiMouseCursor_ResizeNWSE: return PointerIcon::ResizeNwSe;
        case ImGuiMouseCursor_Hand: return PointerIcon::Hand;
        case ImGuiMouseCursor_NotAllowed: return PointerIcon::NotAllowed;
        default: return PointerIcon::Arrow;
    }
}

int system_cursor_of(PointerIcon icon) {
    switch (icon) {
        case PointerIcon::Arrow: return SDL_SYSTEM_CURSOR_ARROW;
        case PointerIcon::Hand: return SDL_SYSTEM_CURSOR_HAND;
        case PointerIcon::IBeam: return SDL_SYSTEM_CURSOR_IBEAM;
        case PointerIcon::Crosshair: return SDL_SYSTEM_CURSOR_CROSSHAIR;
        case PointerIcon::Move: return SDL_SYSTEM_CURSOR_SIZEALL;
        case PointerIcon::Wait: return SDL_SYSTEM_CURSOR_WAIT;
        case PointerIcon::BusyArrow: return SDL_SYSTEM_CURSOR_WAITARROW;
        case PointerIcon::ResizeLeftRight: return SDL_SYSTEM_CURSOR_SIZEWE;
        case PointerIcon::ResizeUpDown: return SDL_SYSTEM_CURSOR_SIZENS;
        case PointerIcon::ResizeNeSw: return SDL_SYSTEM_CURSOR_SIZENESW;
        case PointerIcon::ResizeNwSe: return SDL_SYSTEM_CURSOR_SIZENWSE;
        case PointerIcon::NotAllowed: return SDL_SYSTEM_CURSOR_NO;
        case PointerIcon::Hidden: return -1;
    }
    return SDL_SYSTEM_CURSOR_ARROW;
}

PointerIconSetter::~PointerIconSetter() {
    for (SDL_Cursor* c : cursors_)
        if (c) SDL_FreeCursor(c);
}

void PointerIconSetter::show(PointerIcon icon) {
    const int n = static_cast<int>(icon);
    if (n == shown_) return;
    const int system = system_cursor_of(icon);
    if (system < 0) {
        SDL_ShowCursor(SDL_DISABLE);
        shown_ = n;
        return;
    }
    SDL_Cursor*& cursor = cursors_[static_cast<std::size_t>(n)];
    if (!cursor) cursor = SDL_CreateSystemCursor(static_cast<SDL_SystemCursor>(system));
    // Without the system pointer (no display yet) the old one stays and the next frame tries
    // again.
    if (!cursor) return;
    SDL_SetCursor(cursor);
    if (shown_ < 0 || static_cast<PointerIcon>(shown_) == PointerIcon::Hidden)
        SDL_ShowCursor(SDL_ENABLE);
    shown_ = n;
}

}  // namespace qm
