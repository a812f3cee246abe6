#pragma once
// Whole-screen capture and change tracking of this PC's primary display, the layer under the
// host's screen capture. Each capture object has its own X connection, so captures on different
// threads never share one; pixels come over MIT-SHM (a plain image read only when the server has
// no MIT-SHM), changes from the DAMAGE extension, the pointer image from XFIXES and the primary
// display's rectangle from RandR.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

// A rectangle of display pixels, origin top-left.
struct DisplayArea {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    bool operator==(const DisplayArea&) const = default;
};

// A changed rectangle as the server reports it, relative to the primary display's origin. The
// edges may lie outside the display; users clamp them.
struct DamagedArea {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;

    bool operator==(const DamagedArea&) const = default;
};

// The primary display: RandR's primary output, else the first output placed at the screen's
// origin, else the whole X screen.
struct PrimaryDisplay {
    DisplayArea area;      // on the X screen
    bool rotated = false;  // the output's picture is turned (90, 180 or 270 degrees) or reflected
};

// Captured pixels: width x height, three bytes R, G, B per pixel, rows top-down without gaps.
struct CapturedPixels {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    Bytes rgb;
};

// What changed since the previous report. At least these areas changed: the server may report
// more than was drawn, and never reports moves.
struct DamageReport {
    std::uint64_t width = 0;  // the primary display's size now
    std::uint64_t height = 0;
    std::vector<DamagedArea> areas;
    bool layout_changed = false;  // the display was resized or moved: treat everything as changed
};

struct X11CaptureOptions {
    bool track_damage = false;          // ask the server for change reports (wait_for_damage)
    bool allow_shared_memory = true;    // false reads images the slow way (tests of the fallback)
};

// Makes Xlib safe for use from several threads. Idempotent; call it at start, before any other
// X call. Opening a capture calls it as well.
void x11_init_threads();

class X11ScreenCapture {
public:
    // Opens a connection to the display named by DISPLAY and prepares the shared image.
    // Errors: "Не удалось открыть экран" (no display), "Не удалось создать буфер экрана" or
    // "Не удалось создать буфер пикселей" (image or shared memory), and, with track_damage, an
    // English text when the server lacks DAMAGE or XFIXES.
    static Result<X11ScreenCapture> open(X11CaptureOptions options = {});

    X11ScreenCapture(X11ScreenCapture&&) noexcept;
    X11ScreenCapture& operator=(X11ScreenCapture&&) noexcept;
    ~X11ScreenCapture();

    // The primary display as last seen (updated when the server reports a layout change).
    PrimaryDisplay display() const;

    // True when pixels travel through MIT-SHM.
    bool uses_shared_memory() const;

    // Reads the whole primary display. With draw_cursor the pointer's image is blended in at
    // the pointer's place, when the pointer lies on the display. A failed read gives
    // "Не удалось прочитать изображение экрана".
    Result<CapturedPixels> capture(bool draw_cursor);

    // Waits up to timeout for a change of the screen (only with track_damage). Nothing when
    // nothing changed in that time; else what changed since the previous report, which the
    // call consumes. A change of the display layout is reported with layout_changed.
    Result<std::optional<DamageReport>> wait_for_damage(std::chrono::milliseconds timeout);

    // Copies area (relative to the primary display and inside it) of the screen as it is now
    // into rgb, an R, G, B image of image_width x image_height pixels, at the same position.
    Result<void> read_area(DisplayArea area, std::uint8_t* rgb, std::uint64_t image_width,
                           std::uint64_t image_height);

    struct State;

private:
    explicit X11ScreenCapture(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qm
