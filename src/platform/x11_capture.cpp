#include "platform/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <immintrin.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace qm {
namespace {

constexpr const char* kOpenFailed = "Не удалось открыть экран";
constexpr const char* kBufferFailed = "Не удалось создать буфер экрана";
constexpr const char* kPixelsFailed = "Не удалось создать буфер пикселей";
constexpr const char* kReadFailed = "Не удалось прочитать изображение экрана";

// Xlib reports protocol errors through one process-wide handler, whose default ends the
// process. Our connections record their errors instead (checked after each request); errors of
// other connections go on to whatever handler was installed before ours.
struct ErrorRouting {
    std::mutex mutex;
    std::vector<std::pair<Display*, int>> displays;  // display and its first unread error code
    XErrorHandler previous = nullptr;
};

ErrorRouting& error_routing() {
    static auto* routing = new ErrorRouting;  // never destroyed: the handler may run at exit
    return *routing;
}

int route_x_error(Display* display, XErrorEvent* event) {
    auto& routing = error_routing();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(routing.mutex);
        for (auto& [d, code] : routing.displays) {
            if (d == display) {
                if (code == 0) code = event->error_code;
                return 0;
            }
        }
        previous = routing.previous;
    }
    return previous ? previous(display, event) : 0;
}

void install_error_routing() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& routing = error_routing();
        std::lock_guard lock(routing.mutex);
        routing.previous = XSetErrorHandler(route_x_error);
    });
}

void watch_errors(Display* display) {
    auto& routing = error_routing();
    std::lock_guard lock(routing.mutex);
    routing.displays.emplace_back(display, 0);
}

void unwatch_errors(Display* display) {
    auto& routing = error_routing();
    std::lock_guard lock(routing.mutex);
    std::erase_if(routing.displays, [&](const auto& entry) { return entry.first == display; });
}

// Returns and clears the first error recorded for the display since the last call.
int take_error(Display* display) {
    auto& routing = error_routing();
    std::lock_guard lock(routing.mutex);
    for (auto& [d, code] : routing.displays) {
        if (d == display) return std::exchange(code, 0);
    }
    return 0;
}

// Shift and width of a colour mask, to scale any channel depth to 8 bits.
struct Channel {
    unsigned shift = 0;
    unsigned long max = 0;
};

Channel channel_of(unsigned long mask) {
    Channel c;
    if (mask == 0) return c;
    while (((mask >> c.shift) & 1UL) == 0) ++c.shift;
    c.max = mask >> c.shift;
    return c;
}

std::uint8_t scale_channel(unsigned long pixel, unsigned long mask, Channel c) {
    if (c.max == 0) return 0;
    return static_cast<std::uint8_t>(((pixel & mask) >> c.shift) * 255UL / c.max);
}

void bgrx_row_to_rgb(const std::uint8_t* s, std::uint8_t* d, std::uint64_t count) {
    for (std::uint64_t x = 0; x < count; ++x) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        s += 4;
        d += 3;
    }
}

// Four pixels per shuffle. Each store writes 16 bytes of which 12 are pixels; stopping six
// pixels short of the row's end keeps the spare bytes inside the row.
__attribute__((target("ssse3"))) void bgrx_row_to_rgb_ssse3(const std::uint8_t* s, std::uint8_t* d,
                                                            std::uint64_t count) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::uint64_t x = 0;
    for (; x + 6 <= count; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 3), _mm_shuffle_epi8(v, order));
    }
    bgrx_row_to_rgb(s + x * 4, d + x * 3, count - x);
}

