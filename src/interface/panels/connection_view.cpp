// The connection view: the saved PCs, the painted topology card (this PC, the other PC or the
// viewers of this one, the live link, the session's state and its statistics), the access row
// and the connect panel's two columns.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "interface/connection_model.h"
#include "interface/fonts.h"
#include "interface/icons.h"
#include "interface/panels/connection_panels.h"
#include "interface/panels/panel_kit.h"
#include "interface/panels/remote_view.h"
#include "interface/widgets.h"
#include "interface/window_shell.h"
#include "main/client_app.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

struct CardColours {
    Rgba8 fill, text, node_fill, this_pc, remote, this_pill, remote_pill, accent, link, remote_node_fill;
};

Rgba8 mix(Rgba8 a, Rgba8 b, double t) {
    const auto one = [t](std::uint8_t x, std::uint8_t y) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(x + (y - x) * t), 0L, 255L));
    };
    return Rgba8::rgb(one(a.r, b.r), one(a.g, b.g), one(a.b, b.b));
}

// The card is the reverse of the window's theme: dark in the light theme, light in the dark one.
CardColours card_colours(bool dark, bool active) {
    CardColours c;
    if (!dark) {
        c = {Rgba8::rgb(12, 34, 40),   Rgba8::rgb(215, 238, 230), Rgba8::rgb(28, 59, 58), Rgba8::rgb(135, 231, 183),
             Rgba8::rgb(190, 170, 245), Rgba8::rgb(31, 74, 59),   Rgba8::rgb(60, 48, 80), {}, {}, {}};
    } else {
        c = {Rgba8::rgb(237, 249, 239), Rgba8::rgb(31, 61, 53),   Rgba8::rgb(221, 241, 226), Rgba8::rgb(30, 119, 88),
             Rgba8::rgb(111, 77, 165),  Rgba8::rgb(211, 236, 219), Rgba8::rgb(235, 226, 249), {}, {}, {}};
    }
    c.accent = active ? Rgba8::rgb(148, 216, 197) : Rgba8::rgb(168, 194, 220);
    c.link = active ? c.this_pc : Rgba8::rgb(102, 153, 141);
    c.remote_node_fill = mix(c.node_fill, Rgba8::rgb(190, 170, 245), 0.15);
    return c;
}

// The three wave colours, before the state's scaling.
std::array<Rgba8, 3> wave_colours(const CardColours& c) { return {c.remote, mix(c.this_pc, c.remote, 0.45), c.this_pc}; }
constexpr std::array<float, 3> kWaveOffsets{-10.0f, 4.0f, 17.0f};

struct Node {
    ImVec2 centre;
    std::string text;
    Icon icon = Icon::monitor;
    bool this_pc = false;
    bool highlighted = false;
};

void paint_text_centred(ImFont* font, ImVec2 centre, Rgba8 colour, std::string_view text) {
    const ImVec2 size = text_size(font, text);
    paint_text(font, {centre.x - size.x * 0.5f, centre.y - size.y * 0.5f}, colour, text);
}

void stroke(ImDrawList* painter, std::span<const ImVec2> points, Rgba8 colour, float width) {
    if (colour.a == 0 || points.empty()) return;
    painter->AddPolyline(points.data(), static_cast<int>(points.size()), colour.packed(), 0, width);
}

