#pragma once
// One frame of the remote canvas's input, apart from the toolkit: the frame's events, where the
// picture lies and what the toolkit said about focus and hover go in; the commands for the
// viewer session, the newest pointer move and the pointer buttons come out, in sending order.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connection/session_command.h"
#include "connection/session_shared.h"
#include "interface/input_frame.h"
#include "interface/layout.h"
#include "records/remote_input.h"
#include "screen/canvas_input.h"

namespace qm {

struct CanvasFrameFacts {
    PtRect picture;                  // the picture's rectangle in window points
    bool has_focus = false;          // the canvas has the keyboard focus
    bool hovered = false;            // the pointer is over the canvas
    bool canvas_on_top = false;      // the canvas (or nothing) is the topmost layer under the pointer
    bool ctrl_and_v_down = false;    // the system key state: Ctrl and V both down now
};

// What the canvas reads from the clipboard when a paste is asked for: its files (empty when
// none or unreadable) and its text.
struct CanvasClipboard {
    std::function<std::vector<std::filesystem::path>()> files;
    std::function<std::optional<std::string>()> text;
};

struct CanvasFrameOutput {
    std::vector<SessionCommand> commands;          // Input and PasteFiles, in order
    std::optional<PointerPosition> pointer_move;   // the newest counted move after the last button
    std::vector<ButtonInput> buttons;              // for send_pointer, in order
    bool take_focus = false;                       // a press began on the canvas
};

// The frame's input on the canvas. The clipboard is read only when a paste was signalled while
// the canvas has the keyboard focus: a paste into one of the window's own fields never sends
// files. A picture without area maps no pointer event at all.
CanvasFrameOutput run_canvas_input(const std::vector<InputEvent>& events, const CanvasFrameFacts& facts,
                                   CanvasPointer& pointer, bool& ctrl_v_down, const CanvasClipboard& clipboard);

}  // namespace qm
