// Time and bytes per 1920 x 1080 frame of the host's screen path on fixed test pictures: the
// capture (whole screen, and the duplication of a small change), the region-frame and JPEG-frame
// encoders and the viewer's decoder, for a full change and for one new 300 x 50 text line.
// Runs under DISPLAY, or starts a private Xvfb when none is set.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "screen/screen_frame.h"
#include "screen/screen_streamer.h"
#include "screen/test_pictures.h"
#include "screen_dxgi/screen_dxgi.h"
#include "screen_e2e/private_xvfb.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm {
namespace {

constexpr std::uint64_t kWidth = 1920;
constexpr std::uint64_t kHeight = 1080;

enum Picture { Desktop = 0, Photo = 1 };

const ScreenImage& picture(int which) {
    static const ScreenImage desktop = test::desktop_picture(kWidth, kHeight);
    static const ScreenImage photo = test::photo_picture(kWidth, kHeight);
    return which == Desktop ? desktop : photo;
}

const ScreenImage& changed_picture(int which) {
    static const ScreenImage desktop = test::with_new_text_line(picture(Desktop));
    static const ScreenImage photo = test::with_new_text_line(picture(Photo));
    return which == Desktop ? desktop : photo;
}

const char* picture_name(int which) { return which == Desktop ? "desktop" : "photo"; }

std::uint64_t total_bytes(const ScreenMessages& messages) {
    std::uint64_t n = 0;
    for (const Bytes& m : messages) n += m.size();
    return n;
}

// The frames measured: a key frame (everything new), a full change against another picture,
// and one new text line.
enum Change { Key = 0, Full = 1, Small = 2 };

ScreenMessages encode_once(int which, int change, ScreenStreamer& streamer) {
    if (change == Key) {
        streamer.previous.reset();
        return *encode_region_frame(streamer, picture(which), ChangeExtent::whole_frame());
    }
    if (change == Full) {
        streamer.previous = picture(1 - which);
        return *encode_region_frame(streamer, picture(which), ChangeExtent::whole_frame());
    }
    streamer.previous = picture(which);
    return *encode_region_frame(streamer, changed_picture(which), ChangeExtent::only(test::kTextLine));
}

const char* change_name(int change) {
    return change == Key ? "key" : change == Full ? "full-change" : "text-line";
}

void BM_EncodeRegionFrame(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const int change = static_cast<int>(state.range(1));
    ScreenStreamer streamer;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (change == Key) streamer.previous.reset();
        else streamer.previous = change == Full ? picture(1 - which) : picture(which);
        ScreenImage image = change == Small ? changed_picture(which) : picture(which);
        state.ResumeTiming();
        auto messages = encode_region_frame(
            streamer, std::move(image),
            change == Small ? ChangeExtent::only(test::kTextLine) : ChangeExtent::whole_frame());
        if (!messages) {
            state.SkipWithError(messages.error().text.c_str());
            return;
        }
        bytes = total_bytes(*messages);
        benchmark::DoNotOptimize(messages);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel(std::string(picture_name(which)) + " " + change_name(change));
}

void BM_DecodeRegionFrame(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const int change = static_cast<int>(state.range(1));
    ScreenStreamer streamer;
    const ScreenMessages messages = encode_once(which, change, streamer);
    std::optional<ScreenImage> base;
    for (auto _ : state) {
        state.PauseTiming();
        if (change != Key) base = change == Full ? picture(1 - which) : picture(which);
        state.ResumeTiming();
        for (const Bytes& m : messages) {
            auto frame = decode_screen_frame(base, m, ScreenFrameKind::Region);
            if (!frame) {
                state.SkipWithError(frame.error().text.c_str());
                return;
            }
            benchmark::DoNotOptimize(frame);
        }
    }
    state.counters["bytes"] = static_cast<double>(total_bytes(messages));
    state.SetLabel(std::string(picture_name(which)) + " " + change_name(change));
}

void BM_EncodeJpegFrame(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto message = encode_jpeg_frame(picture(which));
        if (!message) {
            state.SkipWithError(message.error().text.c_str());
            return;
        }
        bytes = message->size();
        benchmark::DoNotOptimize(message);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel(picture_name(which));
}

void BM_DecodeJpegFrame(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const Bytes message = *encode_jpeg_frame(picture(which));
    std::optional<ScreenImage> base;
    for (auto _ : state) {
        auto frame = decode_screen_frame(base, message, ScreenFrameKind::Jpeg);
        if (!frame) {
            state.SkipWithError(frame.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(frame);
    }
    state.counters["bytes"] = static_cast<double>(message.size());
    state.SetLabel(picture_name(which));
}

// Puts R, G, B pixels on the root window at (x, y), as another program's drawing.
class Painter {
public:
    Painter() {
        x11_init_threads();
        display_ = XOpenDisplay(nullptr);
        if (display_) gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
    }
    ~Painter() {
        if (!display_) return;
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    void put(const ScreenImage& image, ScreenRect part, std::uint64_t x, std::uint64_t y) {
        std::vector<std::uint32_t> bgrx(part.width * part.height);
        for (std::uint64_t row = 0; row < part.height; ++row)
            for (std::uint64_t col = 0; col < part.width; ++col) {
                const std::uint8_t* p =
                    image.pixels.data() + ((part.y + row) * image.width + part.x + col) * 3;
                bgrx[row * part.width + col] = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
            }
        XImage* ximage = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24,
                                      ZPixmap, 0, reinterpret_cast<char*>(bgrx.data()),
                                      static_cast<unsigned>(part.width), static_cast<unsigned>(part.height), 32, 0);
        XPutImage(display_, DefaultRootWindow(display_), gc_, ximage, 0, 0, static_cast<int>(x),
                  static_cast<int>(y), static_cast<unsigned>(part.width), static_cast<unsigned>(part.height));
        ximage->data = nullptr;  // the vector owns the pixels
        XDestroyImage(ximage);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    GC gc_{};
};

void BM_CaptureWholeScreen(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Painter painter;
    if (!painter.ok()) {
        state.SkipWithError("no X display");
        return;
    }
    painter.put(picture(which), {0, 0, kWidth, kHeight}, 0, 0);
    GdiCapture capture;
    for (auto _ : state) {
        auto image = capture.capture(false);
        if (!image) {
            state.SkipWithError(image.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(image);
    }
    state.SetLabel(picture_name(which));
}

// One text line changes between grabs; the duplication reads only the changed area.
void BM_CaptureTextLineChange(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Painter painter;
    if (!painter.ok()) {
        state.SkipWithError("no X display");
        return;
    }
    painter.put(picture(which), {0, 0, kWidth, kHeight}, 0, 0);
    auto dxgi = DxgiCapture::open();
    if (!dxgi) {
        state.SkipWithError(dxgi.error().text.c_str());
        return;
    }
    (void)dxgi->grab_frame(false);  // the first grab reads everything
    bool flip = false;
    std::uint64_t misses = 0;
    for (auto _ : state) {
        state.PauseTiming();
        flip = !flip;
        painter.put(flip ? changed_picture(which) : picture(which), test::kTextLine, test::kTextLine.x,
                    test::kTextLine.y);
        state.ResumeTiming();
        auto frame = dxgi->grab_frame(false);
        if (!frame) {
            state.SkipWithError(frame.error().text.c_str());
            return;
        }
        if (!*frame) ++misses;
        benchmark::DoNotOptimize(frame);
    }
    state.counters["missed"] = static_cast<double>(misses);
    state.SetLabel(picture_name(which));
}

BENCHMARK(BM_CaptureWholeScreen)->Arg(Desktop)->Arg(Photo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureTextLineChange)->Arg(Desktop)->Arg(Photo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeRegionFrame)
    ->ArgsProduct({{Desktop, Photo}, {Key, Full, Small}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeRegionFrame)
    ->ArgsProduct({{Desktop, Photo}, {Key, Full, Small}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncodeJpegFrame)->Arg(Desktop)->Arg(Photo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeJpegFrame)->Arg(Desktop)->Arg(Photo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    // A private Xvfb for runs without a display; ended when the benchmark ends.
    qm::bench::PrivateXvfb xvfb;
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && !xvfb.start())
        std::fprintf(stderr, "no DISPLAY and no Xvfb could be started: capture rows are skipped\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