// Converts an XImage of width x height into R, G, B rows of dst_stride bytes.
void convert_image(XImage* image, std::uint64_t width, std::uint64_t height, std::uint8_t* dst,
                   std::uint64_t dst_stride) {
    const bool packed_bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                             image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                             image->blue_mask == 0xff;
    if (packed_bgrx) {
        static const bool ssse3 = __builtin_cpu_supports("ssse3");
        for (std::uint64_t y = 0; y < height; ++y) {
            const auto* s = reinterpret_cast<const std::uint8_t*>(image->data) +
                            y * static_cast<std::uint64_t>(image->bytes_per_line);
            std::uint8_t* d = dst + y * dst_stride;
            if (ssse3)
                bgrx_row_to_rgb_ssse3(s, d, width);
            else
                bgrx_row_to_rgb(s, d, width);
        }
        return;
    }
    const Channel r = channel_of(image->red_mask);
    const Channel g = channel_of(image->green_mask);
    const Channel b = channel_of(image->blue_mask);
    for (std::uint64_t y = 0; y < height; ++y) {
        std::uint8_t* d = dst + y * dst_stride;
        for (std::uint64_t x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            d[0] = scale_channel(p, image->red_mask, r);
            d[1] = scale_channel(p, image->green_mask, g);
            d[2] = scale_channel(p, image->blue_mask, b);
            d += 3;
        }
    }
}

// Frees an image header that points into shared memory without freeing that memory.
void destroy_shm_header(XImage* image) {
    if (!image) return;
    image->data = nullptr;
    image->obdata = nullptr;
    XDestroyImage(image);
}

}  // namespace

void x11_init_threads() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

struct X11ScreenCapture::State {
    Display* display = nullptr;
    Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;

    bool shm_usable = false;
    XShmSegmentInfo shm{};
    XImage* shm_image = nullptr;  // header over the whole segment, sized like the display

    bool have_randr = false;
    int randr_event_base = 0;
    bool have_fixes = false;
    bool track_damage = false;
    int damage_event_base = 0;
    Damage damage = 0;
    XserverRegion region = 0;