void paint_node(GuiContext& gui, ImDrawList* painter, const Node& node, const CardColours& c, bool access_closed,
                int index, std::string_view access_text) {
    const Rgba8 colour = node.this_pc ? c.this_pc : c.remote;
    const Rgba8 fill = node.this_pc ? c.node_fill : c.remote_node_fill;
    const Rgba8 pill = node.this_pc ? c.this_pill : c.remote_pill;
    const float x = node.centre.x;
    const float y = node.centre.y;
    painter->AddRectFilled({x - 36.5f, y - 35.0f}, {x + 36.5f, y + 35.0f},
                           colour.times(node.highlighted ? 0.15 : 0.06).packed(), 18.0f);
    const PtRect body{{x - 32.5f, y - 31.0f}, {x + 32.5f, y + 31.0f}};
    painter->AddRectFilled(body.min, body.max, fill.packed(), 14.0f);
    painter->AddRect(body.min, body.max, colour.times(0.65).packed(), 14.0f, 0, 1.1f);
    icon_shape(painter, node.icon, {x, y - 2.0f}, 37.0f, IconPaint::both(colour));
    if (node.this_pc && access_closed) {
        painter->AddLine({x - 16.0f, y + 14.0f}, {x + 16.0f, y - 18.0f}, c.node_fill.packed(), 6.0f);
        painter->AddLine({x - 16.0f, y + 14.0f}, {x + 16.0f, y - 18.0f}, c.remote.packed(), 2.5f);
    }
    painter->AddCircleFilled({x + 22.0f, y - 20.0f}, 3.3f, (node.highlighted ? colour : colour.times(0.3)).packed());
    const PtRect pill_rect{{x - 36.0f, y - 48.0f - 13.5f}, {x + 36.0f, y - 48.0f + 13.5f}};
    painter->AddRectFilled(pill_rect.min, pill_rect.max, pill.packed(), 9.0f);
    painter->AddRect(pill_rect.min, pill_rect.max, colour.times(0.35).packed(), 9.0f, 0, 1.0f);
    paint_text_centred(gui.fonts().sans(18), {x, y - 48.0f}, colour, node_number_text(node.text));

    const PtRect hover{{pill_rect.min.x, pill_rect.min.y}, {body.max.x + 3.5f, body.max.y}};
    const std::string tip = node.this_pc ? fmt::format("{} · {}", node.text, access_text) : node.text;
    gui.probe().record({WidgetRole::Other, fmt::format("device-kind{}", index), true, node.highlighted, false,
                        hover.min, hover.max});
    gui.probe().record({WidgetRole::Label, tip, true, false, false, hover.min, hover.max});
    if (panel::hovering(hover)) show_styled_tooltip(gui, tip);
}

// The view's last state and when it was entered, in the toolkit's memory.
double seconds_in_state(GuiContext& gui, ConnectionViewState state) {
    const ImGuiID state_id = ImGui::GetID("view-state");
    const ImGuiID since_id = ImGui::GetID("view-state-since");
    const double now = gui.now();
    const auto last = gui.memory(state_id);
    if (!last || *last != static_cast<double>(state)) {
        gui.set_memory(state_id, static_cast<double>(state));
        gui.set_memory(since_id, now);
    }
    return std::max(now - gui.memory(since_id).value_or(now), 0.0);
}

void paint_pulse(GuiContext& gui, ImDrawList* painter, PtRect card, float cy, ImVec2 from, ImVec2 to, double t,
                 const CardColours& c) {
    double e = 0;
    double f = 0;
    if (t < 1.5) {
        e = t / 1.5;
        f = 1.0 - e;
    } else {
        const double cycle = (t - 1.5) / 5.6;
        e = cycle - std::floor(cycle);
        f = 0.95 * std::sin(IM_PI * e);
    }
    const ImVec2 point{from.x + (to.x - from.x) * static_cast<float>(e), from.y + (to.y - from.y) * static_cast<float>(e)};
    painter->AddCircleFilled(point, 9.0f, Rgba8::rgb(135, 231, 183).times(0.24 * f).packed());
    const auto channel = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    const Rgba8 dot = Rgba8::rgb(channel(135 + 55 * e), channel(231 - 61 * e), channel(183 + 62 * e)).times(f);
    painter->AddCircleFilled(point, 3.6f, dot.packed());
    const auto colours = wave_colours(c);
    for (int w = 0; w < 3; ++w) {
        const double phase = w * 0.16 + e;
        const double u = phase - std::floor(phase);
        const auto points = pulse_wave_points(card, cy, kWaveOffsets[static_cast<std::size_t>(w)],
                                              static_cast<float>(std::max(u - 0.085, 0.0)), static_cast<float>(u), 0, 5);
        stroke(painter, points, colours[static_cast<std::size_t>(w)].times(0.17 * f), 7.0f);
        stroke(painter, points, colours[static_cast<std::size_t>(w)].times(0.82 * f), 1.5f);
    }
    gui.request_repaint_after(45ms);
}

void paint_statistics(GuiContext& gui, ImDrawList* painter, PtRect card, const CardColours& c,
                      const std::optional<StatsSnapshot>& stats) {
    const float cx = card.center().x;
    if (!stats) {
        paint_text_centred(gui.fonts().sans(13), {cx, card.max.y - 17.0f}, c.text, "Измеряем отклик и поток…");
        return;
    }
    const auto items = link_stat_items(stats->rtt_ms, stats->rx_mbps, stats->tx_mbps, stats->fps);
    const auto laid = lay_out_stat_items(items, gui.fonts(), c.text);
    float total = 0;
    for (const LaidOutStat& s : laid) total += s.size.x + 27.0f;
    total += 16.0f * static_cast<float>(laid.size() - 1);
    float x = cx - total * 0.5f;
    const float top = card.max.y - 29.0f;
    const float bottom = card.max.y - 7.0f;
    const float middle = (top + bottom) * 0.5f;
    for (std::size_t i = 0; i < laid.size(); ++i) {
        const LaidOutStat& s = laid[i];
        const float width = s.size.x + 27.0f;
        icon_shape(painter, s.icon, {x + 10.0f, middle}, 19.0f, IconPaint::both(i % 2 == 0 ? c.this_pc : c.remote));
        paint_text(s.font, {x + 22.0f, middle - s.size.y * 0.5f}, s.colour, s.text);
        const PtRect rect{{x, top}, {x + width, bottom}};
        gui.probe().record({WidgetRole::Label, s.text, true, false, false, rect.min, rect.max});
        if (panel::hovering(rect)) show_styled_tooltip(gui, s.tooltip);
        x += width + 16.0f;
    }
}

}  // namespace

