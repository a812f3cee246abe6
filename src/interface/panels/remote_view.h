#pragma once
// The remote view of the application object: the remote screen's picture taken from the viewer
// session and uploaded each frame, the canvas that shows it and sends the user's input, the
// viewer's toolbar with the link statistics, and the host's dialogs (recording consent, the
// recording frame rate, the list of this PC's viewers). GUI thread only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "interface/layout.h"
#include "interface/pointer_icon.h"
#include "interface/widgets.h"
#include "viewer_gl/picture/remote_picture.h"

namespace qm {

class ClientApp;
class GuiContext;

// The remote view's state beyond the application object's fields.
struct RemoteViewState {
    explicit RemoteViewState(bool gpu_upload) : drawer(gpu_upload) {}

    RemotePictureDrawer drawer;
    std::optional<std::chrono::steady_clock::time_point> last_input_at;
    bool ctrl_v_down = false;           // Ctrl and V were both down at the previous frame
    std::uint8_t recording_fps = 30;    // 30, 60, 90 or 120
    std::uint8_t recording_location = 0;  // 0 this PC, 1 the source PC
    std::unique_ptr<PointerIconSetter> pointer_icon;  // made with the first hover (needs a window)
    bool remote_pointer_shown = false;    // the remote cursor's kind is on the window's pointer
    bool remote_pointer_hovered = false;  // the canvas was hovered since the last picture step

    // Ports, replaceable in tests. Empty: the system's.
    std::function<std::vector<std::filesystem::path>()> clipboard_files;
    std::function<bool()> ctrl_and_v_down;  // the system key state
};

RemoteViewState& remote_view_state(ClientApp& app);

// The newest remote frame taken from the viewer session and uploaded (with the predicted
// picture of the motion pass when one is due); the compact window follows the viewer session.
void draw_remote_picture(GuiContext& gui, ClientApp& app);

// The remote screen in the rest of the current area, or what the connection is doing while
// there is no picture.
void draw_remote_canvas(GuiContext& gui, ClientApp& app);

// The picture as an interactive image filling `rect`, in a child area of that size.
Response draw_picture_in_rect(ImTextureID texture, PtRect rect);

// The viewer's toolbar in the current row; the link statistics follow when `stats`.
void draw_viewer_toolbar(GuiContext& gui, ClientApp& app, bool stats);
void draw_audio_toggle(GuiContext& gui, ClientApp& app, bool small);
void draw_control_status(GuiContext& gui, ClientApp& app, bool small);
void draw_link_stats(GuiContext& gui, ClientApp& app);

// The frame-rate chooser of the local recording.
void recording_settings_panel(GuiContext& gui, bool enabled, std::uint8_t& recording_fps);
// The entries of the "recording-location" list.
void draw_recording_source_choice(std::uint8_t& recording_location);

// The host's consent to a recording of this screen: allow (true), refuse (false), or nothing
// while no button was clicked.
std::optional<bool> recording_consent_dialog(GuiContext& gui, float width);

// The body of the popup of this PC's viewers; true when a disconnect went out (the popup then
// closes).
bool connected_viewers_panel(GuiContext& gui, ClientApp& app);

}  // namespace qm
