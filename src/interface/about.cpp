#include "interface/about.h"

#include <array>
#include <string>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "interface/color.h"
#include "interface/fonts.h"
#include "interface/icons.h"
#include "interface/layout.h"
#include "interface/notices.h"
#include "interface/theme.h"
#include "interface/widgets.h"
#include "interface/window_shell.h"
#include "platform/opener.h"

#ifndef QM_PRODUCT_SITE
#define QM_PRODUCT_SITE "https://quillmarch.example/"
#endif

namespace qm {
namespace {

struct AboutTabInfo {
    std::uint8_t value;
    Icon icon;
    std::string_view title;
};

constexpr std::array<AboutTabInfo, 2> kTabs{{
    {kAboutTabLegal, Icon::eye, "Права и безопасность"},
    {kAboutTabAbout, Icon::info, "О программе"},
}};

constexpr std::string_view kNoticesButton = "Открыть лицензии сторонних компонентов";
constexpr std::string_view kLinkLegal = "Условия и права на сайте";
constexpr std::string_view kLinkSeller = "Реквизиты продавца";
constexpr std::string_view kHeadingEncryption = "Сквозное шифрование";
constexpr std::string_view kTextEncryption =
    "Экран, звук, файлы и буфер обмена защищены XChaCha20‑Poly1305. Ключи согласуются между ПК по Noise с "
    "X25519. Релей пересылает зашифрованное содержимое и не сохраняет его как файлы.";
constexpr std::string_view kHeadingLaw = "Законодательство Российской Федерации";
constexpr std::string_view kTextLaw =
    "Авторские права охраняются частью IV ГК РФ. При обработке персональных данных применимы требования "
    "152‑ФЗ, включая локализацию и правила трансграничной передачи.";

Rgba8 by_theme(bool dark, Rgba8 light, Rgba8 dark_value) { return dark ? dark_value : light; }

void add_space(float points) {
    ImGui::Dummy({0.0f, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)});
}

void record_item(GuiContext& gui, WidgetRole role, std::string_view label) {
    gui.probe().record({role, std::string(label), ui_enabled(), false, false, ImGui::GetItemRectMin(),
                        ImGui::GetItemRectMax()});
}

void wrapped_label(GuiContext& gui, std::string_view text) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    record_item(gui, WidgetRole::Label, text);
}

void heading(GuiContext& gui, std::string_view text) {
    ImGui::PushFont(gui.fonts().heading);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopFont();
    record_item(gui, WidgetRole::Heading, text);
}

