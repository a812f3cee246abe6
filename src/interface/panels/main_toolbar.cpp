// The body of the normal window: its animated background, the toolbar row in a horizontally
// scrolling strip, the status elements below it, and the connection card or the remote canvas.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "interface/about.h"
#include "interface/connection_model.h"
#include "interface/fonts.h"
#include "interface/icons.h"
#include "interface/panels/connection_panels.h"
#include "interface/panels/file_panels.h"
#include "interface/panels/panel_kit.h"
#include "interface/panels/remote_view.h"
#include "interface/theme.h"
#include "interface/widgets.h"
#include "interface/window_shell.h"
#include "main/client_app.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr float kWideToolbar = 915.0f;
constexpr double kIntroSeconds = 0.65;
constexpr const char* kUpToDateStatus = "Установлена последняя версия";
constexpr const char* kTurboHint =
    "Turbo · экспериментальное видео и дорисовка движения.\nGPU-прогноз промежуточного кадра без ожидания. При "
    "вводе используется настоящий кадр; неуверенные области не дорисовываются.\nНажмите, чтобы включить или "
    "выключить. Для нового режима кодека потребуется следующее подключение и совместимый H.264 на обоих "
    "устройствах.";

struct Rgb {
    double r, g, b;
};

// c + (target - c) × t per channel, limited to 0..255 and cut to an integer.
Rgb toward(Rgb c, Rgb target, double t) {
    const auto one = [t](double a, double b) { return std::trunc(std::clamp(a + (b - a) * t, 0.0, 255.0)); };
    return {one(c.r, target.r), one(c.g, target.g), one(c.b, target.b)};
}

// The gradient mesh: 13 × 13 vertices over the area, two triangles per cell, untextured.
void paint_background_mesh(ImDrawList* painter, PtRect area, bool dark, float h) {
    const Rgb base = dark ? Rgb{21, 42, 46} : Rgb{243, 248, 248};
    const Rgb glow = dark ? Rgb{42, 97, 85} : Rgb{187, 225, 219};
    const Rgb edge = dark ? Rgb{71, 58, 101} : Rgb{220, 207, 244};
    const double s = dark ? 0.72 : 0.9;
    constexpr int n = 13;
    painter->PrimReserve((n - 1) * (n - 1) * 6, n * n);
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    const auto first = static_cast<ImDrawIdx>(painter->_VtxCurrentIdx);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double u = j / 12.0;
            const double v = i / 12.0;
            const double g1 = std::max(0.0, 1.0 - 2.4 * ((u - h) * (u - h) + (v - 0.93) * (v - 0.93)));
            const double g2 = std::max(0.0, 1.0 - 2.4 * ((u - 0.96) * (u - 0.96) + (v - 0.92) * (v - 0.92))) * s;
            const Rgb c = toward(toward(base, glow, g1), edge, g2);
            const ImVec2 pos{area.min.x + area.width() * static_cast<float>(u),
                             area.min.y + area.height() * static_cast<float>(v)};
            painter->PrimWriteVtx(pos, uv,
                                  IM_COL32(static_cast<int>(c.r), static_cast<int>(c.g), static_cast<int>(c.b), 255));
        }
    }
    for (int i = 0; i + 1 < n; ++i) {
        for (int j = 0; j + 1 < n; ++j) {
            const auto a = static_cast<ImDrawIdx>(first + i * n + j);
            const auto b = static_cast<ImDrawIdx>(a + 1);
            const auto c = static_cast<ImDrawIdx>(a + n);
            const auto d = static_cast<ImDrawIdx>(c + 1);
            painter->PrimWriteIdx(a);
            painter->PrimWriteIdx(b);
            painter->PrimWriteIdx(d);
            painter->PrimWriteIdx(a);
            painter->PrimWriteIdx(d);
            painter->PrimWriteIdx(c);
        }
    }
}

