// Draws the file dock of a fixed application object (no network) in a real window and writes
// the picture as a PNG, with the rectangles of the drawn widgets beside it:
//   file_dock_fixture <dock-idle|dock-transfer> --frames N --png out.png --rects out.txt
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <SDL.h>
#include <png.h>

#include "interface/layout.h"
#include "interface/panels/file_panels.h"
#include "interface/theme.h"
#include "interface/window_shell.h"
#include "main/client_app.h"

namespace qm {
namespace {

struct Options {
    std::string fixture;
    int frames = 6;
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

// A connection handle whose other ends the fixture keeps open, so that nothing looks closed.
struct HeldConnection {
    Receiver<SessionCommand> commands;
    Sender<SessionEvent> events;

    ConnectionHandle make() {
        auto [command_tx, command_rx] = make_unbounded_channel<SessionCommand>();
        auto [event_tx, event_rx] = make_channel<SessionEvent>(8);
        commands = std::move(command_rx);
        events = std::move(event_tx);
        return ConnectionHandle{std::move(event_rx), std::move(command_tx), std::make_shared<SessionShared>(false)};
    }
};

class FixtureApp final : public WindowApp {
public:
    FixtureApp(GuiContext& gui, Options options, int& status)
        : options_(std::move(options)), status_(status), app_(gui) {
        gui.set_animation_enabled(false);
        gui.probe().set_recording(true);
        // The dock keeps its light look in the dark theme too.
        app_.settings.dark_mode = true;
        apply_theme(gui, true);
        app_.settings.access_id = "4821";
        app_.file_dock_open = true;
        if (options_.fixture == "dock-transfer") {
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

    void update(GuiContext& gui, const FrameInput&) override {
        ++frame_;
        PanelLayout layout = PanelLayout::of_viewport();
        const float extra = options_.fixture == "dock-transfer" ? 100.0f : 0.0f;
        begin_panel("###file-transfer-dock", layout.cut_bottom(92.0f + extra), gui.window_fill(),
                    ImGui::GetStyle().WindowPadding);
        draw_file_transfer_dock(gui, app_, extra);
        end_panel();
        if (frame_ < options_.frames) gui.request_repaint();
    }

    void after_draw(GuiContext& gui) {
        if (frame_ < options_.frames || done_) return;
        done_ = true;
        const RgbaImage image = read_frame_pixels(gui);
        status_ = image.valid() && write_png(image, options_.png) ? 0 : 1;
        std::ofstream out(options_.rects);
        for (const ProbedWidget& w : gui.probe().widgets()) {
            std::string label = w.label;
            for (char& c : label) c = c == '\n' ? ' ' : c;
            out << label << '\t' << w.min.x << '\t' << w.min.y << '\t' << w.max.x << '\t' << w.max.y << '\n';
        }
        gui.request_close();
    }

private:
    Options options_;
    int& status_;
    HeldConnection held_;
    ClientApp app_;
    int frame_ = 0;
    bool done_ = false;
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
    if (options.fixture.empty() || options.png.empty() || options.rects.empty() || options.frames < 1) {
        std::fprintf(stderr, "usage: file_dock_fixture <dock-idle|dock-transfer> --frames N "
                             "--png out.png --rects out.txt\n");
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
        std::fprintf(stderr, "file_dock_fixture: %s\n", result.error().text.c_str());
        return 1;
    }
    return status;
}
