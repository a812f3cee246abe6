#pragma once
// The window's shared widgets: the icon button through which every panel offers its actions,
// the click test all buttons use, the chevron of drop-down lists, the tile of a saved device,
// labels of the viewers connected to this PC, and the wave and statistics geometry of the
// connection view.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "interface/color.h"
#include "interface/icons.h"
#include "interface/layout.h"
#include "records/peer_book.h"

namespace qm {

class GuiContext;
class GlyphRanges;
struct FontSet;

// What a widget reported for one frame, as the click test needs it.
struct ClickFacts {
    bool clicked = false;                  // released over the widget after pressing it
    bool primary_clicked = false;          // the primary pointer button was clicked this frame
    bool keyboard_activated = false;       // activated with the keyboard (Space or Enter)
    bool accessibility_activated = false;  // activated by an accessibility action
};

// A response counts as clicked when it was activated from the keyboard or by an accessibility
// action, or when it was clicked and the primary pointer button was clicked in this frame.
bool click_test(const ClickFacts& facts);

// The toolkit response of one widget.
struct Response {
    ImGuiID id = 0;
    PtRect rect;
    bool hovered = false;
    bool held = false;
    bool focused = false;  // has the keyboard focus
    bool enabled = true;
    ClickFacts click;

    bool clicked() const { return click_test(click); }
};

// True while the caller draws inside a disabled scope (ImGui::BeginDisabled).
bool ui_enabled();

// An invisible, clickable rectangle of `size` at the cursor, with the id `str_id` in the
// current id scope.
Response interact_area(const char* str_id, ImVec2 size);

enum class ButtonRole { Button, Tab };

// A value moving linearly toward 1 while `target` holds and toward 0 otherwise, over
// `seconds`, kept in the context's memory under `id`; starts at its target. Asks for repaints
// while it moves.
float animate_bool(GuiContext& gui, ImGuiID id, bool target, double seconds);

// The icon button: width × height points, corner radius 10, the icon drawn at the centre; the
// label is not drawn but is the accessibility label and the styled hint. Its id is the label in
// the current id scope (push an id where two buttons share a label).
Response icon_button(GuiContext& gui, Icon icon, std::string_view label, bool selected, ButtonRole role,
                     float width, float height);
// icon_button with the role button, 34 × 32 points.
Response small_icon_button(GuiContext& gui, Icon icon, std::string_view label, bool selected);
// icon_button with the role button, 42 × 38 points.
Response regular_icon_button(GuiContext& gui, Icon icon, std::string_view label, bool selected);

// The small arrow of a drop-down list in `rect`, pointing down, or up when `up` is set.
void paint_chevron(GuiContext& gui, PtRect rect, bool up);

// The online state of a saved PC as its tile shows it.
enum class SavedPeerState : std::uint8_t { Connected = 0, Connecting, Online, NotVisible, NoAnswer, Checking };

struct SavedPeerStateTexts {
    std::string_view title;
    std::string_view description;
    bool online_dot;  // green with halo, else grey
};
SavedPeerStateTexts saved_peer_state_texts(SavedPeerState state);

// The 154 × 44 tile of one saved device: icon square, status dot, the number in large digits;
// its accessibility label is "title · state" and its styled hint adds the state's description.
Response device_tile(GuiContext& gui, std::string_view number, std::string_view title, Icon icon,
                     SavedPeerState state);

// A viewer seat of this PC as the application keeps it: the host connection's viewer first,
// then each further host connection in list order.
struct ViewerSeat {
    bool has_viewer = false;
    std::optional<std::string> number;  // the viewer's device number when known
};

struct LabelledDevice {
    std::string text;
    Icon icon = Icon::monitor;
};

struct LabelledDeviceRef {
    std::string_view text;
    Icon icon = Icon::monitor;
};

// One label for each seat with a viewer: "Устройство" for an unknown number; "Телефон · N" with
// the phone icon when a saved PC with exactly that id is marked as a phone; else
// "Устройство · N" with the monitor icon.
std::vector<LabelledDevice> connected_device_labels(std::span<const ViewerSeat> seats, const PeerBook& book);
// At most `count` of the labels, from the first, borrowed.
std::vector<LabelledDeviceRef> first_device_labels(std::span<const LabelledDevice> devices, std::size_t count);

// Wave polylines of the connection view (the caller strokes them).
std::array<ImVec2, 37> card_wave_points(PtRect rect, float line_y, float offset);
std::vector<ImVec2> pulse_wave_points(PtRect rect, float line_y, float offset, float start, float end, int first,
                                      int last);
std::array<ImVec2, 45> toolbar_wave_points(PtRect area, float offset, float intro, float breathing_phase);

// One item of the connection view's statistics line, and the same laid out for drawing.
struct StatItem {
    std::string value;
    Icon icon = Icon::latency;
    std::string tooltip;
};
struct LaidOutStat {
    std::string text;
    ImFont* font = nullptr;  // the 13-point font
    ImVec2 size;             // of the text
    Rgba8 colour;
    Icon icon = Icon::latency;
    std::string tooltip;
};
std::vector<LaidOutStat> lay_out_stat_items(std::span<const StatItem> items, const FontSet& fonts, Rgba8 colour);

// Draws `text` with `font` at `pos` (top-left) in `colour` on the current window's painter.
void paint_text(ImFont* font, ImVec2 pos, Rgba8 colour, std::string_view text);
ImVec2 text_size(ImFont* font, std::string_view text);

// Adds the texts these widgets draw to the glyph ranges of the atlas.
void add_interface_texts(GlyphRanges& ranges);

}  // namespace qm
