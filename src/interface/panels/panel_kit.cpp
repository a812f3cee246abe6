#include "interface/panels/panel_kit.h"

#include <algorithm>
#include <string>

#include <imgui_internal.h>

#include "interface/theme.h"
#include "interface/window_shell.h"

namespace qm::panel {

void space(float height) {
    // As between any two items, the item spacing stays; the space comes on top of it.
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    ImGui::Dummy({0.0f, std::max(height - spacing, 0.0f)});
}

bool text_button(GuiContext& gui, std::string_view label, bool enabled) {
    const std::string text(label);
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    const ImGuiStyle& style = ImGui::GetStyle();
    if (!enabled) ImGui::BeginDisabled();
    const bool pressed = ImGui::Button(text.c_str(), {std::max(size.x + style.FramePadding.x * 2, kMinInteractSize.x),
                                                      std::max(size.y + style.FramePadding.y * 2, kMinInteractSize.y)});
    gui.probe().record({WidgetRole::Button, text, ui_enabled(), false, pressed, ImGui::GetItemRectMin(),
                        ImGui::GetItemRectMax()});
    if (!enabled) ImGui::EndDisabled();
    return pressed && enabled;
}

void label(std::string_view text, Rgba8 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour.straight());
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

bool hovering(PtRect rect) {
    return ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
           ImGui::IsMouseHoveringRect(rect.min, rect.max, false);
}

void vertical_separator(float height) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = window->DC.CursorPos;
    ImGui::Dummy({1.0f, height});
    window->DrawList->AddLine({pos.x, pos.y}, {pos.x, pos.y + height}, ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
}

void push_popup_style() {
    ImGui::PushStyleColor(ImGuiCol_PopupBg, kPopupFill.straight());
    ImGui::PushStyleColor(ImGuiCol_Border, kPopupStroke.straight());
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f, 12.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 14.0f);
}

void pop_popup_style() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

void probe_item(GuiContext& gui, std::string_view label, WidgetRole role) {
    gui.probe().record({role, std::string(label), ui_enabled(), false, false, ImGui::GetItemRectMin(),
                        ImGui::GetItemRectMax()});
}

}  // namespace qm::panel
