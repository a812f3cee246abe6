// Capture, change reports and the pointer image against a real X server: the tests' own Xvfb.
// Other tests may draw on the same screen at the same time, so every check looks only at the
// rectangles that its own test drew.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/x11_capture.h"
#include "screen/screen_frame.h"
#include "screen/screen_streamer.h"
#include "screen_dxgi/screen_dxgi.h"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace qm {
namespace {

using namespace std::chrono_literals;

struct Rgb {
    std::uint8_t r, g, b;
};

// A second X client that draws on the root window, as any program on the desktop would.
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
    Display* display() const { return display_; }

    void fill(ScreenRect r, Rgb c) {
        XSetForeground(display_, gc_, (unsigned long)c.r << 16 | (unsigned long)c.g << 8 | c.b);
        XFillRectangle(display_, DefaultRootWindow(display_), gc_, static_cast<int>(r.x),
                       static_cast<int>(r.y), static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    GC gc_{};
};

#define REQUIRE_DISPLAY()                                                                       \
    do {                                                                                        \
        const char* d = std::getenv("DISPLAY");                                                 \
        if (!d || !*d)                                                                          \
            GTEST_SKIP() << "DISPLAY is not set: the X11 capture tests need an X server "       \
                            "(scripts/test starts a private Xvfb)";                             \
    } while (0)

bool rect_has_colour(const std::uint8_t* rgb, std::uint64_t stride_pixels, ScreenRect r, Rgb c,
                     int tolerance = 0) {
    for (std::uint64_t y = r.y; y < r.bottom(); ++y)
        for (std::uint64_t x = r.x; x < r.right(); ++x) {
            const std::uint8_t* p = rgb + (y * stride_pixels + x) * 3;
            if (std::abs(p[0] - c.r) > tolerance || std::abs(p[1] - c.g) > tolerance ||
                std::abs(p[2] - c.b) > tolerance)
                return false;
        }
    return true;
}

bool covers(ScreenRect outer, ScreenRect inner) {
    return outer.x <= inner.x && outer.y <= inner.y && outer.right() >= inner.right() &&
           outer.bottom() >= inner.bottom();
}

ScreenRect unite(std::optional<ScreenRect> a, ScreenRect b) {
    if (!a) return b;
    const std::uint64_t x = std::min(a->x, b.x), y = std::min(a->y, b.y);
    return {x, y, std::max(a->right(), b.right()) - x, std::max(a->bottom(), b.bottom()) - y};
}

TEST(X11Capture, ReadsTheScreenWithAndWithoutSharedMemory) {
    REQUIRE_DISPLAY();
    Painter painter;
    ASSERT_TRUE(painter.ok());
    const ScreenRect r{50, 60, 64, 32};
    const Rgb colour{12, 200, 99};
    painter.fill(r, colour);

    auto shm = X11ScreenCapture::open();
    ASSERT_TRUE(shm.has_value()) << shm.error().text;
    EXPECT_TRUE(shm->uses_shared_memory());
    const PrimaryDisplay display = shm->display();
    EXPECT_GE(display.area.width, 200u);
    EXPECT_GE(display.area.height, 200u);
    EXPECT_FALSE(display.rotated);
    auto a = shm->capture(false);
    ASSERT_TRUE(a.has_value()) << a.error().text;
    EXPECT_EQ(a->rgb.size(), a->width * a->height * 3);
    EXPECT_TRUE(rect_has_colour(a->rgb.data(), a->width, r, colour));

    auto plain = X11ScreenCapture::open(X11CaptureOptions{.allow_shared_memory = false});
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_FALSE(plain->uses_shared_memory());
    auto b = plain->capture(false);
    ASSERT_TRUE(b.has_value()) << b.error().text;
    EXPECT_EQ(b->width, a->width);
    EXPECT_TRUE(rect_has_colour(b->rgb.data(), b->width, r, colour));
}

TEST(X11Capture, ReportsADrawnRectangleAsDamage) {
    REQUIRE_DISPLAY();
    Painter painter;
    ASSERT_TRUE(painter.ok());
    auto capture = X11ScreenCapture::open(X11CaptureOptions{.track_damage = true});
    ASSERT_TRUE(capture.has_value()) << capture.error().text;
    ASSERT_TRUE(capture->wait_for_damage(0ms).has_value());  // whatever came before

    const ScreenRect r{600, 400, 300, 50};
    const Rgb colour{240, 16, 128};
    painter.fill(r, colour);
    std::optional<ScreenRect> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(seen && covers(*seen, r)) && std::chrono::steady_clock::now() < deadline) {
        auto report = capture->wait_for_damage(100ms);
        ASSERT_TRUE(report.has_value()) << report.error().text;
        if (!*report) continue;
        for (const DamagedArea& a : (*report)->areas)
            seen = unite(seen, ScreenRect{std::uint64_t(a.left), std::uint64_t(a.top),
                                          std::uint64_t(a.right - a.left), std::uint64_t(a.bottom - a.top)});
    }
    ASSERT_TRUE(seen && covers(*seen, r));

    const PrimaryDisplay display = capture->display();
    Bytes image(display.area.width * display.area.height * 3, 0);
    ASSERT_TRUE(capture->read_area(DisplayArea{r.x, r.y, r.width, r.height}, image.data(),
                                   display.area.width, display.area.height)
                    .has_value());
    EXPECT_TRUE(rect_has_colour(image.data(), display.area.width, r, colour));
    EXPECT_EQ(image[0], 0);  // outside the area nothing was written
    EXPECT_FALSE(capture->read_area(DisplayArea{display.area.width - 10, 0, 20, 10}, image.data(),
                                    display.area.width, display.area.height)
                     .has_value());
}

TEST(X11Capture, DrawsThePointerOnlyWhenAsked) {
    REQUIRE_DISPLAY();
    Painter painter;
    ASSERT_TRUE(painter.ok());
    XFixesCursorImage* cursor = XFixesGetCursorImage(painter.display());
    ASSERT_NE(cursor, nullptr);
    const ScreenRect box{std::uint64_t(std::max(0, cursor->x - cursor->xhot)),
                         std::uint64_t(std::max(0, cursor->y - cursor->yhot)), cursor->width, cursor->height};
    XFree(cursor);
    auto capture = X11ScreenCapture::open();
    ASSERT_TRUE(capture.has_value());
    auto bare = capture->capture(false);
    auto with_pointer = capture->capture(true);
    ASSERT_TRUE(bare.has_value() && with_pointer.has_value());
    bool differs = false;
    for (std::uint64_t y = box.y; y < std::min(box.bottom(), bare->height); ++y)
        for (std::uint64_t x = box.x; x < std::min(box.right(), bare->width); ++x)
            for (int c = 0; c < 3; ++c)
                differs |= bare->rgb[(y * bare->width + x) * 3 + c] != with_pointer->rgb[(y * bare->width + x) * 3 + c];
    EXPECT_TRUE(differs);
}

TEST(DesktopDuplication, FirstGrabIsTheWholeFrameThenTheChange) {
    REQUIRE_DISPLAY();
    Painter painter;
    ASSERT_TRUE(painter.ok());
    auto dxgi = DxgiCapture::open();
    ASSERT_TRUE(dxgi.has_value()) << dxgi.error().text;
    auto first = dxgi->grab_frame(false);
    ASSERT_TRUE(first.has_value() && first->has_value());
    const DxgiFrame& whole = **first;
    EXPECT_EQ(whole.changed, (DxgiRect{0, 0, whole.width, whole.height}));
    EXPECT_EQ(whole.pixels.size(), whole.width * whole.height * 3);

    const ScreenRect r{700, 100, 120, 90};
    const Rgb colour{1, 2, 250};
    painter.fill(r, colour);
    std::optional<ScreenRect> seen;
    Bytes latest;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(seen && covers(*seen, r)) && std::chrono::steady_clock::now() < deadline) {
        auto grab = dxgi->grab_frame(false);
        ASSERT_TRUE(grab.has_value()) << grab.error().text;
        if (!*grab) continue;
        const DxgiRect& c = (*grab)->changed;
        seen = unite(seen, ScreenRect{c.x, c.y, c.width, c.height});
        latest = std::move((*grab)->pixels);
    }
    ASSERT_TRUE(seen && covers(*seen, r));
    EXPECT_TRUE(rect_has_colour(latest.data(), whole.width, r, colour));
}

