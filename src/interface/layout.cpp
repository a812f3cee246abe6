#include "interface/layout.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <imgui_internal.h>

#include "interface/widgets.h"
#include "interface/window_shell.h"

namespace qm {
namespace {

constexpr float kTooltipWidthInFonts = 35.0f;

struct OpenFrame {
    FrameStyle style;
    ImDrawList* draw_list = nullptr;
    ImVec2 start;
    std::unique_ptr<ImDrawListSplitter> splitter;
};

// The frames open in the current frame, innermost last; each keeps its own splitter, since one
// splitter cannot be nested.
std::vector<OpenFrame>& open_frames() {
    static std::vector<OpenFrame> frames;
    return frames;
}

}  // namespace

PanelLayout PanelLayout::of_viewport() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    return PanelLayout({viewport->WorkPos, {viewport->WorkPos.x + viewport->WorkSize.x,
                                            viewport->WorkPos.y + viewport->WorkSize.y}});
}

PtRect PanelLayout::cut_bottom(float height) {
    const float h = std::clamp(height, 0.0f, rest_.height());
    PtRect strip{{rest_.min.x, rest_.max.y - h}, rest_.max};
    rest_.max.y -= h;
    return strip;
}

PtRect PanelLayout::cut_top(float height) {
    const float h = std::clamp(height, 0.0f, rest_.height());
    PtRect strip{rest_.min, {rest_.max.x, rest_.min.y + h}};
    rest_.min.y += h;
    return strip;
}

void begin_panel(const char* id, PtRect rect, ImVec4 fill, ImVec2 margin) {
    ImGui::SetNextWindowPos(rect.min, ImGuiCond_Always);
    ImGui::SetNextWindowSize({rect.width(), rect.height()}, ImGuiCond_Always);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin(id, nullptr, flags);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
}

void end_panel() { ImGui::End(); }

ImVec2 anchor_pivot(Anchor anchor) {
    switch (anchor) {
        case Anchor::TopLeft: return {0, 0};
        case Anchor::TopCenter: return {0.5f, 0};
        case Anchor::TopRight: return {1, 0};
        case Anchor::Center: return {0.5f, 0.5f};
        case Anchor::BottomLeft: return {0, 1};
        case Anchor::BottomCenter: return {0.5f, 1};
        case Anchor::BottomRight: return {1, 1};
    }
    return {0, 0};
}

ImVec2 anchor_point(Anchor anchor, ImVec2 offset) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 pivot = anchor_pivot(anchor);
    return {viewport->WorkPos.x + viewport->WorkSize.x * pivot.x + offset.x,
            viewport->WorkPos.y + viewport->WorkSize.y * pivot.y + offset.y};
}

bool begin_area(const char* id, Anchor anchor, ImVec2 offset) {
    ImGui::SetNextWindowPos(anchor_point(anchor, offset), ImGuiCond_Always, anchor_pivot(anchor));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground;
    const bool open = ImGui::Begin(id, nullptr, flags);
    ImGui::PopStyleVar(2);
    return open;
}

void end_area() { ImGui::End(); }

void begin_frame(const FrameStyle& style) {
    auto& frames = open_frames();
    OpenFrame& frame = frames.emplace_back();
    frame.style = style;
    frame.draw_list = ImGui::GetWindowDrawList();
    frame.start = ImGui::GetCursorScreenPos();
    frame.splitter = std::make_unique<ImDrawListSplitter>();
    frame.splitter->Split(frame.draw_list, 2);
    frame.splitter->SetCurrentChannel(frame.draw_list, 1);
    ImGui::BeginGroup();  // the whole frame, margins included
    ImGui::SetCursorScreenPos({frame.start.x + style.margin.x, frame.start.y + style.margin.y});
    ImGui::BeginGroup();  // the content
    if (style.width > 0) {
        ImGui::PushTextWrapPos(frame.start.x + style.width - style.margin.x - ImGui::GetWindowPos().x +
                               ImGui::GetScrollX());
    }
}

PtRect end_frame() {
    auto& frames = open_frames();
    if (frames.empty()) return {};
    OpenFrame frame = std::move(frames.back());
    frames.pop_back();
    const FrameStyle& style = frame.style;
    if (style.width > 0) ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const ImVec2 content_max = ImGui::GetItemRectMax();
    ImVec2 max{content_max.x + style.margin.x, content_max.y + style.margin.y};
    if (style.width > 0) max.x = frame.start.x + style.width;
    // The outer group ends at the far corner of the margins.
    ImGui::SetCursorScreenPos({max.x, content_max.y});
    ImGui::Dummy({0, style.margin.y});
    ImGui::EndGroup();
    const PtRect rect{frame.start, max};

    frame.splitter->SetCurrentChannel(frame.draw_list, 0);
    if (style.fill.a > 0) frame.draw_list->AddRectFilled(rect.min, rect.max, style.fill.packed(), style.radius);
    if (style.stroke_width > 0 && style.stroke.a > 0) {
        frame.draw_list->AddRect(rect.min, rect.max, style.stroke.packed(), style.radius, 0, style.stroke_width);
    }
    frame.splitter->Merge(frame.draw_list);
    return rect;
}

void hint_text_plain(const Response& response, std::string_view text) {
    if (!response.hovered) return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * kTooltipWidthInFonts);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void show_styled_tooltip(GuiContext& gui, std::string_view text) {
    gui.push_light_look();
    ImGui::PushStyleColor(ImGuiCol_PopupBg, Rgba8::rgb(238, 248, 242).straight());
    ImGui::PushStyleColor(ImGuiCol_Border, Rgba8::rgb(170, 205, 193).straight());
    ImGui::PushStyleColor(ImGuiCol_Text, Rgba8::rgb(18, 53, 49).straight());
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, Rgba8::rgb(218, 237, 224).straight());
    const ImVec4 pale_violet = Rgba8::rgb(235, 226, 249).straight();
    for (int i : {ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive,
                  ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive}) {
        ImGui::PushStyleColor(i, pale_violet);
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * kTooltipWidthInFonts);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(10);
    gui.pop_light_look();
}

void hint_text_styled(GuiContext& gui, const Response& response, std::string_view text) {
    if (response.hovered) show_styled_tooltip(gui, text);
}

}  // namespace qm
