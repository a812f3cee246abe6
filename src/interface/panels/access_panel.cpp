// The access row (this PC as a host: sound, view only or control, access, auto-connect, and the
// button that connects to the other PC) and the connect panel's two columns.

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "interface/connection_model.h"
#include "interface/fonts.h"
#include "interface/panels/connection_panels.h"
#include "interface/panels/panel_kit.h"
#include "interface/widgets.h"
#include "interface/window_shell.h"
#include "main/client_app.h"
#include "records/device_number.h"
#include "secure_session/access_key.h"

namespace qm {
namespace {

constexpr const char* kConnectHint = "Введите номер и пароль другого ПК";
constexpr float kRowHeight = 38.0f;

// Wipes a typed password before its buffer is reused.
void wipe(std::string& text) {
    for (char& c : text) *const_cast<volatile char*>(&c) = 0;
    text.clear();
}

void send_to_host_sessions(ClientApp& app, const SessionCommand& command) {
    if (app.host_connection) (void)app.host_connection->commands.try_send(SessionCommand{command});
    for (const ExtraHostConnection& e : app.extra_host_connections) {
        (void)e.handle.commands.try_send(SessionCommand{command});
    }
}

Rgba8 muted_text(bool dark) { return dark ? Rgba8::rgb(179, 210, 203) : Rgba8::rgb(73, 95, 88); }

// Keeps the next item of `height` on the row's vertical middle.
void centre_in_row(float top, float height) { ImGui::SetCursorPosY(top + std::max((kRowHeight - height) * 0.5f, 0.0f)); }

Response draw_connect_button_row(GuiContext& gui, bool enabled) {
    if (!enabled) ImGui::BeginDisabled();
    const Response r = regular_icon_button(gui, Icon::connect, "Подключиться к другому устройству", false);
    if (!enabled) ImGui::EndDisabled();
    return r;
}

// One of the connect panel's single-line fields, in the panel's frame.
// Typed characters other than ASCII digits never reach the number field's text.
int digits_only(ImGuiInputTextCallbackData* data) {
    return data->EventChar >= '0' && data->EventChar <= '9' ? 0 : 1;
}

bool input_field(GuiContext& gui, const char* id, const char* hint, std::string& text, bool hidden, float width,
                 std::string_view probe_label, bool number = false) {
    const bool dark = gui.dark();
    ImGui::PushStyleColor(ImGuiCol_Border, (dark ? Rgba8::rgb(139, 185, 172) : Rgba8::rgb(117, 156, 138)).straight());
    const ImVec4 fill = (dark ? Rgba8::rgb(23, 46, 49) : Rgba8::rgb(244, 249, 242)).straight();
    ImGui::PushStyleColor(ImGuiCol_FrameBg, fill);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, fill);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.5f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(11.0f, 6.0f));
    ImGui::SetNextItemWidth(width);
    bool changed = false;
    if (number) {
        // Four digits and the terminator.
        char buffer[5] = {};
        text.copy(buffer, 4);
        changed = ImGui::InputTextWithHint(id, hint, buffer, sizeof buffer, ImGuiInputTextFlags_CallbackCharFilter,
                                           digits_only);
        if (changed) text = buffer;
    } else {
        changed = ImGui::InputTextWithHint(id, hint, &text,
                                           hidden ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None);
    }
    panel::probe_item(gui, probe_label);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(4);
    return changed;
}

}  // namespace

void hand_control_permission(ClientApp& app, bool allow) {
    if (app.host_connection) {
        app.host_connection->shared->allow_control.store(allow);
        (void)app.host_connection->commands.try_send(SessionCommand{SessionCommand::ControlPermissionChanged{}});
    }
    // The further viewers watch only: they are never given control, only told when it is taken.
    if (allow) return;
    for (const ExtraHostConnection& e : app.extra_host_connections) {
        if (!e.handle.shared) continue;
        e.handle.shared->allow_control.store(false);
        (void)e.handle.commands.try_send(SessionCommand{SessionCommand::ControlPermissionChanged{}});
    }
}

void close_host_access(ClientApp& app) {
    if (app.host_connection) {
        ConnectionHandle handle = std::move(*app.host_connection);
        app.host_connection.reset();
        std::move(handle).close();
    }
    app.disconnect_all_sessions();
    app.host_config.reset();
    app.host_session_active = false;
    app.host_viewer_number.reset();
    app.host_peer_clipboard_on = false;
    app.host_registered = false;
    app.host_link_stats.reset();
    // No host session is left to record this PC's screen or to ask for it.
    app.confirm_source_recording = false;
    app.source_recording_active = false;
    app.settings.access_enabled = false;
    app.save_settings_and_report();
    app.access_status = "Доступ отключён";
}

void end_viewer_session(ClientApp& app) {
    if (app.viewer_connection) {
        ConnectionHandle handle = std::move(*app.viewer_connection);
        app.viewer_connection.reset();
        std::move(handle).close();
    }
    app.viewer_session_active = false;
    app.viewer_peer_clipboard_on = false;
    app.viewer_target.reset();
    app.remember_peer_on_connect = false;
    app.remote_peer_id.reset();
    app.viewer_link_stats.reset();
    app.control_permission = ControlPermission::Unknown;
    app.remote_picture.reset();
    app.current_frame.reset();
    // The recording finishes on its own once told to stop.
    if (app.local_recording) app.local_recording->stop();
    app.connect_status = "Соединение закрыто";
}

