// The panels the frame loop places, as members of the application object: each hands over to
// the panel that draws it.

#include <imgui.h>

#include "interface/color.h"
#include "interface/layout.h"
#include "interface/panels/connection_panels.h"
#include "interface/panels/file_panels.h"
#include "interface/panels/remote_view.h"
#include "interface/theme.h"
#include "interface/widgets.h"
#include "main/client_app.h"

namespace qm {

void ClientApp::draw_remote_picture(GuiContext& gui) { qm::draw_remote_picture(gui, *this); }

std::optional<bool> ClientApp::recording_consent_dialog(GuiContext& gui) {
    return qm::recording_consent_dialog(gui, ImGui::GetContentRegionAvail().x);
}

void ClientApp::draw_stop_recording_button(GuiContext&) {
    if (ImGui::Button("Остановить запись") && host_connection) {
        (void)host_connection->commands.try_send(SessionCommand{SessionCommand::StopSourceRecording{}});
    }
}

void ClientApp::draw_main_toolbar(GuiContext& gui) { qm::draw_main_toolbar(gui, *this); }
void ClientApp::draw_file_transfer_dock(GuiContext& gui, float extra) { qm::draw_file_transfer_dock(gui, *this, extra); }
void ClientApp::draw_remote_canvas(GuiContext& gui) { qm::draw_remote_canvas(gui, *this); }
// The overlay shown while the pointer is near the top edge in full screen: the viewer toolbar,
// the control status and the theme switch in one compact row.
void ClientApp::draw_fullscreen_tools(GuiContext& gui) {
    const bool dark = settings.dark_mode;
    FrameStyle style;
    style.fill = theme_color(dark, Rgba8::rgb(252, 254, 253));
    style.stroke = theme_color(dark, Rgba8::rgb(184, 201, 188));
    style.stroke_width = 1.0f;
    style.margin = {5.0f, 5.0f};
    style.radius = 10.0f;
    begin_frame(style);
    qm::draw_viewer_toolbar(gui, *this, !window_mode.full_screen);
    if (window_mode.full_screen) {
        ImGui::SameLine();
        draw_control_status(gui, true);
    }
    ImGui::SameLine();
    if (small_icon_button(gui, Icon::theme, dark ? "Включить светлую тему" : "Включить тёмную тему", dark)
            .clicked()) {
        settings.dark_mode = !settings.dark_mode;
        apply_theme(gui, settings.dark_mode);
        save_settings_and_report();
    }
    (void)end_frame();
}
void ClientApp::draw_fullscreen_file_progress(GuiContext& gui) { qm::draw_fullscreen_file_progress(gui, *this); }
void ClientApp::draw_audio_toggle(GuiContext& gui, bool small) { qm::draw_audio_toggle(gui, *this, small); }
void ClientApp::draw_control_status(GuiContext& gui, bool small) { qm::draw_control_status(gui, *this, small); }

}  // namespace qm
