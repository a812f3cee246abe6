#pragma once
// Layout pieces the toolkit lacks: panels cut from the window, frames around content whose size
// is known only after it is drawn, areas anchored to the window's edges, and the two hover
// tooltips.

#include <string_view>

#include <imgui.h>

#include "interface/color.h"

namespace qm {

class GuiContext;
struct Response;

// A rectangle in points, window coordinates.
struct PtRect {
    ImVec2 min;
    ImVec2 max;
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    ImVec2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
    bool contains(ImVec2 p) const { return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y; }
    // Grown by `d` on every side (shrunk when negative).
    PtRect expanded(float d) const { return {{min.x - d, min.y - d}, {max.x + d, max.y + d}}; }
};

// Cuts panels from the window's rectangle: strips from the bottom or the top, then the rest.
class PanelLayout {
public:
    explicit PanelLayout(PtRect viewport) : rest_(viewport) {}
    // The whole main viewport of the current toolkit context.
    static PanelLayout of_viewport();
    // A strip of `height` (at most what is left) from the bottom; the rest shrinks.
    PtRect cut_bottom(float height);
    PtRect cut_top(float height);
    PtRect rest() const { return rest_; }

private:
    PtRect rest_;
};

// A panel: a fixed, undecorated toolkit window covering `rect`, filled with `fill`, with
// `margin` inside, that never comes in front of the areas drawn after it. The id should carry
// "###" so that it stays when a title changes. Always pair with end_panel.
void begin_panel(const char* id, PtRect rect, ImVec4 fill, ImVec2 margin);
void end_panel();

enum class Anchor { TopLeft, TopCenter, TopRight, Center, BottomLeft, BottomCenter, BottomRight };

// The point of the main viewport that `anchor` names, moved by `offset`, and the pivot that
// puts a window's matching corner or edge on it.
ImVec2 anchor_point(Anchor anchor, ImVec2 offset);
ImVec2 anchor_pivot(Anchor anchor);

// An area: a borderless window sized by its content, placed at the anchor plus offset, drawn in
// front of the panels; it takes no focus when it appears. Areas measure on their first frame and
// show from the second. Always pair with end_area.
bool begin_area(const char* id, Anchor anchor, ImVec2 offset);
void end_area();

struct FrameStyle {
    Rgba8 fill;
    Rgba8 stroke;
    float stroke_width = 0.0f;
    ImVec2 margin{0, 0};  // inner margin between the frame's edge and its content
    float radius = 0.0f;
    float width = 0.0f;   // 0: as wide as the content plus margins
};

// A frame around the content drawn between begin_frame and end_frame: the fill and stroke are
// painted under the content once its size is known. Frames nest. end_frame returns the frame's
// rectangle, which is also the last item (for hover tests and SameLine).
void begin_frame(const FrameStyle& style);
PtRect end_frame();

// The toolkit's ordinary tooltip with `text`, wrapped at the tooltip width, while the response is
// hovered.
void hint_text_plain(const Response& response, std::string_view text);
// The framed tooltip: fill (238, 248, 242), 1-point outline (170, 205, 193), margin 12, corner
// radius 14, drawn in the light look whatever the theme, while the response is hovered.
void hint_text_styled(GuiContext& gui, const Response& response, std::string_view text);
// The framed tooltip shown at once, for callers that test hover themselves.
void show_styled_tooltip(GuiContext& gui, std::string_view text);

}  // namespace qm