    PrimaryDisplay primary;
    bool layout_dirty = false;
    bool damage_seen = false;  // a change report arrived and was not yet taken

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (!display) return;
        release_shm();
        if (damage) XDamageDestroy(display, damage);
        if (region) XFixesDestroyRegion(display, region);
        XSync(display, False);
        unwatch_errors(display);
        XCloseDisplay(display);
    }

    void release_shm() {
        if (!shm_image) return;
        XShmDetach(display, &shm);
        XSync(display, False);
        take_error(display);
        destroy_shm_header(shm_image);
        shm_image = nullptr;
        shmdt(shm.shmaddr);
        shm = {};
    }

    // Makes the shared image match the primary display's size. A server that refuses the
    // attachment (a remote display) is read without shared memory from then on.
    Result<void> prepare_shm() {
        if (!shm_usable) return {};
        const auto w = primary.area.width;
        const auto h = primary.area.height;
        if (shm_image && static_cast<std::uint64_t>(shm_image->width) == w &&
            static_cast<std::uint64_t>(shm_image->height) == h)
            return {};
        release_shm();
        XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap,
                                        nullptr, &shm, static_cast<unsigned>(w),
                                        static_cast<unsigned>(h));
        if (!image) return fail(ErrorKind::Other, kBufferFailed);
        const std::uint64_t bytes = static_cast<std::uint64_t>(image->bytes_per_line) *
                                    static_cast<std::uint64_t>(image->height);
        shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            destroy_shm_header(image);
            shm = {};
            return fail(ErrorKind::Other, kPixelsFailed);
        }
        void* address = shmat(shm.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(shm.shmid, IPC_RMID, nullptr);
            destroy_shm_header(image);
            shm = {};
            return fail(ErrorKind::Other, kPixelsFailed);
        }
        shm.shmaddr = static_cast<char*>(address);
        image->data = shm.shmaddr;
        shm.readOnly = False;
        take_error(display);
        const Bool attached = XShmAttach(display, &shm);
        XSync(display, False);
        // Marked for removal at once, so that no segment outlives a crash.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (!attached || take_error(display) != 0) {
            destroy_shm_header(image);
            shmdt(shm.shmaddr);
            shm = {};
            shm_usable = false;
            return {};
        }
        shm_image = image;
        return {};
    }

    void query_layout() {
        Window root_return = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth_return = 0;
        XGetGeometry(display, root, &root_return, &x, &y, &width, &height, &border,
                     &depth_return);
        PrimaryDisplay found{DisplayArea{0, 0, width, height}, false};
        if (have_randr) {
            if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, root)) {
                RRCrtc crtc = 0;
                if (RROutput primary_output = XRRGetOutputPrimary(display, root)) {
                    if (XRROutputInfo* info = XRRGetOutputInfo(display, res, primary_output)) {
                        if (info->connection == RR_Connected) crtc = info->crtc;
                        XRRFreeOutputInfo(info);
                    }
                }
                for (int i = 0; crtc == 0 && i < res->noutput; ++i) {
                    XRROutputInfo* info = XRRGetOutputInfo(display, res, res->outputs[i]);
                    if (!info) continue;
                    if (info->crtc) {
                        if (XRRCrtcInfo* c = XRRGetCrtcInfo(display, res, info->crtc)) {
                            if (c->mode != None && c->x == 0 && c->y == 0) crtc = info->crtc;
                            XRRFreeCrtcInfo(c);
                        }
                    }
                    XRRFreeOutputInfo(info);
                }
                if (crtc) {
                    if (XRRCrtcInfo* c = XRRGetCrtcInfo(display, res, crtc)) {
                        if (c->mode != None && c->x >= 0 && c->y >= 0 &&
                            static_cast<unsigned>(c->x) < width &&
                            static_cast<unsigned>(c->y) < height && c->width > 0 &&
                            c->height > 0) {
                            const std::uint64_t cx = static_cast<std::uint64_t>(c->x);
                            const std::uint64_t cy = static_cast<std::uint64_t>(c->y);
                            found.area = DisplayArea{cx, cy, std::min<std::uint64_t>(c->width, width - cx),
                                                     std::min<std::uint64_t>(c->height, height - cy)};
                            found.rotated = (c->rotation & 0x0f) != RR_Rotate_0 ||
                                            (c->rotation & (RR_Reflect_X | RR_Reflect_Y)) != 0;
                        }
                        XRRFreeCrtcInfo(c);
                    }
                }
                XRRFreeScreenResources(res);
            }
        }
        primary = found;
        layout_dirty = false;
    }

    // Takes every queued event; notes damage and layout changes.
    void drain_events() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (track_damage && event.type == damage_event_base + XDamageNotify) {
                damage_seen = true;
            } else if (have_randr && (event.type == randr_event_base + RRScreenChangeNotify ||
                                      event.type == randr_event_base + RRNotify)) {
                XRRUpdateConfiguration(&event);
                layout_dirty = true;
            }
        }
    }

    Result<void> refresh_layout() {
        drain_events();
        if (!layout_dirty) return {};
        query_layout();
        return prepare_shm();
    }

    // Reads area of the primary display into dst (rows of dst_stride bytes).
    Result<void> read_into(DisplayArea area, std::uint8_t* dst, std::uint64_t dst_stride) {
        const int sx = static_cast<int>(primary.area.x + area.x);
        const int sy = static_cast<int>(primary.area.y + area.y);
        const auto w = static_cast<unsigned>(area.width);
        const auto h = static_cast<unsigned>(area.height);
        take_error(display);
        if (shm_usable && shm_image) {
            const bool whole = area.width == static_cast<std::uint64_t>(shm_image->width) &&
                               area.height == static_cast<std::uint64_t>(shm_image->height);
            XImage* image = whole ? shm_image
                                  : XShmCreateImage(display, visual, static_cast<unsigned>(depth),
                                                    ZPixmap, shm.shmaddr, &shm, w, h);
            if (!image) return fail(ErrorKind::Other, kBufferFailed);
            const Bool ok = XShmGetImage(display, root, image, sx, sy, AllPlanes);
            const bool failed = !ok || take_error(display) != 0;
            if (!failed) convert_image(image, area.width, area.height, dst, dst_stride);
            if (!whole) destroy_shm_header(image);
            if (failed) return fail(ErrorKind::Other, kReadFailed);
            return {};
        }
        XImage* image = XGetImage(display, root, sx, sy, w, h, AllPlanes, ZPixmap);
        if (!image || take_error(display) != 0) {
            if (image) XDestroyImage(image);
            return fail(ErrorKind::Other, kReadFailed);
        }
        convert_image(image, area.width, area.height, dst, dst_stride);
        XDestroyImage(image);
        return {};
    }

    // Blends the pointer's premultiplied ARGB image into the captured picture.
    void draw_cursor(CapturedPixels& picture) {
        if (!have_fixes) return;
        XFixesCursorImage* cursor = XFixesGetCursorImage(display);
        if (!cursor) return;
        const std::int64_t px = static_cast<std::int64_t>(cursor->x) -
                                static_cast<std::int64_t>(primary.area.x);
        const std::int64_t py = static_cast<std::int64_t>(cursor->y) -
                                static_cast<std::int64_t>(primary.area.y);
        // Compared unsigned: a pointer left of or above the display is not drawn.
        if (static_cast<std::uint64_t>(px) < picture.width &&
            static_cast<std::uint64_t>(py) < picture.height) {
            const std::int64_t ox = px - cursor->xhot;
            const std::int64_t oy = py - cursor->yhot;
            const auto w = static_cast<std::int64_t>(picture.width);
            const auto h = static_cast<std::int64_t>(picture.height);
            for (std::int64_t cy = 0; cy < cursor->height; ++cy) {
                const std::int64_t ty = oy + cy;
                if (ty < 0 || ty >= h) continue;
                for (std::int64_t cx = 0; cx < cursor->width; ++cx) {
                    const std::int64_t tx = ox + cx;
                    if (tx < 0 || tx >= w) continue;
                    // Each pixel is 32 bits of ARGB held in an unsigned long.
                    const auto argb =
                        static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
                    const std::uint32_t a = argb >> 24;
                    if (a == 0 && (argb & 0xffffff) == 0) continue;
                    std::uint8_t* d = picture.rgb.data() + (ty * w + tx) * 3;
                    const std::uint32_t src[3] = {(argb >> 16) & 0xff, (argb >> 8) & 0xff,
                                                  argb & 0xff};
                    for (int i = 0; i < 3; ++i) {
                        const std::uint32_t v = src[i] + d[i] * (255 - a) / 255;
                        d[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
                    }
                }
            }
        }
        XFree(cursor);
    }
};