void hyperlink(GuiContext& gui, std::string_view text, const std::string& url, Opener& opener) {
    ImFont* font = ImGui::GetFont();
    const std::string id(text);
    const Response r = interact_area(id.c_str(), text_size(font, text));
    if (r.id == 0) return;
    const Rgba8 colour = gui.dark() ? Rgba8::rgb(90, 170, 255) : Rgba8::rgb(0, 155, 255);
    paint_text(font, r.rect.min, colour, text);
    if (r.hovered) {
        ImGui::GetWindowDrawList()->AddLine({r.rect.min.x, r.rect.max.y - 1}, {r.rect.max.x, r.rect.max.y - 1},
                                            colour.packed(), 1.0f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    gui.probe().record({WidgetRole::Link, id, r.enabled, false, r.clicked(), r.rect.min, r.rect.max});
    hint_text_plain(r, url);
    // A link that cannot be opened is the desktop's concern; nothing is shown for it.
    if (r.clicked()) (void)opener.open_url(url);
}

bool text_button(GuiContext& gui, std::string_view label) {
    const std::string text(label);
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    const ImGuiStyle& style = ImGui::GetStyle();
    const bool pressed = ImGui::Button(text.c_str(), {std::max(size.x + style.FramePadding.x * 2, kMinInteractSize.x),
                                                      std::max(size.y + style.FramePadding.y * 2, kMinInteractSize.y)});
    gui.probe().record({WidgetRole::Button, text, ui_enabled(), false, pressed, ImGui::GetItemRectMin(),
                        ImGui::GetItemRectMax()});
    return pressed;
}

}  // namespace

std::string product_site_link(std::string_view page) { return fmt::format("{}{}", QM_PRODUCT_SITE, page); }

void run_notices_action(const std::filesystem::path& settings_path, Opener& opener, std::string& about_notice) {
    const std::filesystem::path target = notices_path(settings_path);
    if (auto written = write_notices_file(target); !written) {
        about_notice = written.error().text;
        return;
    }
    if (auto opened = opener.open_file(target); !opened) {
        about_notice = opened.error().text;
        return;
    }
    about_notice.clear();
}

void draw_about_tabs(GuiContext& gui, std::uint8_t& about_tab) {
    const bool dark = gui.dark();
    ImFont* font = gui.fonts().sans(15.0f);
    bool first = true;
    for (const AboutTabInfo& tab : kTabs) {
        if (!first) ImGui::SameLine();
        first = false;
        const bool selected = tab.value == about_tab;
        const Rgba8 text_colour = selected ? by_theme(dark, Rgba8::rgb(24, 91, 74), Rgba8::rgb(135, 231, 183))
                                           : by_theme(dark, Rgba8::rgb(23, 47, 44), Rgba8::rgb(229, 244, 241));
        const ImVec2 title = text_size(font, tab.title);
        const std::string id(tab.title);
        const Response r = interact_area(id.c_str(), {title.x + 54.0f, 44.0f});
        if (r.id == 0) continue;
        const Rgba8 fill = selected ? by_theme(dark, Rgba8::rgb(218, 237, 224), Rgba8::rgb(38, 77, 68))
                                    : by_theme(dark, Rgba8::rgb(252, 254, 253), Rgba8::rgb(29, 54, 57));
        ImDrawList* painter = ImGui::GetWindowDrawList();
        painter->AddRectFilled(r.rect.min, r.rect.max, fill.packed(), 12.0f);
        const float middle = r.rect.center().y;
        icon_shape(painter, tab.icon, {r.rect.min.x + 20.0f, middle}, 18.0f, IconPaint::both(text_colour));
        paint_text(font, {r.rect.min.x + 38.0f, middle - title.y * 0.5f}, text_colour, tab.title);
        gui.probe().record({WidgetRole::Tab, id, r.enabled, selected, r.clicked(), r.rect.min, r.rect.max});
        if (r.clicked()) about_tab = tab.value;
    }
}

void draw_logo_header(GuiContext& gui, std::string_view version_text, bool show_name) {
    const bool dark = gui.dark();
    const Response box = interact_area("logo", {38.0f, 38.0f});
    if (box.id == 0) return;
    gui.probe().record({WidgetRole::Other, "logo", box.enabled, false, false, box.rect.min, box.rect.max});
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 o = box.rect.min;
    constexpr float u = 38.0f / 48.0f;
    const std::array<ImVec2, 8> corners{{{8, 1}, {37, 1}, {47, 11}, {47, 40}, {40, 47}, {11, 47}, {1, 37}, {1, 8}}};
    std::array<ImVec2, 8> polygon{};
    for (std::size_t i = 0; i < corners.size(); ++i) polygon[i] = {o.x + corners[i].x * u, o.y + corners[i].y * u};
    painter->AddConvexPolyFilled(polygon.data(), static_cast<int>(polygon.size()), Rgba8::rgb(16, 35, 46).packed());

    const ImVec2 c = box.rect.center();
    constexpr float s = 37.0f / 48.0f;
    const std::array<std::pair<Rgba8, std::array<ImVec2, 6>>, 2> strokes{{
        {Rgba8::rgb(158, 239, 208), {{{-15, 5}, {-7, 5}, {-2, 2}, {4, -6}, {8, -8}, {15, -8}}}},
        {Rgba8::rgb(190, 170, 245), {{{-15, 13}, {-7, 13}, {-2, 10}, {4, 2}, {8, 0}, {15, 0}}}},
    }};
    for (const auto& [colour, points] : strokes) {
        std::array<ImVec2, 6> line{};
        for (std::size_t i = 0; i < points.size(); ++i) line[i] = {c.x + points[i].x * s, c.y + points[i].y * s};
        painter->AddPolyline(line.data(), static_cast<int>(line.size()), colour.packed(), ImDrawFlags_None, 3.7f);
        painter->AddCircleFilled(line.front(), 1.85f, colour.packed(), 12);
        painter->AddCircleFilled(line.back(), 1.85f, colour.packed(), 12);
    }
    if (box.hovered) show_styled_tooltip(gui, fmt::format("Quillmarch {}", version_text));

    // The texts sit on the box's vertical middle, as in a centred row.
    auto centred_text = [&](ImFont* font, Rgba8 colour, std::string_view text) {
        ImGui::SameLine();
        const ImVec2 size = text_size(font, text);
        const ImVec2 cursor = ImGui::GetCursorScreenPos();
        const ImVec2 pos{cursor.x, c.y - size.y * 0.5f};
        ImGui::SetCursorScreenPos(pos);
        ImGui::PushFont(font);
        ImGui::PushStyleColor(ImGuiCol_Text, colour.straight());
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        record_item(gui, WidgetRole::Label, text);
    };
    if (show_name) {
        centred_text(gui.fonts().bold(26.0f), by_theme(dark, Rgba8::rgb(23, 47, 44), Rgba8::rgb(229, 244, 241)),
                     "Quillmarch");
    }
    centred_text(gui.fonts().body, by_theme(dark, Rgba8::rgb(73, 95, 88), Rgba8::rgb(179, 210, 203)), version_text);
}

void draw_about_page(GuiContext& gui, AboutState state, Opener& opener) {
    const bool dark = gui.dark();
    FrameStyle tab_frame;
    tab_frame.fill = by_theme(dark, Rgba8::rgb(218, 237, 224), Rgba8::rgb(38, 77, 68));
    tab_frame.stroke = by_theme(dark, Rgba8::rgb(235, 226, 249), Rgba8::rgb(63, 53, 83));
    tab_frame.stroke_width = 1.0f;
    tab_frame.margin = {10.0f, 10.0f};
    tab_frame.radius = 16.0f;
    begin_frame(tab_frame);
    draw_about_tabs(gui, state.about_tab);
    const PtRect frame = end_frame();
    gui.probe().record({WidgetRole::Frame, "about-tabs", true, false, false, frame.min, frame.max});
    add_space(12.0f);

    if (state.about_tab == kAboutTabAbout) {
        draw_logo_header(gui, state.version_text, true);
        return;
    }
    if (state.about_tab != kAboutTabLegal) return;
    hyperlink(gui, kLinkLegal, product_site_link("#legal"), opener);
    hyperlink(gui, kLinkSeller, product_site_link("requisites.html#seller"), opener);
    add_space(8.0f);
    heading(gui, kHeadingEncryption);
    wrapped_label(gui, kTextEncryption);
    add_space(8.0f);
    heading(gui, kHeadingLaw);
    wrapped_label(gui, kTextLaw);
    add_space(8.0f);
    if (text_button(gui, kNoticesButton)) run_notices_action(state.settings_path, opener, state.about_notice);
    if (!state.about_notice.empty()) wrapped_label(gui, state.about_notice);
}

void draw_about_window(GuiContext& gui, AboutState state, Opener& opener, std::optional<ImVec2> position) {
    if (state.about_tab == kAboutClosed) return;
    if (position) {
        ImGui::SetNextWindowPos(*position, ImGuiCond_Appearing);
    } else {
        ImGui::SetNextWindowPos(anchor_point(Anchor::Center, {0, 0}), ImGuiCond_Appearing, {0.5f, 0.5f});
    }
    ImGui::SetNextWindowSizeConstraints({600.0f, 0.0f}, {600.0f, FLT_MAX});
    bool open = true;
    constexpr ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("Quillmarch###about-window", &open, flags)) {
        gui.probe().record({WidgetRole::Area, "about-window", true, false, false, ImGui::GetWindowPos(),
                            {ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                             ImGui::GetWindowPos().y + ImGui::GetWindowSize().y}});
        draw_about_page(gui, state, opener);
    }
    ImGui::End();
    if (!open) state.about_tab = kAboutClosed;
}

void add_about_texts(GlyphRanges& ranges) {
    for (const AboutTabInfo& tab : kTabs) ranges.add_text(tab.title);
    for (std::string_view text : {kNoticesButton, kLinkLegal, kLinkSeller, kHeadingEncryption, kTextEncryption,
                                  kHeadingLaw, kTextLaw}) {
        ranges.add_text(text);
    }
}

}  // namespace qm
