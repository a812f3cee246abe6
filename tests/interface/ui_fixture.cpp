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
#include <png.h>

#include "interface/about.h"
#include "interface/layout.h"
#include "interface/theme.h"
#include "interface/widgets.h"
#include "interface/window_shell.h"
#include "platform/opener.h"

namespace qm {
namespace {

struct Options {
    std::string fixture;
    int frames = 5;
    std::string png;
    std::string rects;
};

bool write_png(const RgbaImage& image, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = png != nullptr && info != nullptr;
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                     PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < image.height; ++y) {
            png_write_row(png, image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4);
        }
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0 && ok;
}

// An opener that opens nothing: the fixture must not start programs.
class NoOpener final : public Opener {
public:
    Result<void> open_file(const std::filesystem::path&) override { return {}; }
    Result<void> open_folder(const std::filesystem::path&) override { return {}; }
    Result<void> open_url(std::string_view) override { return {}; }
    Result<void> reveal_file(const std::filesystem::path&) override { return {}; }
};

class FixtureApp final : public WindowApp {
public:
    FixtureApp(GuiContext& gui, Options options, int& status) : options_(std::move(options)), status_(status) {
        gui.set_animation_enabled(false);
        gui.probe().set_recording(true);
        apply_theme(gui, options_.fixture == "tiles-dark");
        // The pointer stays in a corner, away from every widget.
        SDL_WarpMouseInWindow(gui.window(), 975, 715);
    }

    void update(GuiContext& gui, const FrameInput&) override {
        ++frame_;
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
        if (frame_ < options_.frames) gui.request_repaint();
    }

    void after_draw(GuiContext& gui) {
        if (frame_ < options_.frames || done_) return;
        done_ = true;
        const RgbaImage image = read_frame_pixels(gui);
        status_ = image.valid() && write_png(image, options_.png) ? 0 : 1;
        if (!options_.rects.empty()) {
            std::ofstream out(options_.rects);
            for (const ProbedWidget& w : gui.probe().widgets()) {
                out << w.label << '\t' << w.min.x << '\t' << w.min.y << '\t' << w.max.x << '\t' << w.max.y << '\n';
            }
        }
        gui.request_close();
    }

private:
    Options options_;
    int& status_;
    int frame_ = 0;
    bool done_ = false;
    std::uint8_t about_tab_ = kAboutTabAbout;
    std::string notice_;
    std::filesystem::path settings_ = "/nonexistent/settings.json";
    NoOpener opener_;
};

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    qm::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) {
            options.frames = std::atoi(argv[++i]);
        } else if (arg == "--png" && i + 1 < argc) {
            options.png = argv[++i];
        } else if (arg == "--rects" && i + 1 < argc) {
            options.rects = argv[++i];
        } else {
            options.fixture = arg;
        }
    }
    if (options.fixture.empty() || options.png.empty() || options.frames < 1) {
        std::fprintf(stderr, "usage: ui_fixture <tiles-light|tiles-dark|about> --frames N --png out.png [--rects out.txt]\n");
        return 2;
    }
    int status = 1;
    qm::WindowOptions window;
    window.title = "Quillmarch fixture";
    window.inner_width = 980;
    window.inner_height = 720;
    qm::FixtureApp* app = nullptr;
    window.after_draw = [&app](qm::GuiContext& gui) {
        if (app != nullptr) app->after_draw(gui);
    };
    auto result = qm::run_native(window, [&](qm::GuiContext& gui) -> std::unique_ptr<qm::WindowApp> {
        auto made = std::make_unique<qm::FixtureApp>(gui, options, status);
        app = made.get();
        return made;
    });
    if (!result) {
        std::fprintf(stderr, "ui_fixture: %s\n", result.error().text.c_str());
        return 1;
    }
    return status;
}
