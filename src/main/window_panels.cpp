// The panels the frame loop places and that are drawn by the window's later pieces: until each
// lands, its stand-in here keeps the frame complete (an empty body, or the plainest working form
// where an empty one would trap the user, as a modal without buttons would).

#include <imgui.h>

#include "interface/panels/connection_panels.h"
#include "interface/panels/file_panels.h"
#include "interface/panels/remote_view.h"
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
void ClientApp::draw_fullscreen_tools(GuiContext&) {}
void ClientApp::draw_fullscreen_file_progress(GuiContext& gui) { qm::draw_fullscreen_file_progress(gui, *this); }
void ClientApp::draw_audio_toggle(GuiContext& gui, bool small) { qm::draw_audio_toggle(gui, *this, small); }
void ClientApp::draw_control_status(GuiContext& gui, bool small) { qm::draw_control_status(gui, *this, small); }

}  // namespace qm