X11ScreenCapture::X11ScreenCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11ScreenCapture::X11ScreenCapture(X11ScreenCapture&&) noexcept = default;
X11ScreenCapture& X11ScreenCapture::operator=(X11ScreenCapture&&) noexcept = default;
X11ScreenCapture::~X11ScreenCapture() = default;

Result<X11ScreenCapture> X11ScreenCapture::open(X11CaptureOptions options) {
    x11_init_threads();
    install_error_routing();
    auto state = std::make_unique<State>();
    state->display = XOpenDisplay(nullptr);
    if (!state->display) return fail(ErrorKind::Other, kOpenFailed);
    Display* d = state->display;
    watch_errors(d);
    const int screen = DefaultScreen(d);
    state->root = RootWindow(d, screen);
    state->visual = DefaultVisual(d, screen);
    state->depth = DefaultDepth(d, screen);

    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(d, &event_base, &error_base)) {
        int major = 0, minor = 0;
        if (XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 3))) {
            state->have_randr = true;
            state->randr_event_base = event_base;
            XRRSelectInput(d, state->root,
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                               RROutputChangeNotifyMask);
        }
    }
    if (XFixesQueryExtension(d, &event_base, &error_base)) {
        int major = 0, minor = 0;
        state->have_fixes = XFixesQueryVersion(d, &major, &minor) && major >= 2;
    }
    if (options.track_damage) {
        int damage_error = 0;
        if (!XDamageQueryExtension(d, &state->damage_event_base, &damage_error))
            return fail(ErrorKind::Other, "the X server has no DAMAGE extension");
        int major = 0, minor = 0;
        XDamageQueryVersion(d, &major, &minor);
        if (!state->have_fixes)
            return fail(ErrorKind::Other, "the X server has no usable XFIXES extension");
        state->region = XFixesCreateRegion(d, nullptr, 0);
        state->damage = XDamageCreate(d, state->root, XDamageReportNonEmpty);
        state->track_damage = true;
    }
    state->shm_usable = options.allow_shared_memory && XShmQueryExtension(d);
    XSync(d, False);
    if (take_error(d) != 0) return fail(ErrorKind::Other, kOpenFailed);
    state->query_layout();
    if (auto prepared = state->prepare_shm(); !prepared) return fail(prepared.error());
    return X11ScreenCapture(std::move(state));
}