void forget_saved_peer(ClientApp& app, const std::string& id) {
    // A status job still asking about the PC is dropped, so a new one may start at once.
    app.presence_receiver.reset();
    app.last_presence_job.reset();
    app.peer_status_cache.erase(id);
    remove_saved_peer(app.peer_book, id);
    app.save_peer_list();
}

void draw_connection_view(GuiContext& gui, ClientApp& app, float width) {
    const bool dark = gui.theme_dark();

    if (!app.peer_book.entries.empty()) {
        SavedPeerActions actions;
        draw_saved_peers_grid(gui, app, saved_peer_columns(width), actions);
        if (actions.chosen) app.connect_to_peer(*actions.chosen);
        if (actions.removed) forget_saved_peer(app, *actions.removed);
        panel::space(12.0f);
    }

    ConnectionFacts facts;
    facts.viewer_connected = app.viewer_session_active;
    facts.viewer_connection = app.viewer_connection.has_value();
    facts.host_connection = app.host_connection.has_value();
    facts.host_registered = app.host_registered;
    facts.remote_picture = app.remote_picture.has_value();
    facts.viewing_id = app.remote_peer_id;
    facts.peer_is_phone = app.remote_is_phone;
    facts.access_id = app.settings.access_id;
    facts.seats.push_back({app.host_connection && app.host_session_active, app.host_viewer_number});
    for (const ExtraHostConnection& e : app.extra_host_connections) facts.seats.push_back({e.active, e.label});
    const ConnectionSummary s = summarize_connection(facts);
    const bool active = s.state == ConnectionViewState::Active;

    // The card.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const PtRect card{origin, {origin.x + width, origin.y + (active ? 170.0f : 136.0f)}};
    ImGui::Dummy({card.width(), card.height()});
    const ImVec2 after_card = ImGui::GetCursorScreenPos();
    gui.probe().record({WidgetRole::Frame, "topology-card", true, active, false, card.min, card.max});
    const CardColours c = card_colours(dark, active);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->AddRectFilled(card.min, card.max, c.fill.packed(), 18.0f);
    painter->AddRect(card.expanded(-0.5f).min, card.expanded(-0.5f).max, c.accent.times(0.3).packed(), 18.0f, 0, 1.0f);
    painter->AddRect(card.expanded(-2.0f).min, card.expanded(-2.0f).max, c.accent.times(0.11).packed(), 18.0f, 0, 1.0f);
    painter->AddRect(card.expanded(-4.0f).min, card.expanded(-4.0f).max, c.accent.times(0.06).packed(), 18.0f, 0, 1.0f);

    const float cx = card.center().x;
    const float cy = card.center().y;
    std::vector<LabelledDevice> devices;
    if (s.host_mode) devices = connected_device_labels(facts.seats, app.peer_book);
    const std::size_t count = s.host_mode ? devices.size() : 0;
    const float cluster_x =
        card.max.x - 72.0f - 38.0f * static_cast<float>(std::min<std::size_t>(count > 0 ? count - 1 : 0, 2));

    std::vector<Node> nodes;
    nodes.push_back({{card.min.x + 72.0f, cy}, s.this_pc_text, Icon::monitor, true, s.this_pc_highlighted});
    if (s.host_mode && count > 0) {
        for (const LabelledDeviceRef& d : first_device_labels(devices, 3)) {
            nodes.push_back({{}, std::string(d.text), d.icon, false, active});
        }
    } else {
        nodes.push_back({{}, s.remote_title, s.remote_icon, false, active});
    }
    const std::size_t remote_count = nodes.size() - 1;
    for (std::size_t m = 0; m < remote_count; ++m) {
        const float offset = (static_cast<float>(m) - static_cast<float>(remote_count - 1) * 0.5f) * 76.0f;
        nodes[m + 1].centre = {cluster_x + offset, cy};
    }

    // Dot grid.
    const Rgba8 dot = c.this_pc.times(0.18);
    for (float x = card.min.x + 21.0f; x < card.max.x - 15.0f; x += 16.0f) {
        for (float dy : {-32.0f, -16.0f, 16.0f, 32.0f}) painter->AddCircleFilled({x, cy + dy}, 0.9f, dot.packed(), 8);
    }

    // Card waves.
    const auto colours = wave_colours(c);
    for (std::size_t w = 0; w < 3; ++w) {
        const auto points = card_wave_points(card, cy, kWaveOffsets[w]);
        const Rgba8 colour = colours[w].times(active ? 0.78 : 0.42);
        stroke(painter, points, colour.times(0.28), 8.0f);
        stroke(painter, points, colour, 1.5f);
    }

    // Link.
    const ImVec2 link_from{card.min.x + 111.0f, cy};
    const ImVec2 link_to{cluster_x - 39.0f, cy};
    painter->AddLine(link_from, link_to, c.link.packed(), 1.25f);
    painter->AddCircleFilled(link_from, 3.3f, c.link.packed());
    painter->AddCircleFilled(link_to, 3.3f, c.link.packed());

    const double in_state = seconds_in_state(gui, s.state);
    if (active && gui.animated()) paint_pulse(gui, painter, card, cy, link_from, link_to, in_state, c);

    // Status pill.
    ImFont* pill_font = gui.fonts().sans(14);
    const ImVec2 text = text_size(pill_font, s.status_text);
    const ImVec2 half{(text.x + 25.0f) * 0.5f, (text.y + 13.0f) * 0.5f};
    painter->AddRectFilled({cx - half.x, cy - half.y}, {cx + half.x, cy + half.y}, c.node_fill.packed(), 12.0f);
    painter->AddRect({cx - half.x, cy - half.y}, {cx + half.x, cy + half.y}, c.link.times(0.6).packed(), 12.0f, 0,
                     1.0f);
    paint_text_centred(pill_font, {cx, cy}, c.text, s.status_text);
    gui.probe().record({WidgetRole::Label, s.status_text, true, false, false, {cx - half.x, cy - half.y},
                        {cx + half.x, cy + half.y}});

    // The remote side is the menu of this PC's viewers in host mode.
    bool open_viewers = false;
    PtRect remote_area{};
    if (s.host_mode) {
        const float h = (static_cast<float>(remote_count - 1) * 76.0f + 77.0f) * 0.5f;
        remote_area = {{cluster_x - h, cy - 74.0f}, {cluster_x + h, cy + 42.0f}};
        ImGui::SetCursorScreenPos(remote_area.min);
        const Response r = interact_area("remote-node", {remote_area.width(), remote_area.height()});
        gui.probe().record({WidgetRole::Button, "Подключённые устройства", r.enabled, false, r.clicked(), r.rect.min,
                            r.rect.max});
        if (r.hovered) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            show_styled_tooltip(gui, "Подключённые устройства");
        }
        open_viewers = r.clicked();
        ImGui::SetCursorScreenPos(after_card);
    }

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        paint_node(gui, painter, nodes[i], c, !app.host_connection, static_cast<int>(i), s.access_text);
    }

    if (active) {
        const auto& stats = app.viewer_link_stats ? app.viewer_link_stats : app.host_link_stats;
        paint_statistics(gui, painter, card, c, stats);
    }

    if (s.host_mode) {
        if (open_viewers) ImGui::OpenPopup("connected-viewers");
        ImGui::SetNextWindowPos({remote_area.min.x, remote_area.max.y + 4.0f});
        ImGui::SetNextWindowSizeConstraints({256.0f, 0.0f}, {340.0f, 10000.0f});
        panel::push_popup_style();
        if (ImGui::BeginPopup("connected-viewers")) {
            if (connected_viewers_panel(gui, app)) ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        panel::pop_popup_style();
    } else if (s.connected > 0 && app.viewer_connection) {
        draw_connected_count(gui, app);
    }

    // A separator line as wide as the view.
    const ImVec2 line = ImGui::GetCursorScreenPos();
    ImGui::Dummy({width, 1.0f});
    painter->AddLine(line, {line.x + width, line.y}, ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
    panel::space(4.0f);
    ImGui::BeginGroup();
    draw_access_panel(gui, app);
    ImGui::EndGroup();
    panel::space(8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 0.0f));
    if (ImGui::BeginTable("connect-columns", 2, ImGuiTableFlags_SizingStretchSame, {width, 0.0f})) {
        draw_connect_panel(gui, app);
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

}  // namespace qm