// A finished image handed back is reused: the grabs after it write into its memory, and what
// they return is the screen as a fresh capture sees it, however many changes (some overlapping,
// some far apart) came between the image's own grab and the reuse.
TEST(DesktopDuplication, HandedBackImagesAreBroughtUpToDate) {
    REQUIRE_DISPLAY();
    Painter painter;
    ASSERT_TRUE(painter.ok());
    auto dxgi = DxgiCapture::open();
    ASSERT_TRUE(dxgi.has_value()) << dxgi.error().text;
    auto first = dxgi->grab_frame(false);
    ASSERT_TRUE(first.has_value() && first->has_value());
    const std::uint64_t w = (*first)->width, h = (*first)->height;
    std::optional<ScreenImage> held = ScreenImage{w, h, std::move((*first)->pixels), (*first)->kept_version};

    struct Change {
        ScreenRect rect;
        Rgb colour;
    };
    const Change rounds[][3] = {
        {{{10, 10, 50, 40}, {200, 10, 10}}, {{300, 200, 80, 30}, {10, 200, 10}}, {{30, 20, 60, 60}, {1, 2, 3}}},
        {{{500, 400, 40, 40}, {9, 9, 240}}, {{0, 0, 4, 4}, {250, 250, 0}}, {{505, 405, 10, 100}, {70, 0, 70}}},
    };
    for (const auto& changes : rounds) {
        for (const Change& c : changes) painter.fill(c.rect, c.colour);
        const std::uint8_t* reused = held ? held->pixels.data() : nullptr;
        // Grabs until the last change shows; the first grab reuses the handed-back image, the
        // later ones whichever image the test hands back in turn.
        if (held) dxgi->give_back(std::move(*held));
        held.reset();
        bool first_grab = true;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the change never showed";
            auto grab = dxgi->grab_frame(false);
            ASSERT_TRUE(grab.has_value()) << grab.error().text;
            if (!*grab) continue;
            if (first_grab && reused) {
                EXPECT_EQ((*grab)->pixels.data(), reused);
            }
            first_grab = false;
            ScreenImage image{w, h, std::move((*grab)->pixels), (*grab)->kept_version};
            const bool shown = rect_has_colour(image.pixels.data(), w, changes[2].rect, changes[2].colour);
            if (held) dxgi->give_back(std::move(*held));
            held = std::move(image);
            if (shown) break;
        }
        auto fresh = X11ScreenCapture::open();
        ASSERT_TRUE(fresh.has_value());
        auto screen = fresh->capture(false);
        ASSERT_TRUE(screen.has_value());
        ASSERT_EQ(screen->rgb.size(), held->pixels.size());
        EXPECT_TRUE(screen->rgb == held->pixels) << "the reused image differs from the screen";
    }
    // An image of another state (not from this duplication) is not taken.
    dxgi->give_back(ScreenImage{w, h, Bytes(w * h * 3, 7), 0});
    painter.fill({100, 100, 8, 8}, {3, 3, 3});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        auto grab = dxgi->grab_frame(false);
        ASSERT_TRUE(grab.has_value());
        if (!*grab) continue;
        EXPECT_NE((*grab)->pixels[0], 7);
        break;
    }
}

