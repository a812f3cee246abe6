// What the fixture programs share: their command line, the PNG and rectangle files they write,
// and the real window they draw one fixed application state in.
//   <fixture program> <fixture> --frames N --png out.png [--rects out.txt]
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <png.h>

#include "interface/window_shell.h"

namespace qm::fixture_kit {

struct Options {
    std::string fixture;
    int frames = 6;
    std::string png;
    std::string rects;
};

// Words that are not options name the fixture.
inline Options parse_options(int argc, char** argv, int frames) {
    Options options;
    options.frames = frames;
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
    return options;
}

inline bool write_png(const RgbaImage& image, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = png != nullptr && info != nullptr;
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                     static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGBA,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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

// The drawn widgets' rectangles, one widget a line; with one_line, line breaks of multi-line
// labels become blanks.
inline void write_rects(GuiContext& gui, const std::string& path, bool one_line) {
    std::ofstream out(path);
    for (const ProbedWidget& w : gui.probe().widgets()) {
        std::string label = w.label;
        if (one_line)
            for (char& c : label) c = c == '\n' ? ' ' : c;
        out << label << '\t' << w.min.x << '\t' << w.min.y << '\t' << w.max.x << '\t' << w.max.y
            << '\n';
    }
}

// A fixture's window: draws options.frames frames, then writes the last one's picture and, where
// asked, the widgets' rectangles, and closes; status says whether the picture was written.
class FixtureWindow : public WindowApp {
public:
    FixtureWindow(Options options, int& status, bool one_line_rects)
        : options_(std::move(options)), status_(status), one_line_rects_(one_line_rects) {}

    void update(GuiContext& gui, const FrameInput&) final {
        ++frame_;
        draw(gui);
        if (frame_ < options_.frames) gui.request_repaint();
    }

    void after_draw(GuiContext& gui) {
        if (frame_ < options_.frames || done_) return;
        done_ = true;
        const RgbaImage image = read_frame_pixels(gui);
        status_ = image.valid() && write_png(image, options_.png) ? 0 : 1;
        if (!options_.rects.empty()) write_rects(gui, options_.rects, one_line_rects_);
        gui.request_close();
    }

protected:
    virtual void draw(GuiContext& gui) = 0;

    Options options_;

private:
    int& status_;
    bool one_line_rects_;
    int frame_ = 0;
    bool done_ = false;
};

// Runs App (made from the window's context, the options and the exit status, and told
// after_draw after each drawn frame) in a 980x720 window; the status App leaves is the result.
template <class App>
int run_fixture(const char* program, const Options& options) {
    int status = 1;
    WindowOptions window;
    window.title = "Quillmarch fixture";
    window.inner_width = 980;
    window.inner_height = 720;
    App* app = nullptr;
    window.after_draw = [&app](GuiContext& gui) {
        if (app != nullptr) app->after_draw(gui);
    };
    auto result = run_native(window, [&](GuiContext& gui) -> std::unique_ptr<WindowApp> {
        auto made = std::make_unique<App>(gui, options, status);
        app = made.get();
        return made;
    });
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", program, result.error().text.c_str());
        return 1;
    }
    return status;
}

}  // namespace qm::fixture_kit
