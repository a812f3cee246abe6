#pragma once
// The viewer's side of remote input: what one frame of the remote canvas sends to the other PC.
// The window hands over the frame's events as the toolkit delivered them and the canvas state;
// these rules decide which RemoteInput records, pointer moves and button events go out. They
// run only while input is taken (a connected viewer session whose host allows control).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/remote_input.h"

namespace qm {

// Events of one frame on the canvas, in the toolkit's order.
struct CanvasCopy {};
struct CanvasCut {};
struct CanvasPaste {
    std::string text;
};
struct CanvasText {
    std::string text;
};
// A key press (auto-repeats included; releases are not events here), by its viewer name
// (key_name_for_scancode), with the modifiers held.
struct CanvasKeyPress {
    std::string name;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
};
// A wheel movement: vertical delta in the toolkit's units, positive away from the user.
struct CanvasWheel {
    float delta_y = 0;
};
using CanvasEvent =
    std::variant<CanvasCopy, CanvasCut, CanvasPaste, CanvasText, CanvasKeyPress, CanvasWheel>;

// The key rule: with Ctrl every key but F11, F12 (the window's own shortcuts) and V (the paste
// rule handles it); with Alt and no Ctrl every key; with neither only names longer than one
// character other than "Space" (single letters and the space bar arrive as typed text).
bool canvas_sends_key(std::string_view name, bool ctrl, bool alt);

// The system-key-state sign of a paste: Ctrl and V both down now and not both at the previous
// frame. ctrl_v_down keeps the previous frame's value and is rewritten.
bool ctrl_v_edge(bool ctrl_and_v_down_now, bool& ctrl_v_down);

struct CanvasInputFrame {
    bool has_focus = false;    // the canvas has keyboard focus
    bool hovered = false;      // the pointer is over the canvas
    bool ctrl_v_edge = false;  // ctrl_v_edge() of this frame
    std::span<const CanvasEvent> events;
};

// Whether the frame asks for a paste: the Ctrl+V edge; or, with focus, a press of V with Ctrl
// or a pasted-text event. The window then reads the clipboard for files.
bool canvas_paste_signalled(const CanvasInputFrame& frame);

// The records of the frame, in sending order: Ctrl+V as a key when a paste was signalled, no
// files went out and the frame holds no pasted text; then one wheel notch (+120 or -120 by the
// sign of the frame's summed delta, while hovered); then the frame's events (copy and cut as
// Ctrl+C and Ctrl+X, pasted text unless files went out, typed text, keys by the key rule), all
// but the wheel only with focus.
std::vector<RemoteInput> canvas_inputs(const CanvasInputFrame& frame, bool paste_signalled,
                                       bool files_sent);

// Where the picture lies in the window, in window points.
struct CanvasRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    // Edges included.
    bool contains(float px, float py) const;
};

struct NormalisedPoint {
    float x = 0;
    float y = 0;
    bool operator==(const NormalisedPoint&) const = default;
};

// (point - the rectangle's top-left corner) / its size on each axis, not clamped.
NormalisedPoint normalise_to_canvas(const CanvasRect& rect, float px, float py);

// The pointer buttons pressed on the canvas (bits 0..2) and the last position sent or queued.
struct CanvasPointer {
    std::uint8_t held_buttons = 0;
    NormalisedPoint last{};
};

// A pointer move: counted when it lies inside the picture with the canvas (or nothing) topmost
// under the pointer, or while a button is held. Gives the position for the pending pointer move
// (and keeps it as the last position); none when the move is not counted.
std::optional<NormalisedPoint> canvas_pointer_moved(CanvasPointer& pointer, const CanvasRect& rect,
                                                    float px, float py, bool canvas_on_top);

// A press or release of button 0..2: a press counts only inside the picture with the canvas
// topmost (the window then gives the canvas keyboard focus); a release only when its press was
// counted, wherever the pointer is. Gives the Button record for send_pointer; none otherwise.
std::optional<ButtonInput> canvas_pointer_button(CanvasPointer& pointer, const CanvasRect& rect,
                                                 float px, float py, bool canvas_on_top,
                                                 std::uint8_t button, bool pressed);

// Releases every held button at the last position, buttons 0, 1, 2 in order (before files
// dropped on the remote view are handled); empties the set.
std::vector<ButtonInput> release_held_buttons(CanvasPointer& pointer);

}  // namespace qm
