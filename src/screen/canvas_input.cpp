#include "screen/canvas_input.h"

#include <cmath>

namespace qm {

bool canvas_sends_key(std::string_view name, bool ctrl, bool alt) {
    if (ctrl) return name != "F11" && name != "F12" && name != "V";
    if (alt) return true;
    // Keys that type a character are left to the typed-text events: single letters, and the
    // space bar, whose press the toolkit reports as the text " " too. Sending both would type
    // every space twice on the other PC.
    return name.size() > 1 && name != "Space";
}

bool ctrl_v_edge(bool ctrl_and_v_down_now, bool& ctrl_v_down) {
    const bool edge = ctrl_and_v_down_now && !ctrl_v_down;
    ctrl_v_down = ctrl_and_v_down_now;
    return edge;
}

bool canvas_paste_signalled(const CanvasInputFrame& frame) {
    if (frame.ctrl_v_edge) return true;
    if (!frame.has_focus) return false;
    for (const auto& e : frame.events) {
        if (std::holds_alternative<CanvasPaste>(e)) return true;
        if (const auto* k = std::get_if<CanvasKeyPress>(&e); k && k->ctrl && k->name == "V")
            return true;
    }
    return false;
}

std::vector<RemoteInput> canvas_inputs(const CanvasInputFrame& frame, bool paste_signalled,
                                       bool files_sent) {
    std::vector<RemoteInput> out;
    bool has_paste = false;
    float wheel = 0;
    for (const auto& e : frame.events) {
        has_paste = has_paste || std::holds_alternative<CanvasPaste>(e);
        if (const auto* w = std::get_if<CanvasWheel>(&e)) wheel += w->delta_y;
    }
    if (paste_signalled && !files_sent && !has_paste) out.emplace_back(KeyInput{"V", true, false, false});
    if (frame.hovered && wheel != 0 && !std::isnan(wheel))
        out.emplace_back(WheelInput{wheel > 0 ? 120 : -120});
    if (!frame.has_focus) return out;
    for (const auto& e : frame.events) {
        if (std::holds_alternative<CanvasCopy>(e)) {
            out.emplace_back(KeyInput{"C", true, false, false});
        } else if (std::holds_alternative<CanvasCut>(e)) {
            out.emplace_back(KeyInput{"X", true, false, false});
        } else if (const auto* p = std::get_if<CanvasPaste>(&e)) {
            if (!files_sent) out.emplace_back(TextInput{p->text});
        } else if (const auto* t = std::get_if<CanvasText>(&e)) {
            out.emplace_back(TextInput{t->text});
        } else if (const auto* k = std::get_if<CanvasKeyPress>(&e)) {
            if (canvas_sends_key(k->name, k->ctrl, k->alt))
                out.emplace_back(KeyInput{k->name, k->ctrl, k->shift, k->alt});
        }
    }
    return out;
}

bool CanvasRect::contains(float px, float py) const {
    return px >= x && px <= x + width && py >= y && py <= y + height;
}

NormalisedPoint normalise_to_canvas(const CanvasRect& rect, float px, float py) {
    return NormalisedPoint{(px - rect.x) / rect.width, (py - rect.y) / rect.height};
}

std::optional<NormalisedPoint> canvas_pointer_moved(CanvasPointer& pointer, const CanvasRect& rect,
                                                    float px, float py, bool canvas_on_top) {
    const bool counted = (rect.contains(px, py) && canvas_on_top) || pointer.held_buttons != 0;
    if (!counted) return std::nullopt;
    pointer.last = normalise_to_canvas(rect, px, py);
    return pointer.last;
}

std::optional<ButtonInput> canvas_pointer_button(CanvasPointer& pointer, const CanvasRect& rect,
                                                 float px, float py, bool canvas_on_top,
                                                 std::uint8_t button, bool pressed) {
    if (button > 2) return std::nullopt;
    const auto bit = static_cast<std::uint8_t>(1u << button);
    if (pressed) {
        if (!rect.contains(px, py) || !canvas_on_top) return std::nullopt;
        pointer.held_buttons |= bit;
    } else {
        if ((pointer.held_buttons & bit) == 0) return std::nullopt;
        pointer.held_buttons &= static_cast<std::uint8_t>(~bit);
    }
    pointer.last = normalise_to_canvas(rect, px, py);
    return ButtonInput{pointer.last.x, pointer.last.y, button, pressed};
}

std::vector<ButtonInput> release_held_buttons(CanvasPointer& pointer) {
    std::vector<ButtonInput> out;
    for (std::uint8_t b = 0; b < 3; ++b)
        if (pointer.held_buttons & (1u << b)) out.push_back(ButtonInput{pointer.last.x, pointer.last.y, b, false});
    pointer.held_buttons = 0;
    return out;
}

}  // namespace qm
