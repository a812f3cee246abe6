// Draws one named fixture of the window's widgets in a real window and writes what was painted
// as a PNG, with the rectangles of the drawn widgets beside it, for pixel checks:
//   ui_fixture <tiles-light|tiles-dark|about> --frames N --png out.png [--rects out.txt]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <SDL.h>

#include "interface/about.h"
#include "interface/layout.h"
#include "interface/theme.h"
#include "interface/widgets.h"
#include "interface/window_shell.h"
#include "fixture_kit.h"
#include "platform/opener.h"

namespace qm {
namespace {

using fixture_kit::Options;

// An opener that opens nothing: the fixture must not start programs.
class NoOpener final : public Opener {
public:
    Result<void> open_file(const std::filesystem::path&) override { return {}; }
    Result<void> open_folder(const std::filesystem::path&) override { return {}; }
    Result<void> open_url(std::string_view) override { return {}; }
    Result<void> reveal_file(const std::filesystem::path&) override { return {}; }
};

class FixtureApp final : public fixture_kit::FixtureWindow {
public:
    FixtureApp(GuiContext& gui, Options options, int& status)
        : FixtureWindow(std::move(options), status, false) {
        gui.set_animation_enabled(false);
        gui.probe().set_recording(true);
        apply_theme(gui, options_.fixture == "tiles-dark");
        // The pointer stays in a corner, away from every widget.
        SDL_WarpMouseInWindow(gui.window(), 975, 715);
    }

private:
    void draw(GuiContext& gui) override {
        const PtRect all = PanelLayout::of_viewport().rest();
        begin_panel("###fixture", all, gui.panel_fill(), {24, 24});
        if (options_.fixture == "tiles-light" || options_.fixture == "tiles-dark") {
            const SavedPeerState states[] = {SavedPeerState::Connected, SavedPeerState::Online,
                                             SavedPeerState::NotVisible, SavedPeerState::Checking};
            const char* numbers[] = {"4821", "1234", "7777", "9050"};
            for (int i = 0; i < 4; ++i) {
                if (i > 0) ImGui::SameLine();
                device_tile(gui, numbers[i], "ПК", i == 3 ? Icon::phone : Icon::monitor, states[i]);
            }
        }
        end_panel();
        if (options_.fixture == "about") {
            draw_about_window(gui, {about_tab_, notice_, settings_, "1.01"}, opener_, ImVec2(40, 40));
        }
    }

    std::uint8_t about_tab_ = kAboutTabAbout;
    std::string notice_;
    std::filesystem::path settings_ = "/nonexistent/settings.json";
    NoOpener opener_;
};

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const qm::Options options = qm::fixture_kit::parse_options(argc, argv, 5);
    if (options.fixture.empty() || options.png.empty() || options.frames < 1) {
        std::fprintf(stderr, "usage: ui_fixture <tiles-light|tiles-dark|about> --frames N --png out.png [--rects out.txt]\n");
        return 2;
    }
    return qm::fixture_kit::run_fixture<qm::FixtureApp>("ui_fixture", options);
}
