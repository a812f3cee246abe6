// The saved PCs as tiles with their online state, and the own-number chooser.

#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "interface/connection_model.h"
#include "interface/panels/connection_panels.h"
#include "interface/panels/panel_kit.h"
#include "interface/widgets.h"
#include "interface/window_shell.h"
#include "main/client_app.h"
#include "records/device_number.h"

namespace qm {
namespace {

const ImVec2 kCellSize{196.0f, 44.0f};

SavedPeerState tile_state(const ClientApp& app, const SavedPeer& peer, bool current) {
    std::optional<std::uint8_t> status;
    std::chrono::steady_clock::duration age{};
    if (const auto it = app.peer_status_cache.find(peer.id); it != app.peer_status_cache.end()) {
        status = it->second.status;
        const auto now = app.frame_ports.clock ? app.frame_ports.clock() : std::chrono::steady_clock::now();
        age = now - it->second.arrived;
    }
    return saved_peer_state(current, app.viewer_session_active, status, age);
}

void draw_saved_peer_tile(GuiContext& gui, ClientApp& app, std::size_t index, SavedPeerActions& actions) {
    const SavedPeer& peer = app.peer_book.entries.at(index);
    const bool current = app.remote_peer_id && *app.remote_peer_id == peer.id;
    const SavedPeerState state = tile_state(app, peer, current);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, ImGui::GetStyle().ItemSpacing.y));
    const float top = ImGui::GetCursorPosY();

    // A session to another PC keeps every other tile from starting a second one.
    const bool tile_disabled = !current && app.viewer_connection.has_value();
    if (tile_disabled) ImGui::BeginDisabled();
    const std::string title = fmt::format("{} {}", peer.phone ? "Телефон" : "Устройство", peer.id);
    const Response tile = device_tile(gui, peer.id, title, peer.phone ? Icon::phone : Icon::monitor, state);
    if (tile_disabled) ImGui::EndDisabled();
    if (tile.clicked()) {
        if (current && app.viewer_session_active) {
            app.connection_page = 2;
        } else {
            actions.chosen = SavedPeer{peer.id, peer.key, peer.phone};
        }
    }

    ImGui::SameLine();
    ImGui::SetCursorPosY(top + (kCellSize.y - 32.0f) * 0.5f);
    if (current) ImGui::BeginDisabled();
    if (small_icon_button(gui, Icon::cancel, "Удалить из сохранённых", false).clicked()) actions.removed = peer.id;
    if (current) ImGui::EndDisabled();
    ImGui::PopStyleVar();
}

}  // namespace

void draw_saved_peers_grid(GuiContext& gui, ClientApp& app, int columns, SavedPeerActions& actions) {
    const std::size_t count = app.peer_book.entries.size();
    const std::size_t per_row = static_cast<std::size_t>(std::max(columns, 1));
    ImGui::PushID("saved-peers");
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(16.0f, 10.0f));
    for (std::size_t i = 0; i < count; ++i) {
        if (i % per_row != 0) ImGui::SameLine();
        ImGui::PushID(static_cast<int>(i));
        const ImVec2 start = ImGui::GetCursorScreenPos();
        ImGui::BeginGroup();
        draw_saved_peer_tile(gui, app, i, actions);
        // The cell keeps its size whatever the tile drew.
        ImGui::SetCursorScreenPos(start);
        ImGui::Dummy(kCellSize);
        ImGui::EndGroup();
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
}

void draw_own_number_button(GuiContext& gui, ClientApp& app) {
    const bool clicked = panel::text_button(gui, "Выбрать номер", !app.host_connection.has_value());
    const ImVec2 below{ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 4.0f};
    if (clicked) ImGui::OpenPopup("own-number");
    ImGui::SetNextWindowPos(below);
    panel::push_popup_style();
    if (ImGui::BeginPopup("own-number")) {
        gui.push_light_look();
        const ImVec4 rest = Rgba8::rgb(235, 226, 249).straight();
        ImGui::PushStyleColor(ImGuiCol_Text, Rgba8::rgb(18, 53, 49).straight());
        ImGui::PushStyleColor(ImGuiCol_Button, rest);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rest);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, Rgba8::rgb(218, 237, 224).straight());

        ImGui::TextUnformatted("Номер этого ПК от 1000 до 9999");
        char buffer[5] = {};
        app.number_input.copy(buffer, 4);
        ImGui::SetNextItemWidth(90.0f);
        if (ImGui::InputTextWithHint("##own-number", "4 цифры", buffer, sizeof buffer)) app.number_input = buffer;
        panel::probe_item(gui, "own-number");

        const bool usable = is_valid_device_number(app.number_input) && app.number_input.front() != '0';
        if (panel::text_button(gui, "Использовать номер", usable)) {
            const std::string chosen = app.number_input;
            app.apply_chosen_device_number(chosen);
            ImGui::CloseCurrentPopup();
        }
        if (panel::text_button(gui, "Случайный номер")) {
            app.create_device_number();
            ImGui::CloseCurrentPopup();
        }
        if (app.pending_access_id && panel::text_button(gui, "Вернуться к текущему номеру")) {
            const std::string current = app.settings.access_id;
            app.apply_chosen_device_number(current);
            app.number_input.clear();
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopStyleColor(4);
        gui.pop_light_look();
        ImGui::EndPopup();
    }
    panel::pop_popup_style();
}

}  // namespace qm