void connect_with_typed_inputs(ClientApp& app) {
    if (!is_valid_device_number(app.remote_number_input)) {
        app.connect_status = "Введите четырёхзначный номер ПК";
        return;
    }
    // The derivation runs here, inside the click; it holds the window for its duration.
    auto key = derive_access_key(app.remote_password_input, app.remote_number_input);
    if (!key) {
        app.connect_status = "Введите пароль (минимум 8 символов)";
        return;
    }
    wipe(app.remote_password_input);
    SavedPeer peer;
    peer.id = app.remote_number_input;
    peer.key.key = std::move(*key);
    peer.phone = false;
    app.connect_to_peer(peer);
}

void draw_access_panel(GuiContext& gui, ClientApp& app) {
    const bool dark = gui.theme_dark();
    const float top = ImGui::GetCursorPosY();
    const auto next = [](float space = -1.0f) { ImGui::SameLine(0.0f, space); };

    ImFont* strong = gui.fonts().bold(16);
    centre_in_row(top, ImGui::GetTextLineHeight());
    ImGui::PushFont(strong);
    ImGui::TextUnformatted("Этот компьютер");
    ImGui::PopFont();
    next(12.0f + ImGui::GetStyle().ItemSpacing.x);

    centre_in_row(top, kRowHeight);
    const bool audio = app.settings.allow_audio;
    if (regular_icon_button(gui, audio ? Icon::audio : Icon::muted, "Передавать системный звук", audio).clicked()) {
        app.settings.allow_audio = !audio;
        app.save_settings_and_report();
        send_to_host_sessions(app, SessionCommand{SessionCommand::SetAudioAllowed{app.settings.allow_audio}});
    }

    const bool control_before = app.settings.allow_control;
    next();
    centre_in_row(top, kRowHeight);
    if (regular_icon_button(gui, Icon::eye, "Только просмотр", !app.settings.allow_control).clicked()) {
        app.settings.allow_control = false;
    }
    next();
    centre_in_row(top, kRowHeight);
    if (regular_icon_button(gui, Icon::control, "Разрешить мышь и клавиатуру", app.settings.allow_control).clicked()) {
        app.settings.allow_control = true;
    }
    if (app.settings.allow_control != control_before) {
        app.save_settings_and_report();
        hand_control_permission(app, app.settings.allow_control);
    }

    next();
    centre_in_row(top, kRowHeight);
    const bool open = app.host_connection.has_value();
    const std::string access_label =
        fmt::format("{} — доступ к этому компьютеру по номеру и паролю\n{}", open ? "Закрыть доступ" : "Открыть доступ",
                    app.access_status);
    // The id stays the same while the hint's status line changes.
    ImGui::PushID("access");
    const Response access = regular_icon_button(gui, open ? Icon::disconnect : Icon::connect, access_label, open);
    ImGui::PopID();
    if (access.clicked()) {
        if (open) {
            close_host_access(app);
        } else {
            app.open_host_access();
        }
    }

    next();
    centre_in_row(top, 30.0f);
    panel::vertical_separator(30.0f);

    next();
    centre_in_row(top, kRowHeight);
    if (regular_icon_button(gui, Icon::history, "Автоподключение к последнему устройству при запуске",
                            app.peer_book.auto_connect)
            .clicked()) {
        app.peer_book.auto_connect = !app.peer_book.auto_connect;
        app.save_peer_list();
    }

    if (app.peer_list_notice) {
        next();
        centre_in_row(top, ImGui::GetTextLineHeight());
        panel::label(*app.peer_list_notice, muted_text(dark));
    }

    next();
    centre_in_row(top, kRowHeight);
    if (draw_connect_button_row(gui, !app.viewer_connection.has_value()).clicked()) connect_with_typed_inputs(app);
}

void draw_connect_panel(GuiContext& gui, ClientApp& app) {
    const bool dark = gui.theme_dark();
    ImGui::TableNextRow();

    // First row: the own-number button on the left, the other PC's number on the right. The
    // table ends the row at its taller column, so the password rows below start level.
    ImGui::TableSetColumnIndex(0);
    draw_own_number_button(gui, app);

    ImGui::TableSetColumnIndex(1);
    const float right_width = connect_field_width(ImGui::GetContentRegionAvail().x);
    ImGui::TextUnformatted("Номер устройства");
    ImGui::BeginGroup();
    input_field(gui, "##remote-number", "4 цифры", app.remote_number_input, false, right_width, "remote-number",
                true);
    ImGui::EndGroup();
    // Whatever else put text there (a paste, a stored value), at the end of the frame only the
    // first four ASCII digits are left.
    filter_device_number_input(app.remote_number_input);

    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    panel::space(6.0f);
    const float left_width = connect_field_width(ImGui::GetContentRegionAvail().x);
    ImGui::TextUnformatted("Пароль для доступа к этому ПК");
    ImGui::BeginGroup();
    input_field(gui, "##access-password", "Минимум 8 символов", app.host_password, true, left_width,
                "access-password");
    ImGui::EndGroup();

    ImGui::TableSetColumnIndex(1);
    panel::space(6.0f);
    ImGui::BeginGroup();
    ImGui::TextUnformatted("Пароль устройства");
    input_field(gui, "##remote-password", "Введите пароль", app.remote_password_input, true, right_width,
                "remote-password");
    ImGui::EndGroup();

    if (!app.viewer_session_active && app.connect_status != kConnectHint) {
        panel::label(app.connect_status, muted_text(dark));
    }

    bool first = true;
    const auto next = [&first] {
        if (!first) ImGui::SameLine();
        first = false;
    };
    if (app.viewer_session_active) {
        next();
        if (regular_icon_button(gui, Icon::monitor, "Открыть удалённый экран", false).clicked()) {
            app.connection_page = 2;
        }
    }
    if (app.viewer_connection) {
        next();
        if (regular_icon_button(gui, Icon::disconnect, "Отключиться от другого ПК", false).clicked()) {
            end_viewer_session(app);
        }
    }
}

}  // namespace qm
