#include "interface/theme.h"

#include "interface/color.h"
#include "interface/window_shell.h"

namespace qm {
namespace {

struct ThemeColours {
    Rgba8 text, inactive, hovered, active, selection, selection_stroke, window_fill, panel_fill;
};

ThemeColours colours(bool dark) {
    if (dark) {
        return {Rgba8::rgb(0xE5, 0xF4, 0xF1), Rgba8::rgb(0x24, 0x35, 0x41), Rgba8::rgb(0x3F, 0x35, 0x53),
                Rgba8::rgb(0x3F, 0x35, 0x53), Rgba8::rgb(0x26, 0x4D, 0x44), Rgba8::rgb(0x87, 0xE7, 0xB7),
                Rgba8::rgb(0x1D, 0x36, 0x39), Rgba8::rgb(0x15, 0x2A, 0x2E)};
    }
    return {Rgba8::rgb(0x17, 0x2F, 0x2C), Rgba8::rgb(0xE9, 0xEF, 0xEC), Rgba8::rgb(0xEB, 0xE2, 0xF9),
            Rgba8::rgb(0xEB, 0xE2, 0xF9), Rgba8::rgb(0xDA, 0xED, 0xE0), Rgba8::rgb(0x18, 0x5B, 0x4A),
            Rgba8::rgb(0xFC, 0xFE, 0xFD), Rgba8::rgb(0xEE, 0xF3, 0xF1)};
}

}  // namespace

ImGuiStyle theme_style(bool dark) {
    ImGuiStyle style;
    if (dark) {
        ImGui::StyleColorsDark(&style);
    } else {
        ImGui::StyleColorsLight(&style);
    }
    const ThemeColours c = colours(dark);
    ImVec4* col = style.Colors;
    col[ImGuiCol_Text] = c.text.straight();
    for (int i : {ImGuiCol_FrameBg, ImGuiCol_Button, ImGuiCol_Tab, ImGuiCol_ScrollbarBg}) col[i] = c.inactive.straight();
    for (int i : {ImGuiCol_FrameBgHovered, ImGuiCol_ButtonHovered, ImGuiCol_HeaderHovered, ImGuiCol_TabHovered}) {
        col[i] = c.hovered.straight();
    }
    for (int i : {ImGuiCol_FrameBgActive, ImGuiCol_ButtonActive, ImGuiCol_HeaderActive, ImGuiCol_TabActive}) {
        col[i] = c.active.straight();
    }
    for (int i : {ImGuiCol_TextSelectedBg, ImGuiCol_Header}) col[i] = c.selection.straight();
    for (int i : {ImGuiCol_CheckMark, ImGuiCol_SliderGrab, ImGuiCol_SliderGrabActive, ImGuiCol_NavHighlight}) {
        col[i] = c.selection_stroke.straight();
    }
    col[ImGuiCol_WindowBg] = c.window_fill.straight();
    col[ImGuiCol_PopupBg] = c.window_fill.straight();
    col[ImGuiCol_MenuBarBg] = c.panel_fill.straight();
    col[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    style.FrameRounding = 8.0f;
    style.GrabRounding = 8.0f;
    style.TabRounding = 8.0f;
    style.ItemSpacing = ImVec2(9.0f, 7.0f);
    style.FrameBorderSize = 0.0f;
    return style;
}

void apply_theme(GuiContext& gui, bool dark_mode) {
    const ThemeColours c = colours(dark_mode);
    gui.install_theme(dark_mode, theme_style(dark_mode), theme_style(false), c.window_fill.straight(),
                      c.panel_fill.straight());
    ImGuiIO& io = ImGui::GetIO();
    if (gui.fonts().body != nullptr) io.FontDefault = gui.fonts().body;
}

}  // namespace qm
