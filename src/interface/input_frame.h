#pragma once
// The input of one frame as an ordered list of events, built from the SDL events the window
// received. The toolkit of this window keeps no event queue of its own, and the remote screen
// must replay keys, text, pointer and wheel in the order the user made them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

union SDL_Event;

namespace qm {

struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool command = false;  // the Super ("Windows") key

    bool operator==(const KeyModifiers&) const = default;
};

enum class InputKind { Key, Text, PointerMoved, Button, Wheel, DroppedFile, Focus, Copy, Cut, Paste };

enum class PointerButton { Primary, Secondary, Middle, Extra1, Extra2 };

struct InputEvent {
    InputKind kind = InputKind::Key;
    // Key: the toolkit name of the key ("A", "Num0", "F1", "Enter", "ArrowUp", "Minus"...),
    // empty for a key without one; the SDL scan code and key code stay for the remote side.
    std::string key;
    int scancode = 0;
    int keycode = 0;
    bool pressed = false;  // Key and Button: down (true) or up
    bool repeat = false;   // Key: an auto-repeat of a held key
    KeyModifiers modifiers;
    // Text: typed text (UTF-8). DroppedFile: the path.
    std::string text;
    // PointerMoved and Button: position in points; Wheel: notches (x right, y up).
    float x = 0;
    float y = 0;
    PointerButton button = PointerButton::Primary;
    bool focused = false;  // Focus: the window gained (true) or lost the keyboard focus
};

class InputFrame {
public:
    // Appends what the SDL event means for the application (nothing for events without
    // meaning here). Ctrl+C, Ctrl+X and Ctrl+V add Copy, Cut and Paste after their key event;
    // text that SDL also reports for a key pressed with Ctrl, Alt or Super is dropped, since
    // the key event already carries it.
    void add(const SDL_Event& event);
    void push(InputEvent event) { events_.push_back(std::move(event)); }

    const std::vector<InputEvent>& events() const { return events_; }
    bool empty() const { return events_.empty(); }
    void clear();

    // Removes the first press of the named key with exactly these modifiers; true when there
    // was one (the caller handled it, so later steps do not see it).
    bool consume_key(KeyModifiers modifiers, std::string_view key);

private:
    std::vector<InputEvent> events_;
    bool text_suppressed_ = false;  // the last key press was a shortcut
};

// The toolkit name of an SDL key code, none for keys without a name.
std::optional<std::string_view> key_name(int sdl_keycode);

}  // namespace qm