TEST(DesktopDuplication, ChangedAreasAreClampedToTheFrame) {
    const DamagedArea areas[] = {{-20, -5, 10, 10}, {90, 40, 130, 70}};
    EXPECT_EQ(read_frame_rects(areas, 100, 50), (DxgiRect{0, 0, 100, 50}));
    const DamagedArea outside[] = {{120, 10, 140, 20}, {-30, -30, -1, -1}};
    EXPECT_EQ(read_frame_rects(outside, 100, 50), std::nullopt);
    EXPECT_EQ(read_frame_rects({}, 100, 50), std::nullopt);
    const DamagedArea one[] = {{5, 6, 7, 9}};
    EXPECT_EQ(read_frame_rects(one, 100, 50), (DxgiRect{5, 6, 2, 3}));
}

// Runs capture steps until check(decoded frame) holds or the time is up.
struct Viewer {
    std::optional<ScreenImage> base;
    std::optional<ScreenRect> changed_union;
    bool whole_seen = false;

    void show(const ScreenMessages& messages) {
        for (const Bytes& m : messages) {
            auto frame = decode_screen_frame(base, m, ScreenFrameKind::Region);
            ASSERT_TRUE(frame.has_value()) << frame.error().text;
            if (frame->changed)
                changed_union = unite(changed_union, *frame->changed);
            else
                whole_seen = true;
        }
    }
};

TEST(CaptureStep, DrawnRectangleTravelsThroughRegionFrames) {
    REQUIRE_DISPLAY();
    Painter painter;
    ASSERT_TRUE(painter.ok());
    const ScreenRect r{1000, 700, 300, 50};
    const Rgb colour{77, 140, 3};
    painter.fill(r, Rgb{0, 0, 0});  // differs from the colour below, whatever ran before
    ScreenStreamer streamer;
    Viewer viewer;
    const CaptureStepFlags flags{.region_frames = true, .encode_now = true};
    auto step = capture_screen_step(std::move(streamer), flags);
    ASSERT_TRUE(step.result.has_value()) << step.result.error().text;
    ASSERT_FALSE(step.result->empty());
    EXPECT_EQ((*step.result)[0][9] & kRegionFlagKey, kRegionFlagKey);
    ASSERT_TRUE(step.streamer.dxgi.has_value());  // the duplication opened
    viewer.show(*step.result);
    ASSERT_TRUE(viewer.base);

    ASSERT_FALSE(rect_has_colour(viewer.base->pixels.data(), viewer.base->width, r, colour));
    painter.fill(r, colour);
    viewer.changed_union.reset();
    viewer.whole_seen = false;
    const std::uint64_t width = viewer.base->width;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!rect_has_colour(viewer.base->pixels.data(), width, r, colour) &&
           std::chrono::steady_clock::now() < deadline) {
        step = capture_screen_step(std::move(step.streamer), flags);
        ASSERT_TRUE(step.result.has_value()) << step.result.error().text;
        viewer.show(*step.result);
    }
    EXPECT_TRUE(rect_has_colour(viewer.base->pixels.data(), width, r, colour));
    EXPECT_TRUE(viewer.whole_seen || (viewer.changed_union && covers(*viewer.changed_union, r)));
    // The viewer's picture is the host's last sent image, pixel for pixel where zlib carried it.
    ASSERT_TRUE(step.streamer.previous);
    EXPECT_TRUE(rect_has_colour(step.streamer.previous->pixels.data(), width, r, colour));
}