PrimaryDisplay X11ScreenCapture::display() const { return state_->primary; }

bool X11ScreenCapture::uses_shared_memory() const {
    return state_->shm_usable && state_->shm_image != nullptr;
}

Result<CapturedPixels> X11ScreenCapture::capture(bool draw_cursor) {
    if (auto refreshed = state_->refresh_layout(); !refreshed) return fail(refreshed.error());
    CapturedPixels picture;
    picture.width = state_->primary.area.width;
    picture.height = state_->primary.area.height;
    picture.rgb.resize(picture.width * picture.height * 3);
    const DisplayArea whole{0, 0, picture.width, picture.height};
    if (auto read = state_->read_into(whole, picture.rgb.data(), picture.width * 3); !read)
        return fail(read.error());
    if (draw_cursor) state_->draw_cursor(picture);
    return picture;
}

Result<std::optional<DamageReport>> X11ScreenCapture::wait_for_damage(
    std::chrono::milliseconds timeout) {
    State& s = *state_;
    if (!s.track_damage) return fail(ErrorKind::InvalidInput, "damage is not tracked");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        s.drain_events();
        if (s.damage_seen || s.layout_dirty) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{ConnectionNumber(s.display), POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return fail(ErrorKind::Other, "waiting for the X server failed");
    }
    const bool damaged = std::exchange(s.damage_seen, false);
    if (s.layout_dirty) {
        s.query_layout();
        if (auto prepared = s.prepare_shm(); !prepared) return fail(prepared.error());
        XDamageSubtract(s.display, s.damage, None, None);
        DamageReport report;
        report.width = s.primary.area.width;
        report.height = s.primary.area.height;
        report.areas.push_back(DamagedArea{0, 0, static_cast<std::int64_t>(report.width),
                                           static_cast<std::int64_t>(report.height)});
        report.layout_changed = true;
        return report;
    }
    if (!damaged) return std::optional<DamageReport>{};
    // Taking the damage before reading pixels: anything drawn after this is reported again.
    XDamageSubtract(s.display, s.damage, None, s.region);
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(s.display, s.region, &count, &bounds);
    DamageReport report;
    report.width = s.primary.area.width;
    report.height = s.primary.area.height;
    const auto ox = static_cast<std::int64_t>(s.primary.area.x);
    const auto oy = static_cast<std::int64_t>(s.primary.area.y);
    for (int i = 0; rects && i < count; ++i) {
        const XRectangle& r = rects[i];
        report.areas.push_back(DamagedArea{r.x - ox, r.y - oy, r.x - ox + r.width,
                                           r.y - oy + r.height});
    }
    if (rects) XFree(rects);
    if (take_error(s.display) != 0) return fail(ErrorKind::Other, kReadFailed);
    if (report.areas.empty()) return std::optional<DamageReport>{};
    return report;
}

Result<void> X11ScreenCapture::read_area(DisplayArea area, std::uint8_t* rgb,
                                         std::uint64_t image_width, std::uint64_t image_height) {
    State& s = *state_;
    const auto& p = s.primary.area;
    if (area.width == 0 || area.height == 0 || area.x > p.width || area.y > p.height ||
        area.width > p.width - area.x || area.height > p.height - area.y ||
        area.x + area.width > image_width || area.y + area.height > image_height)
        return fail(ErrorKind::InvalidInput, kReadFailed);
    return s.read_into(area, rgb + (area.y * image_width + area.x) * 3, image_width * 3);
}

}  // namespace qm
