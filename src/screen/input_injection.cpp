#include "screen/input_injection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "screen/remote_keys.h"

namespace qm {
namespace {

constexpr std::int32_t kClickSlack = 4;

bool finite(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

MouseInputEvent absolute_move(float x, float y) {
    return MouseInputEvent{absolute_coordinate(x), absolute_coordinate(y), 0,
                           kMouseMove | kMouseAbsolute};
}

// Decodes UTF-8 into UTF-16 units; a malformed sequence gives U+FFFD.
void append_utf16(std::string_view text, std::vector<std::uint16_t>& units) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        std::size_t n = 1;
        auto cont = [&](std::size_t k) {
            return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        };
        auto at = [&](std::size_t k) { return static_cast<char32_t>(text[i + k] & 0x3F); };
        if (b0 < 0x80) {
            cp = b0;
        } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
            cp = (char32_t(b0 & 0x1F) << 6) | at(1);
            n = 2;
        } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
            const char32_t c = (char32_t(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
            if (c >= 0x800 && (c < 0xD800 || c >= 0xE000)) {
                cp = c;
                n = 3;
            }
        } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
            const char32_t c = (char32_t(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
            if (c >= 0x10000 && c <= 0x10FFFF) {
                cp = c;
                n = 4;
            }
        }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
    }
}

KeyInputEvent key(std::uint16_t virtual_key, std::uint32_t flags) {
    return KeyInputEvent{virtual_key, 0, flags};
}

}  // namespace

std::int32_t absolute_coordinate(float v) {
    const double clamped = std::clamp(static_cast<double>(v), 0.0, 1.0);
    return static_cast<std::int32_t>(std::lround(clamped * 65535.0));
}

Result<std::vector<InputEvent>> remote_input_events(const RemoteInput& input) {
    std::vector<InputEvent> events;
    if (const auto* wheel = std::get_if<WheelInput>(&input)) {
        events.push_back(MouseInputEvent{0, 0, wheel->delta, kMouseWheel});
    } else if (const auto* pointer = std::get_if<PointerInput>(&input)) {
        if (!finite(pointer->x, pointer->y)) return fail(ErrorKind::InvalidInput, kBadPointerCoordinates);
        events.push_back(absolute_move(pointer->x, pointer->y));
    } else if (const auto* button = std::get_if<ButtonInput>(&input)) {
        static constexpr std::uint32_t kFlags[3][2] = {{kMouseLeftUp, kMouseLeftDown},
                                                       {kMouseRightUp, kMouseRightDown},
                                                       {kMouseMiddleUp, kMouseMiddleDown}};
        if (button->button > 2) return fail(ErrorKind::InvalidInput, kUnknownMouseButton);
        if (!finite(button->x, button->y)) return fail(ErrorKind::InvalidInput, kBadPointerCoordinates);
        events.push_back(absolute_move(button->x, button->y));
        events.push_back(MouseInputEvent{0, 0, 0, kFlags[button->button][button->down ? 1 : 0]});
    } else if (const auto* text = std::get_if<TextInput>(&input)) {
        if (text->text.size() > kMaxTypedTextBytes) return events;
        std::vector<std::uint16_t> units;
        append_utf16(text->text, units);
        for (std::uint16_t u : units) {
            events.push_back(KeyInputEvent{0, u, kKeyUnicode});
            events.push_back(KeyInputEvent{0, u, kKeyUnicode | kKeyUp});
        }
    } else if (const auto* k = std::get_if<KeyInput>(&input)) {
        const auto host = host_key_for_name(k->name);
        if (!host) return events;
        if (k->ctrl) events.push_back(key(vk::control, 0));
        if (k->shift) events.push_back(key(vk::shift, 0));
        if (k->alt) events.push_back(key(vk::menu, 0));
        const std::uint32_t ext = host->extended ? kKeyExtended : 0;
        events.push_back(key(host->virtual_key, ext));
        events.push_back(key(host->virtual_key, kKeyUp | ext));
        if (k->alt) events.push_back(key(vk::menu, kKeyUp));
        if (k->shift) events.push_back(key(vk::shift, kKeyUp));
        if (k->ctrl) events.push_back(key(vk::control, kKeyUp));
    }
    return events;
}

Result<void> inject_remote_input(const RemoteInput& input, X11InputInjector& injector) {
    auto events = remote_input_events(input);
    if (!events) return fail(events.error());
    if (events->empty()) return {};
    if (injector.send(*events) < events->size()) return fail(ErrorKind::Other, kInputRejected);
    return {};
}

Result<void> inject_remote_input(const RemoteInput& input) {
    auto events = remote_input_events(input);
    if (!events) return fail(events.error());
    if (events->empty()) return {};
    auto sent = send_input(*events);
    if (!sent) return fail(sent.error());
    if (*sent < events->size()) return fail(ErrorKind::Other, kInputRejected);
    return {};
}

ScreenPoint screen_pixel(float x, float y, ScreenSize screen) {
    const auto px = static_cast<std::int64_t>(absolute_coordinate(x)) * screen.width / 65536;
    const auto py = static_cast<std::int64_t>(absolute_coordinate(y)) * screen.height / 65536;
    return ScreenPoint{static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
}

std::optional<ScreenPoint> detect_click(ClickTracker& tracker, const RemoteInput& input,
                                        std::uint64_t generation, ScreenSize screen) {
    auto near_press = [&](ScreenPoint p) {
        return std::abs(p.x - tracker.x) <= kClickSlack && std::abs(p.y - tracker.y) <= kClickSlack;
    };
    if (const auto* button = std::get_if<ButtonInput>(&input); button && button->button == 0) {
        const bool ok = finite(button->x, button->y);
        if (button->down) {
            tracker.armed = ok;
            if (ok) {
                const ScreenPoint p = screen_pixel(button->x, button->y, screen);
                tracker.x = p.x;
                tracker.y = p.y;
            }
            tracker.generation = generation + 1;
            return std::nullopt;
        }
        const bool was_armed = std::exchange(tracker.armed, false);
        if (!was_armed || !ok || generation != tracker.generation) return std::nullopt;
        const ScreenPoint p = screen_pixel(button->x, button->y, screen);
        if (!near_press(p)) return std::nullopt;
        return p;
    }
    if (const auto* pointer = std::get_if<PointerInput>(&input)) {
        tracker.armed = tracker.armed && generation == tracker.generation &&
                        finite(pointer->x, pointer->y) &&
                        near_press(screen_pixel(pointer->x, pointer->y, screen));
        return std::nullopt;
    }
    tracker.armed = false;
    return std::nullopt;
}

std::optional<ScreenPoint> detect_click(ClickTracker& tracker, const RemoteInput& input,
                                        std::uint64_t generation) {
    auto screen = primary_screen_size();
    if (!screen) {
        tracker.armed = false;
        return std::nullopt;
    }
    return detect_click(tracker, input, generation, *screen);
}

}  // namespace qm
