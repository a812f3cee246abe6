// Draws the connection view of a fixed application object (no files, no network) in a real
// window and writes the picture as a PNG, with the rectangles of the drawn widgets beside it:
//   connection_fixture <idle-light|idle-dark|host-two-viewers> --frames N --png out.png --rects out.txt
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <SDL.h>

#include "interface/layout.h"
#include "interface/panels/connection_panels.h"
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
        const bool dark = options_.fixture == "idle-dark";
        app_.settings.dark_mode = dark;
        apply_theme(gui, dark);
        app_.settings.access_id = "4821";
        if (options_.fixture == "host-two-viewers") {
            Key32 key;
            app_.peer_book.entries = {SavedPeer{"7312", StoredKey{key}, true}, SavedPeer{"5555", StoredKey{key}, false}};
            app_.host_connection = held_[0].make();
            app_.host_registered = true;
            app_.host_session_active = true;
            app_.host_viewer_number = "7312";
            app_.extra_host_connections.push_back({held_[1].make(), true, "5555"});
            app_.extra_host_connections.push_back({held_[2].make(), false, std::nullopt});
            app_.access_status = "Этот ПК в сети";
        }
        // The pointer stays in a corner, away from every widget.
        SDL_WarpMouseInWindow(gui.window(), 975, 715);
    }

private:
    void draw(GuiContext& gui) override {
        const bool dark = gui.theme_dark();
        const ImVec4 fill = (dark ? Rgba8::rgb(21, 42, 46) : Rgba8::rgb(238, 243, 241)).straight();
        begin_panel("###connection-view", PanelLayout::of_viewport().rest(), fill, {20.0f, 20.0f});
        draw_main_toolbar(gui, app_);
        end_panel();
    }

    HeldConnection held_[3];
    ClientApp app_;
};

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const qm::Options options = qm::fixture_kit::parse_options(argc, argv, 6);
    if (options.fixture.empty() || options.png.empty() || options.rects.empty() || options.frames < 1) {
        std::fprintf(stderr, "usage: connection_fixture <idle-light|idle-dark|host-two-viewers> --frames N "
                             "--png out.png --rects out.txt\n");
        return 2;
    }
    return qm::fixture_kit::run_fixture<qm::FixtureApp>("connection_fixture", options);
}