void paint_background(GuiContext& gui, const ClientApp& app) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const PtRect area{window->Pos, {window->Pos.x + window->Size.x, window->Pos.y + window->Size.y}};
    const bool dark = gui.theme_dark();
    const double now = gui.now();
    float intro = 1.0f;
    float phase = 0.0f;
    float h = 0.1f;
    if (app.connection_page != 2 && gui.animated()) {
        const ImGuiID start_id = ImGui::GetID("window-body-start");
        const auto start = gui.memory(start_id);
        if (!start) gui.set_memory(start_id, now);
        const double p = std::clamp((now - start.value_or(now)) / kIntroSeconds, 0.0, 1.0);
        if (p < 1.0) gui.request_repaint_after(32ms);
        intro = static_cast<float>(1.0 - std::pow(1.0 - p, 3.0));
        if (dark) {
            gui.request_repaint_after(75ms);
            phase = static_cast<float>(2.0 * IM_PI * std::fmod(now, 32.0) / 32.0);
            h = 0.1f + 0.08f * std::sin(phase);
        }
    }
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->PushClipRect(area.min, area.max, false);
    paint_background_mesh(painter, area, dark, h);
    const Rgba8 from = dark ? Rgba8::rgb(135, 231, 183) : Rgba8::rgb(101, 189, 150);
    const Rgba8 to = Rgba8::rgb(146, 136, 195);
    for (int j = 0; j <= 6; ++j) {
        const auto points = toolbar_wave_points(area, 0.018f * static_cast<float>(j), intro, phase);
        const double t = j / 6.0;
        const auto mix = [t](std::uint8_t a, std::uint8_t b) {
            return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
        };
        const bool strong = j == 1 || j == 5;
        const double alpha = dark ? (strong ? 103 : 62) : (strong ? 150 : 100);
        const Rgba8 colour = Rgba8::rgb(mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b)).times(alpha / 255.0);
        painter->AddPolyline(points.data(), static_cast<int>(points.size()), colour.packed(), 0, strong ? 1.6f : 1.0f);
    }
    painter->PopClipRect();
}

// The newest received entry of the history, while files are unread.
const HistoryEntry* newest_received(const ClientApp& app) {
    if (app.unread_received == 0) return nullptr;
    for (const HistoryEntry& e : app.transfer_history) {
        if (e.received) return &e;
    }
    return nullptr;
}

void draw_incoming_notice(GuiContext& gui, ClientApp& app) {
    const HistoryEntry* entry = newest_received(app);
    if (entry == nullptr) return;
    const bool dark = gui.theme_dark();
    begin_frame(FrameStyle{dark ? Rgba8::rgb(38, 77, 68) : Rgba8::rgb(218, 237, 224), Rgba8::transparent(), 0.0f,
                           {10.0f, 10.0f}, 10.0f, 0.0f});
    const bool show = draw_incoming_files(gui, app, *entry);
    end_frame();
    if (show) {
        app.file_dock_open = true;
        app.unread_received = 0;
    }
    panel::space(8.0f);
}

// The card frame around the connection view.
void draw_connection_card(GuiContext& gui, ClientApp& app) {
    const bool dark = gui.theme_dark();
    const float width = ImGui::GetContentRegionAvail().x;
    const FrameStyle style{dark ? Rgba8::rgb(29, 54, 57) : Rgba8::rgb(252, 254, 253),
                           dark ? Rgba8::rgb(108, 92, 139) : Rgba8::rgb(202, 185, 225), 1.0f, {18.0f, 18.0f}, 14.0f,
                           width};
    begin_frame(style);
    draw_connection_view(gui, app, std::max(width - 36.0f, 0.0f));
    end_frame();
}

// The k of the view: viewers connected to this PC.
std::size_t connected_viewers(const ClientApp& app) {
    std::size_t k = app.host_connection && app.host_session_active ? 1 : 0;
    for (const ExtraHostConnection& e : app.extra_host_connections) k += e.active ? 1 : 0;
    return k;
}

}  // namespace