TEST(CaptureStep, CapturesWithoutEncodingMergeUntilTheNextEncode) {
    REQUIRE_DISPLAY();
    Painter painter;
    ASSERT_TRUE(painter.ok());
    Viewer viewer;
    auto step = capture_screen_step(ScreenStreamer{}, {.region_frames = true, .encode_now = true});
    ASSERT_TRUE(step.result.has_value());
    viewer.show(*step.result);

    const ScreenRect a{300, 850, 40, 30}, b{1500, 120, 50, 20};
    const Rgb ca{200, 200, 10}, cb{10, 180, 180};
    const auto capture_until_pending_covers = [&](ScreenRect r) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            step = capture_screen_step(std::move(step.streamer), {.region_frames = true});
            ASSERT_TRUE(step.result.has_value());
            EXPECT_TRUE(step.result->empty());  // encode_now clear: nothing to send
            const auto& p = step.streamer.pending;
            if (p && (p->extent.whole || covers(p->extent.rect, r))) return;
        }
        FAIL() << "the capture never saw the drawing";
    };
    painter.fill(a, ca);
    capture_until_pending_covers(a);
    painter.fill(b, cb);
    capture_until_pending_covers(b);
    const auto& p = step.streamer.pending;
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->extent.whole || (covers(p->extent.rect, a) && covers(p->extent.rect, b)));

    step = capture_screen_step(std::move(step.streamer), {.encode_only = true, .region_frames = true});
    ASSERT_TRUE(step.result.has_value());
    viewer.show(*step.result);
    const std::uint64_t width = viewer.base->width;
    EXPECT_TRUE(rect_has_colour(viewer.base->pixels.data(), width, a, ca));
    EXPECT_TRUE(rect_has_colour(viewer.base->pixels.data(), width, b, cb));
}

TEST(CaptureStep, WithoutRegionFramesTheWholeScreenGoesAsOneJpeg) {
    REQUIRE_DISPLAY();
    Painter painter;
    ASSERT_TRUE(painter.ok());
    const ScreenRect r{200, 300, 64, 64};
    const Rgb colour{250, 250, 250};
    painter.fill(r, colour);
    auto step = capture_screen_step(ScreenStreamer{}, {.encode_now = true});
    ASSERT_TRUE(step.result.has_value()) << step.result.error().text;
    ASSERT_EQ(step.result->size(), 1u);
    EXPECT_FALSE(step.streamer.dxgi);
    std::optional<ScreenImage> base;
    auto frame = decode_screen_frame(base, (*step.result)[0], ScreenFrameKind::Jpeg);
    ASSERT_TRUE(frame.has_value()) << frame.error().text;
    const ScreenRect inner{r.x + 8, r.y + 8, r.width - 16, r.height - 16};
    EXPECT_TRUE(rect_has_colour(frame->image.pixels.data(), frame->image.width, inner, colour, 3));
}

TEST(CaptureStep, WithoutAnXServerTheStepReportsTheScreenError) {
    // A display that cannot exist: the socket of display 65000 is never there.
    const char* saved = std::getenv("DISPLAY");
    const std::string restore = saved ? saved : "";
    setenv("DISPLAY", ":65000", 1);
    auto gdi = capture_screen_gdi(true);
    auto dxgi = DxgiCapture::open();
    auto step = capture_screen_step(ScreenStreamer{}, {.region_frames = true, .encode_now = true});
    if (saved)
        setenv("DISPLAY", restore.c_str(), 1);
    else
        unsetenv("DISPLAY");
    ASSERT_FALSE(gdi.has_value());
    EXPECT_EQ(gdi.error().text, "Не удалось открыть экран");
    ASSERT_FALSE(dxgi.has_value());
    EXPECT_EQ(dxgi.error().text, "DXGI: Не удалось открыть экран");
    ASSERT_FALSE(step.result.has_value());
    EXPECT_EQ(step.result.error().text, "Не удалось открыть экран");
    EXPECT_TRUE(step.streamer.dxgi_retry_at.has_value());  // no new duplication for a while
}

}  // namespace
}  // namespace qm
