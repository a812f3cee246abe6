// The file dock's two pop-ups: the newest transfers, and the transfer settings (shared text
// clipboard, folder synchronisation with its in-window folder chooser, the received-files
// folder and the dock's status line).

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "interface/panels/file_panels.h"
#include "interface/panels/panel_kit.h"
#include "interface/window_shell.h"
#include "main/client_app.h"
#include "profile/settings_store.h"

namespace qm {
namespace {

constexpr std::size_t kHistoryShown = 8;

Rgba8 muted(const GuiContext& gui) { return gui.dark() ? Rgba8::rgb(179, 210, 203) : Rgba8::rgb(73, 95, 88); }
Rgba8 accent(const GuiContext& gui) { return gui.dark() ? Rgba8::rgb(135, 231, 183) : Rgba8::rgb(24, 91, 74); }

void icon_with_hint(GuiContext& gui, Icon icon, std::string_view hint) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float row = ImGui::GetFrameHeight();
    ImGui::Dummy({18.0f, row});
    icon_shape(ImGui::GetWindowDrawList(), icon, {pos.x + 9.0f, pos.y + row * 0.5f}, 18.0f,
               IconPaint::both(accent(gui)));
    Response r;
    r.hovered = ImGui::IsItemHovered();
    hint_text_plain(r, hint);
}

void min_width(float width) { ImGui::Dummy({width, 0.0f}); }

void draw_transfer_history_row(GuiContext& gui, ClientApp& app, const HistoryEntry& entry) {
    icon_with_hint(gui, entry.received ? Icon::down : Icon::upload, entry.received ? "Получен" : "Отправлен");
    ImGui::SameLine();
    if (entry.received) {
        draw_received_file_actions(gui, app, entry.path);
        ImGui::SameLine();
    }
    if (entry.time_text) {
        ImGui::AlignTextToFramePadding();
        panel::label(*entry.time_text, muted(gui));
        ImGui::SameLine();
    }
    const std::string name = file_display_name(entry.path);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(name.c_str());
    panel::probe_item(gui, name, WidgetRole::Label);
    Response r;
    r.hovered = ImGui::IsItemHovered();
    hint_text_plain(r, entry.path);
}

void draw_shared_clipboard_panel(GuiContext& gui, ClientApp& app) {
    if (ImGui::Checkbox("Общий буфер текста", &app.settings.share_clipboard)) switch_shared_clipboard(app);
    panel::probe_item(gui, "Общий буфер текста");
    const char* state = "Включится при соединении";
    if (!app.settings.share_clipboard) {
        state = "Выключен";
    } else if (app.viewer_session_active && app.viewer_peer_clipboard_on) {
        state = "Активен · Ctrl+C и Ctrl+V";
    } else if (!app.viewer_session_active && app.host_session_active && app.host_peer_clipboard_on) {
        state = "Активен · Ctrl+C и Ctrl+V";
    } else if ((app.viewer_session_active && app.viewer_connection) ||
               (!app.viewer_session_active && app.host_session_active && app.host_connection)) {
        state = "Включите буфер на другом ПК и проверьте версию";
    }
    ImGui::SameLine();
    panel::label(state, muted(gui));
    panel::probe_item(gui, state, WidgetRole::Label);
}

void draw_folder_path_editor(GuiContext& gui, ClientApp& app) {
    ImGui::SetNextItemWidth(220.0f);
    ImGui::InputText("##incoming-folder", &app.settings.incoming_folder);
    panel::probe_item(gui, "incoming-folder");
    ImGui::SameLine();
    if (panel::text_button(gui, "Сохранить")) save_incoming_folder(app);
}

}  // namespace

void switch_shared_clipboard(ClientApp& app) {
    app.clipboard_sequence.reset();
    app.incoming_clipboard.reset();
    const SessionCommand::SetClipboardSharing sharing{app.settings.share_clipboard};
    if (app.host_connection) (void)app.host_connection->commands.try_send(SessionCommand{sharing});
    if (app.viewer_connection) (void)app.viewer_connection->commands.try_send(SessionCommand{sharing});
    app.save_settings_and_report();
}

void save_incoming_folder(ClientApp& app) {
    if (auto refusal = incoming_folder_refusal(app.settings.incoming_folder)) {
        app.status_text = std::string(*refusal);
        return;
    }
    // A failed write is reported as such, never as a saved folder.
    const Result<void> saved = save_settings(app.settings_path, app.settings);
    app.status_text = saved ? std::string(kFolderSavedText) : settings_save_status(saved);
}

void switch_folder_sync(ClientApp& app, bool on) {
    const ConnectionHandle* current = app.active_connection();
    if (current == nullptr) return;
    if (on && !std::filesystem::path(app.settings.sync_folder).is_absolute()) {
        app.status_text = std::string(kChooseSyncFolderFirstText);
        return;
    }
    (void)current->commands.try_send(
        SessionCommand{SessionCommand::SetSyncFolder{std::filesystem::path(app.settings.sync_folder), on}});
}

void take_sync_folder(ClientApp& app, const std::filesystem::path& folder) {
    app.settings.sync_folder = folder.string();
    app.save_settings_and_report();
    if (const ConnectionHandle* current = app.active_connection()) {
        const bool on = current->shared->sync_enabled.load();
        (void)current->commands.try_send(SessionCommand{SessionCommand::SetSyncFolder{folder, on}});
    }
}

