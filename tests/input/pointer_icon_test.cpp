// The viewer's pointer over the remote picture: every remote cursor kind and every toolkit
// cursor maps to the system pointer that looks like it.

#include <gtest/gtest.h>

#include <SDL2/SDL_mouse.h>
#include <imgui.h>

#include "interface/pointer_icon.h"
#include "platform/x11_cursor.h"

namespace qm {
namespace {

TEST(PointerIcon, EveryRemoteCursorKindHasItsSystemPointer) {
    namespace k = cursor_kind;
    const struct {
        std::uint8_t kind;
        int system;
    } cases[] = {
        {k::arrow, SDL_SYSTEM_CURSOR_ARROW},
        {k::hand, SDL_SYSTEM_CURSOR_HAND},
        {k::ibeam, SDL_SYSTEM_CURSOR_IBEAM},
        {k::cross, SDL_SYSTEM_CURSOR_CROSSHAIR},
        {k::size_all, SDL_SYSTEM_CURSOR_SIZEALL},
        {k::wait, SDL_SYSTEM_CURSOR_WAIT},
        {k::app_starting, SDL_SYSTEM_CURSOR_WAITARROW},
        {k::size_we, SDL_SYSTEM_CURSOR_SIZEWE},
        {k::size_ns, SDL_SYSTEM_CURSOR_SIZENS},
        {k::size_nesw, SDL_SYSTEM_CURSOR_SIZENESW},
        {k::size_nwse, SDL_SYSTEM_CURSOR_SIZENWSE},
        {k::no, SDL_SYSTEM_CURSOR_NO},
        // The system has no help pointer; kinds a newer host might send show the arrow.
        {k::help, SDL_SYSTEM_CURSOR_ARROW},
        {13, SDL_SYSTEM_CURSOR_ARROW},
        {k::unreadable, SDL_SYSTEM_CURSOR_ARROW},
    };
    for (const auto& c : cases)
        EXPECT_EQ(system_cursor_of(pointer_icon_for_cursor_kind(c.kind)), c.system) << int(c.kind);
    // Twelve distinct pointers for the twelve kinds the system can show.
    std::vector<int> seen;
    for (std::uint8_t kind = 0; kind < k::help; ++kind)
        seen.push_back(system_cursor_of(pointer_icon_for_cursor_kind(kind)));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(PointerIcon, ToolkitCursors) {
    const struct {
        int toolkit;
        int system;
    } cases[] = {
        {ImGuiMouseCursor_Arrow, SDL_SYSTEM_CURSOR_ARROW},
        {ImGuiMouseCursor_TextInput, SDL_SYSTEM_CURSOR_IBEAM},
        {ImGuiMouseCursor_ResizeAll, SDL_SYSTEM_CURSOR_SIZEALL},
        {ImGuiMouseCursor_ResizeNS, SDL_SYSTEM_CURSOR_SIZENS},
        {ImGuiMouseCursor_ResizeEW, SDL_SYSTEM_CURSOR_SIZEWE},
        {ImGuiMouseCursor_ResizeNESW, SDL_SYSTEM_CURSOR_SIZENESW},
        {ImGuiMouseCursor_ResizeNWSE, SDL_SYSTEM_CURSOR_SIZENWSE},
        {ImGuiMouseCursor_Hand, SDL_SYSTEM_CURSOR_HAND},
        {ImGuiMouseCursor_NotAllowed, SDL_SYSTEM_CURSOR_NO},
        {ImGuiMouseCursor_None, -1},
        {ImGuiMouseCursor_COUNT, SDL_SYSTEM_CURSOR_ARROW},
    };
    for (const auto& c : cases)
        EXPECT_EQ(system_cursor_of(pointer_icon_for_toolkit(c.toolkit)), c.system) << c.toolkit;
}

}  // namespace
}  // namespace qm