void draw_main_toolbar(GuiContext& gui, ClientApp& app) {
    paint_background(gui, app);

    const float avail = ImGui::GetContentRegionAvail().x;
    const bool wide = avail >= kWideToolbar;
    // The strip grows by a scroll bar only while its row is wider than the window.
    // The strip is as high as its row, and grows by a scroll bar only while the row (measured
    // on the previous frame) is wider than the window.
    const ImGuiID width_id = ImGui::GetID("main-toolbar-width");
    const float row_width = static_cast<float>(gui.memory(width_id).value_or(0.0));
    constexpr float row_height = 38.0f;
    const float height = row_height + (row_width > avail + 0.5f ? ImGui::GetStyle().ScrollbarSize : 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowContentSize({0.0f, row_height});
    ImGui::BeginChild("main-toolbar", {avail, height}, false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground |
                          ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    draw_toolbar_row(gui, app, wide);
    gui.set_memory(width_id, ImGui::GetCurrentWindow()->ContentSize.x);
    ImGui::EndChild();
    panel::space(10.0f);

    if (app.connection_page != 0 && connected_viewers(app) > 0) draw_connected_count(gui, app);

    if (!app.file_dock_open) {
        // With the dock closed the running transfers still show, above the page and under the
        // embedded remote picture's toolbar alike.
        draw_transfer_progress(gui, app);
        draw_incoming_notice(gui, app);
    }

    if (app.connection_page == 2) {
        app.draw_remote_canvas(gui);
        return;
    }
    const ImVec2 rest = ImGui::GetContentRegionAvail();
    ImGui::BeginChild("connection-content", {rest.x, std::max(rest.y, 0.0f)}, false, ImGuiWindowFlags_NoBackground);
    draw_connection_card(gui, app);
    ImGui::EndChild();
}

namespace {

// Puts the next item of `height` at the vertical middle of the toolbar row.
void row_item(float row_top, float height) {
    ImGui::SetCursorPosY(row_top + std::max((38.0f - height) * 0.5f, 0.0f));
}

Response turbo_button(GuiContext& gui, bool enabled, std::string_view text, bool selected) {
    if (!enabled) ImGui::BeginDisabled();
    const Response r = small_icon_button(gui, Icon::turbo, text, selected);
    if (!enabled) ImGui::EndDisabled();
    return r;
}

}  // namespace

bool update_panel(GuiContext& gui, std::optional<UpdateEventReceiver>& receiver, std::string& status,
                  const Release& offered, const std::function<UpdateEventReceiver(const Release&)>& start_install) {
    // Only one update job at a time: the button waits for a running check or install.
    if (!panel::text_button(gui, "Обновить и перезапустить", !receiver.has_value())) return false;
    status = "Загрузка и проверка обновления…";
    receiver.reset();
    receiver = start_install(offered);
    return true;
}

namespace {

Response update_check_button(GuiContext& gui, bool enabled) {
    if (!enabled) ImGui::BeginDisabled();
    const Response r = regular_icon_button(gui, Icon::update, "Проверить обновления", false);
    if (!enabled) ImGui::EndDisabled();
    return r;
}

}  // namespace

void draw_toolbar_row(GuiContext& gui, ClientApp& app, bool wide) {
    const bool dark = gui.theme_dark();
    const Rgba8 mark = dark ? Rgba8::rgb(135, 231, 183) : Rgba8::rgb(24, 91, 74);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(5.0f, ImGui::GetStyle().ItemSpacing.y));
    const float top = ImGui::GetCursorPosY();
    const auto next = [] { ImGui::SameLine(); };

    // Logo and version.
    ImGui::BeginGroup();
    draw_logo_header(gui, display_version(kProgramVersion), wide);
    ImGui::EndGroup();
    if (app.update_status == kUpToDateStatus) {
        next();
        row_item(top, 18.0f);
        const Response cell = interact_area("version-mark", {18.0f, 18.0f});
        icon_shape(ImGui::GetWindowDrawList(), Icon::check, cell.rect.center(), 18.0f, IconPaint::both(mark));
        hint_text_styled(gui, cell, "Версия актуальна");
        gui.probe().record({WidgetRole::Other, "Версия актуальна", true, false, false, cell.rect.min, cell.rect.max});
    }
    next();
    row_item(top, 30.0f);
    panel::vertical_separator(30.0f);

    // Page buttons.
    next();
    row_item(top, 32.0f);
    if (icon_button(gui, Icon::bridge, "Подключение", app.connection_page == 0, ButtonRole::Tab, 34, 32).clicked()) {
        app.connection_page = 0;
    }
    next();
    row_item(top, 32.0f);
    const Response files =
        icon_button(gui, Icon::folder, "Передача файлов", app.file_dock_open, ButtonRole::Tab, 34, 32);
    if (app.unread_received != 0) {
        ImGui::GetWindowDrawList()->AddCircleFilled({files.rect.max.x - 7.0f, files.rect.min.y + 7.0f}, 4.0f,
                                                    mark.packed());
    }
    if (files.clicked()) {
        app.file_dock_open = !app.file_dock_open;
        app.unread_received = 0;
    }
    next();
    row_item(top, 32.0f);
    if (icon_button(gui, Icon::monitor, "Экран", app.connection_page == 2, ButtonRole::Tab, 34, 32).clicked()) {
        app.connection_page = 2;
    }
    next();
    row_item(top, 30.0f);
    panel::vertical_separator(30.0f);

    next();
    row_item(top, 38.0f);
    ImGui::BeginGroup();
    draw_viewer_toolbar(gui, app, false);
    ImGui::EndGroup();

    next();
    row_item(top, 32.0f);
    const bool turbo = app.turbo;
    if (turbo_button(gui, true, kTurboHint, turbo).clicked()) {
        const bool on = !turbo;
        app.turbo = on;
        app.settings.turbo_requested = on;
        app.save_settings_and_report();
    }
    next();
    row_item(top, 32.0f);
    ImGui::BeginGroup();
    app.draw_control_status(gui, true);
    ImGui::EndGroup();
    next();
    row_item(top, 30.0f);
    panel::vertical_separator(30.0f);

    next();
    row_item(top, 38.0f);
    if (regular_icon_button(gui, Icon::info, "О программе, лицензии и безопасность", app.about_tab != kAboutClosed)
            .clicked()) {
        app.about_tab = app.about_tab != kAboutClosed ? kAboutClosed : kAboutTabAbout;
    }

    next();
    row_item(top, 38.0f);
    if (app.offered_release) {
        const std::string label = "Доступно обновление " + display_version(app.offered_release->version);
        const Response offer = regular_icon_button(gui, Icon::update, label, true);
        if (offer.clicked()) ImGui::OpenPopup("update-offer");
        ImGui::SetNextWindowPos({offer.rect.min.x, offer.rect.max.y + 4.0f});
        panel::push_popup_style();
        if (ImGui::BeginPopup("update-offer")) {
            gui.push_light_look();
            const Release offered = *app.offered_release;
            const auto start_install = [&app](const Release& release) {
                return app.frame_ports.start_update_install ? app.frame_ports.start_update_install(release)
                                                            : start_update_install(release);
            };
            if (update_panel(gui, app.update_receiver, app.update_status, offered, start_install))
                ImGui::CloseCurrentPopup();
            gui.pop_light_look();
            ImGui::EndPopup();
        }
        panel::pop_popup_style();
    } else {
        const Response check = update_check_button(gui, !app.update_receiver.has_value());
        if (!app.update_status.empty()) hint_text_styled(gui, check, app.update_status);
        if (check.clicked()) {
            app.update_receiver =
                app.frame_ports.start_update_check ? app.frame_ports.start_update_check() : start_update_check();
            app.last_update_check =
                app.frame_ports.clock ? app.frame_ports.clock() : std::chrono::steady_clock::now();
            app.update_status = "Проверяем обновления…";
        }
    }

    next();
    row_item(top, 32.0f);
    const bool dark_mode = app.settings.dark_mode;
    if (small_icon_button(gui, Icon::theme, dark_mode ? "Включить светлую тему" : "Включить тёмную тему", dark_mode)
            .clicked()) {
        app.settings.dark_mode = !dark_mode;
        apply_theme(gui, app.settings.dark_mode);
        app.save_settings_and_report();
    }
    if (app.connection_page == 2) draw_link_stats(gui, app);
    ImGui::PopStyleVar();
}

void draw_connected_count(GuiContext& gui, ClientApp& app) {
    ConnectionFacts facts;
    facts.seats.push_back({app.host_connection && app.host_session_active, app.host_viewer_number});
    for (const ExtraHostConnection& e : app.extra_host_connections) facts.seats.push_back({e.active, e.label});
    const ConnectionSummary summary = summarize_connection(facts);
    const bool open = panel::text_button(gui, summary.list_text);
    const ImVec2 below{ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 4.0f};
    if (open) ImGui::OpenPopup("connected-count");
    ImGui::SetNextWindowPos(below);
    ImGui::SetNextWindowSizeConstraints({256.0f, 0.0f}, {340.0f, 10000.0f});
    panel::push_popup_style();
    if (ImGui::BeginPopup("connected-count")) {
        if (connected_viewers_panel(gui, app)) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    panel::pop_popup_style();
}

}  // namespace qm
