#include "interface/panels/remote_canvas_input.h"

#include "interface/remote_view_model.h"

namespace qm {

namespace {

bool is_command(InputKind kind) {
    return kind == InputKind::Copy || kind == InputKind::Cut || kind == InputKind::Paste;
}

SessionCommand input_command(RemoteInput input) { return SessionCommand{SessionCommand::Input{std::move(input)}}; }

}  // namespace

CanvasFrameOutput run_canvas_input(const std::vector<InputEvent>& events, const CanvasFrameFacts& facts,
                                   CanvasPointer& pointer, bool& ctrl_v_down, const CanvasClipboard& clipboard) {
    CanvasFrameOutput out;
    const bool edge = ctrl_v_edge(facts.ctrl_and_v_down, ctrl_v_down);

    bool toolkit_ctrl_v = false;
    bool paste_event = false;
    for (const InputEvent& e : events) {
        if (e.kind == InputKind::Key && e.pressed && e.key == "V" && e.modifiers.ctrl) toolkit_ctrl_v = true;
        if (e.kind == InputKind::Paste) paste_event = true;
    }
    // Every sign counts only while the canvas has the keyboard focus.
    const bool paste = facts.has_focus && (edge || toolkit_ctrl_v || paste_event);
    bool files_sent = false;
    if (paste && clipboard.files) {
        std::vector<std::filesystem::path> files = clipboard.files();
        if (!files.empty()) {
            files_sent = true;
            out.commands.push_back(SessionCommand{SessionCommand::PasteFiles{std::move(files)}});
        }
    }
    // The pasted text of the frame, read once, for its paste events.
    std::optional<std::string> pasted;
    if (paste && paste_event && !files_sent && clipboard.text) pasted = clipboard.text();

    std::vector<CanvasEvent> canvas_events;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const InputEvent& e = events[i];
        switch (e.kind) {
        case InputKind::Copy: canvas_events.emplace_back(CanvasCopy{}); break;
        case InputKind::Cut: canvas_events.emplace_back(CanvasCut{}); break;
        case InputKind::Paste:
            if (pasted) canvas_events.emplace_back(CanvasPaste{*pasted});
            break;
        case InputKind::Text: canvas_events.emplace_back(CanvasText{e.text}); break;
        case InputKind::Key:
            // The key of a copy, cut or paste command is sent as that command only.
            if (!e.pressed || e.key.empty()) break;
            if (i + 1 < events.size() && is_command(events[i + 1].kind)) break;
            canvas_events.emplace_back(CanvasKeyPress{e.key, e.modifiers.ctrl, e.modifiers.shift, e.modifiers.alt});
            break;
        case InputKind::Wheel: canvas_events.emplace_back(CanvasWheel{e.y}); break;
        default: break;
        }
    }
    const CanvasInputFrame frame{facts.has_focus, facts.hovered, edge, canvas_events};
    // Without focus no paste is signalled, so no Ctrl+V key either.
    for (RemoteInput& input : canvas_inputs(frame, paste, files_sent)) {
        out.commands.push_back(input_command(std::move(input)));
    }

    if (!picture_maps_pointer(facts.picture)) return out;
    const CanvasRect rect{facts.picture.min.x, facts.picture.min.y, facts.picture.width(), facts.picture.height()};
    for (const InputEvent& e : events) {
        if (e.kind == InputKind::PointerMoved) {
            if (auto p = canvas_pointer_moved(pointer, rect, e.x, e.y, facts.canvas_on_top)) {
                out.pointer_move = PointerPosition{p->x, p->y};
            }
        } else if (e.kind == InputKind::Button) {
            const int b = static_cast<int>(e.button);
            if (b > 2) continue;
            const std::uint8_t held_before = pointer.held_buttons;
            if (auto input = canvas_pointer_button(pointer, rect, e.x, e.y, facts.canvas_on_top,
                                                   static_cast<std::uint8_t>(b), e.pressed)) {
                if (e.pressed && pointer.held_buttons != held_before) out.take_focus = true;
                out.buttons.push_back(*input);
                // A button carries its own position and drops the unsent move before it; a move
                // after it in this frame is kept and goes out after the buttons.
                out.pointer_move.reset();
            }
        }
    }
    return out;
}

}  // namespace qm