void draw_transfer_history(GuiContext& gui, ClientApp& app) {
    min_width(250.0f);
    if (app.transfer_history.empty()) {
        ImGui::TextUnformatted("Передач пока нет");
        panel::probe_item(gui, "Передач пока нет", WidgetRole::Label);
        return;
    }
    const std::size_t shown = std::min(app.transfer_history.size(), kHistoryShown);
    for (std::size_t i = 0; i < shown; ++i) {
        ImGui::PushID(static_cast<int>(i));
        draw_transfer_history_row(gui, app, app.transfer_history[i]);
        ImGui::PopID();
    }
}

void draw_folder_sync_panel(GuiContext& gui, ClientApp& app) {
    const ConnectionHandle* current = app.active_connection();
    bool state = current != nullptr && current->shared->sync_enabled.load();
    if (current == nullptr) ImGui::BeginDisabled();
    const bool changed = ImGui::Checkbox("Синхронизация с этим устройством", &state);
    panel::probe_item(gui, "Синхронизация с этим устройством");
    if (current == nullptr) ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("%s", "Включите с обеих сторон текущего сеанса");
    }
    if (changed) switch_folder_sync(app, state);
    ImGui::SameLine();
    if (regular_icon_button(gui, Icon::folder, "Выбрать папку синхронизации", false).clicked()) {
        app.folder_chooser = open_folder_chooser(app.settings.sync_folder);
    }
    ImGui::SameLine();
    const Rgba8 colour = gui.dark() ? Rgba8::rgb(179, 210, 203) : Rgba8::rgb(73, 95, 88);
    ImGui::AlignTextToFramePadding();
    panel::label(app.settings.sync_folder, colour);
    panel::probe_item(gui, "sync-folder " + app.settings.sync_folder, WidgetRole::Label);
    Response r;
    r.hovered = ImGui::IsItemHovered();
    if (!app.settings.sync_folder.empty()) hint_text_styled(gui, r, app.settings.sync_folder);
}

void draw_sharing_settings(GuiContext& gui, ClientApp& app) {
    min_width(280.0f);
    draw_shared_clipboard_panel(gui, app);
    draw_folder_sync_panel(gui, app);
    if (ImGui::CollapsingHeader("Папка входящих файлов")) draw_folder_path_editor(gui, app);
    panel::label(app.status_text, muted(gui));
    panel::probe_item(gui, "status " + app.status_text, WidgetRole::Label);
}

void draw_folder_chooser(GuiContext& gui, ClientApp& app) {
    if (!app.folder_chooser) return;
    const char* id = "Выберите папку для синхронизации###folder-chooser";
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({display.x * 0.5f, display.y * 0.5f}, ImGuiCond_Always, {0.5f, 0.5f});
    ImGui::SetNextWindowSize({std::min(display.x - 40.0f, 520.0f), std::min(display.y - 40.0f, 420.0f)});
    bool keep = true;
    if (!ImGui::BeginPopupModal(id, &keep, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove)) {
        if (!keep) app.folder_chooser.reset();
        return;
    }
    FolderChooser& chooser = *app.folder_chooser;
    std::optional<std::filesystem::path> enter;
    bool choose = false;
    bool cancel = !keep;

    ImGui::SetNextItemWidth(-1.0f);
    if (ImGui::InputText("##chooser-path", &chooser.path_input, ImGuiInputTextFlags_EnterReturnsTrue)) {
        enter = std::filesystem::path(chooser.path_input);
    }
    panel::probe_item(gui, "chooser-path");
    const float list_height = ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeightWithSpacing() * 2.0f;
    if (ImGui::BeginChild("chooser-list", {0.0f, std::max(list_height, 60.0f)}, true)) {
        if (chooser.current.has_parent_path() && chooser.current != chooser.current.root_path()) {
            if (ImGui::Selectable("..")) enter = chooser.current.parent_path();
            panel::probe_item(gui, "..");
        }
        for (const std::string& name : chooser.subfolders) {
            if (ImGui::Selectable(name.c_str())) enter = chooser.current / name;
            panel::probe_item(gui, "folder " + name);
        }
    }
    ImGui::EndChild();
    if (chooser.error) {
        panel::label(*chooser.error, muted(gui));
        panel::probe_item(gui, *chooser.error, WidgetRole::Label);
    }
    if (panel::text_button(gui, "Выбрать")) choose = true;
    ImGui::SameLine();
    if (panel::text_button(gui, "Отмена")) cancel = true;

    if (enter) {
        std::error_code ec;
        if (enter->is_absolute() && std::filesystem::is_directory(*enter, ec)) {
            chooser_enter(chooser, *enter);
        } else {
            chooser.error = std::string(kPlainFolderText);
        }
    }
    if (choose) {
        if (auto chosen = chooser_choice(chooser)) {
            take_sync_folder(app, *chosen);
            app.folder_chooser.reset();
            ImGui::CloseCurrentPopup();
        } else {
            // The refusal stays in the chooser and in the dock's status line.
            chooser.error = chosen.error().text;
            app.status_text = chosen.error().text;
        }
    } else if (cancel) {
        app.folder_chooser.reset();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace qm
