// The viewer's canvas rules: which records one frame of toolkit events sends, and how pointer
// moves and buttons are counted.

#include <gtest/gtest.h>

#include <vector>

#include "screen/canvas_input.h"

namespace qm {
namespace {

KeyInput key(const char* name, bool ctrl = false, bool shift = false, bool alt = false) {
    return KeyInput{name, ctrl, shift, alt};
}
CanvasKeyPress press(const char* name, bool ctrl = false, bool shift = false, bool alt = false) {
    return CanvasKeyPress{name, ctrl, shift, alt};
}

struct Frame {
    bool focus = true;
    bool hovered = true;
    bool edge = false;
    std::vector<CanvasEvent> events;
    bool files_sent = false;

    std::vector<RemoteInput> inputs() const {
        CanvasInputFrame f{focus, hovered, edge, events};
        return canvas_inputs(f, canvas_paste_signalled(f), files_sent);
    }
    bool paste() const { return canvas_paste_signalled(CanvasInputFrame{focus, hovered, edge, events}); }
};

using Inputs = std::vector<RemoteInput>;

TEST(CanvasInput, KeyRule) {
    EXPECT_FALSE(canvas_sends_key("F11", true, false));
    EXPECT_FALSE(canvas_sends_key("F12", true, true));
    EXPECT_FALSE(canvas_sends_key("V", true, false));
    EXPECT_TRUE(canvas_sends_key("A", true, false));
    EXPECT_TRUE(canvas_sends_key("F11", false, false));
    EXPECT_TRUE(canvas_sends_key("F4", false, true));
    EXPECT_TRUE(canvas_sends_key("V", false, true));
    EXPECT_FALSE(canvas_sends_key("A", false, false));  // arrives as typed text
    EXPECT_TRUE(canvas_sends_key("Enter", false, false));
    EXPECT_TRUE(canvas_sends_key("Num1", false, false));
    // The space bar types a space as text; only as a shortcut does it go as a key.
    EXPECT_FALSE(canvas_sends_key("Space", false, false));
    EXPECT_TRUE(canvas_sends_key("Space", true, false));
    EXPECT_TRUE(canvas_sends_key("Space", false, true));
}

TEST(CanvasInput, FrameEvents) {
    // Typing a: only the text. Enter: a key.
    EXPECT_EQ((Frame{.events = {press("A"), CanvasText{"a"}}}).inputs(), (Inputs{TextInput{"a"}}));
    EXPECT_EQ((Frame{.events = {press("Enter")}}).inputs(), (Inputs{key("Enter")}));
    // Typing "a b" as the toolkit reports it: each character once, the space as text.
    EXPECT_EQ((Frame{.events = {press("A"), CanvasText{"a"}, press("Space"), CanvasText{" "}, press("B"),
                                CanvasText{"b"}}})
                  .inputs(),
              (Inputs{TextInput{"a"}, TextInput{" "}, TextInput{"b"}}));
    // Ctrl+F11 and Ctrl+F12 stay here; Alt+F4 goes, ctrl off and alt on.
    EXPECT_EQ((Frame{.events = {press("F11", true), press("F12", true), press("F4", false, false, true)}})
                  .inputs(),
              (Inputs{key("F4", false, false, true)}));
    // Copy and cut become the shortcuts; in the delivered order.
    EXPECT_EQ((Frame{.events = {CanvasCut{}, press("Z", true, true), CanvasCopy{}}}).inputs(),
              (Inputs{key("X", true), key("Z", true, true), key("C", true)}));
    // Without keyboard focus nothing but the wheel.
    EXPECT_EQ((Frame{.focus = false, .events = {press("Enter"), CanvasText{"a"}, CanvasWheel{-3}}})
                  .inputs(),
              (Inputs{WheelInput{-120}}));
}

TEST(CanvasInput, WheelSendsAtMostOneNotchPerFrame) {
    EXPECT_EQ((Frame{.events = {CanvasWheel{40}, CanvasWheel{300}}}).inputs(), (Inputs{WheelInput{120}}));
    EXPECT_EQ((Frame{.events = {CanvasWheel{0.1f}}}).inputs(), (Inputs{WheelInput{120}}));
    EXPECT_EQ((Frame{.events = {CanvasWheel{2}, CanvasWheel{-2}}}).inputs(), Inputs{});
    EXPECT_EQ((Frame{.hovered = false, .events = {CanvasWheel{5}}}).inputs(), Inputs{});
    // The notch goes before the frame's keys.
    EXPECT_EQ((Frame{.events = {press("Tab"), CanvasWheel{-1}}}).inputs(),
              (Inputs{WheelInput{-120}, key("Tab")}));
}

TEST(CanvasInput, Paste) {
    // Holding Ctrl+V: the system key state counts only the frame where both went down.
    bool down = false;
    EXPECT_TRUE(ctrl_v_edge(true, down));
    EXPECT_FALSE(ctrl_v_edge(true, down));
    EXPECT_FALSE(ctrl_v_edge(false, down));
    EXPECT_TRUE(ctrl_v_edge(true, down));

    // Signs: the edge even without focus; the toolkit's Ctrl+V press or pasted text with focus.
    EXPECT_TRUE((Frame{.focus = false, .edge = true}).paste());
    EXPECT_TRUE((Frame{.events = {press("V", true)}}).paste());
    EXPECT_FALSE((Frame{.focus = false, .events = {press("V", true)}}).paste());
    EXPECT_TRUE((Frame{.events = {CanvasPaste{"x"}}}).paste());
    EXPECT_FALSE((Frame{.events = {press("V")}}).paste());

    // Files on the clipboard went out: no text, no key.
    EXPECT_EQ((Frame{.edge = true, .events = {CanvasPaste{"a.txt"}}, .files_sent = true}).inputs(), Inputs{});
    // Only text on the clipboard: the text once, no Ctrl+V key.
    EXPECT_EQ((Frame{.edge = true, .events = {press("V", true), CanvasPaste{"текст"}}}).inputs(),
              (Inputs{TextInput{"текст"}}));
    // No pasted text this frame: the shortcut goes instead, first.
    EXPECT_EQ((Frame{.edge = true, .events = {press("V", true), press("Enter")}}).inputs(),
              (Inputs{key("V", true), key("Enter")}));
}

TEST(CanvasInput, PointerMovesAndButtons) {
    const CanvasRect rect{100, 50, 200, 100};
    CanvasPointer p;
    // Inside (edges included) with the canvas on top: counted, normalised.
    EXPECT_EQ(canvas_pointer_moved(p, rect, 200, 100, true), (NormalisedPoint{0.5f, 0.5f}));
    EXPECT_EQ(canvas_pointer_moved(p, rect, 300, 150, true), (NormalisedPoint{1.0f, 1.0f}));
    // Over an overlay, or outside with no button held: not counted, last position kept.
    EXPECT_EQ(canvas_pointer_moved(p, rect, 150, 75, false), std::nullopt);
    EXPECT_EQ(canvas_pointer_moved(p, rect, 301, 100, true), std::nullopt);
    EXPECT_EQ(p.last, (NormalisedPoint{1.0f, 1.0f}));

    // A release whose press began elsewhere is not sent.
    EXPECT_EQ(canvas_pointer_button(p, rect, 150, 75, true, 0, false), std::nullopt);
    EXPECT_EQ(canvas_pointer_button(p, rect, 150, 75, false, 0, true), std::nullopt);
    // Press on the canvas, drag out of the window, release there: values beyond 0..1.
    EXPECT_EQ(canvas_pointer_button(p, rect, 150, 75, true, 0, true), (ButtonInput{0.25f, 0.25f, 0, true}));
    EXPECT_EQ(canvas_pointer_moved(p, rect, 500, 0, false), (NormalisedPoint{2.0f, -0.5f}));
    EXPECT_EQ(canvas_pointer_button(p, rect, 500, 0, false, 0, false), (ButtonInput{2.0f, -0.5f, 0, false}));
    EXPECT_EQ(p.held_buttons, 0);
    EXPECT_EQ(canvas_pointer_button(p, rect, 150, 75, true, 3, true), std::nullopt);

    // Before a file drop every held button is released at the last position.
    canvas_pointer_button(p, rect, 300, 50, true, 2, true);
    canvas_pointer_button(p, rect, 100, 150, true, 0, true);
    EXPECT_EQ(release_held_buttons(p), (std::vector<ButtonInput>{{0.0f, 1.0f, 0, false},
                                                                 {0.0f, 1.0f, 2, false}}));
    EXPECT_EQ(p.held_buttons, 0);
    EXPECT_TRUE(release_held_buttons(p).empty());
}

}  // namespace
}  // namespace qm
