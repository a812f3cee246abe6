// Draws the file dock of a fixed application object (no network) in a real window and writes
// the picture as a PNG, with the rectangles of the drawn widgets beside it:
//   file_dock_fixture <dock-idle|dock-transfer|fullscreen-overlays> --frames N --png out.png --rects out.txt
// "fullscreen-overlays" is the full-screen remote view instead, with its progress and
// received-file notice over the (empty) picture.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <SDL.h>

#include "interface/layout.h"
#include "interface/panels/file_panels.h"
#include "interface/theme.h"
#include "interface/window_shell.h"
#include "fixture_kit.h"
#include "held_connection_kit.h"
#include "main/client_app.h"

namespace qm {
namespace {

using fixture_kit::Options;
using fixture_kit::HeldConnection;

class FixtureApp final : public fixture_kit::FixtureWindow {
public:
    FixtureApp(GuiContext& gui, Options options, int& status)
        : FixtureWindow(std::move(options), status, true), app_(gui) {
        gui.set_animation_enabled(false);
        gui.probe().set_recording(true);
        // The dock keeps its light look in the dark theme too.
        app_.settings.dark_mode = true;
        apply_theme(gui, true);
        app_.settings.access_id = "4821";
        app_.file_dock_open = true;
        if (options_.fixture == "fullscreen-overlays") {
            app_.file_dock_open = false;
            app_.window_mode.full_screen = true;
            app_.file_receipt_notice = TimedNotice{"Сохранено на другом ПК · a.txt", std::chrono::steady_clock::now()};
        }
        if (options_.fixture == "dock-transfer" || options_.fixture == "fullscreen-overlays") {
            app_.viewer_connection = held_.make();
            app_.viewer_session_active = true;
            app_.remote_peer_id = "1234";
            auto& out = app_.viewer_connection->shared->outgoing_status;
            out.begin("t-1", "photo.bin", 4096);
            out.set_progress(1024);
            app_.pending_files = {PendingFile{false, "/tmp/Фото", 0}};
        }
        SDL_WarpMouseInWindow(gui.window(), 975, 5);
    }

private:
    void draw(GuiContext& gui) override {
        PanelLayout layout = PanelLayout::of_viewport();
        if (app_.window_mode.full_screen) {
            begin_panel("###remote-fullscreen", layout.rest(), Rgba8::rgb(0, 0, 0).straight(), {0.0f, 0.0f});
            app_.draw_remote_canvas(gui);
            end_panel();
            if (begin_area("###fullscreen-file-progress", Anchor::BottomRight, {-18.0f, -70.0f}))
                app_.draw_fullscreen_file_progress(gui);
            end_area();
            return;
        }
        const float extra = options_.fixture == "dock-transfer" ? 100.0f : 0.0f;
        begin_panel("###file-transfer-dock", layout.cut_bottom(92.0f + extra), gui.window_fill(),
                    ImGui::GetStyle().WindowPadding);
        draw_file_transfer_dock(gui, app_, extra);
        end_panel();
    }

    HeldConnection held_;
    ClientApp app_;
};

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const qm::Options options = qm::fixture_kit::parse_options(argc, argv, 6);
    if (options.fixture.empty() || options.png.empty() || options.rects.empty() || options.frames < 1) {
        std::fprintf(stderr, "usage: file_dock_fixture <dock-idle|dock-transfer|fullscreen-overlays> --frames N "
                             "--png out.png --rects out.txt\n");
        return 2;
    }
    return qm::fixture_kit::run_fixture<qm::FixtureApp>("file_dock_fixture", options);
}
