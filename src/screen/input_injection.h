#pragma once
// The host's side of remote input: the desktop events one RemoteInput record stands for, their
// injection, and the click detection that feeds the focused-field watcher.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "platform/x11_input.h"
#include "records/remote_input.h"

namespace qm {

// Texts of failed input, shown to the viewer's user.
inline constexpr const char* kBadPointerCoordinates = "Неверные координаты мыши";
inline constexpr const char* kUnknownMouseButton = "Неизвестная кнопка мыши";
inline constexpr const char* kInputRejected =
    "Система отклонила управление. На удалённом ПК проверьте разрешение управления; для окон "
    "администратора запустите Quillmarch от имени администратора. Экран UAC недоступен.";

// A longer Text record is dropped whole (and counts as applied).
inline constexpr std::size_t kMaxTypedTextBytes = 4096;

// A normalised coordinate in the absolute mouse range: clamp(v, 0, 1) x 65535, rounded half
// away from zero. v must be finite.
std::int32_t absolute_coordinate(float v);

// The events of one record, in order, all to be sent in one batch: none for a key name the host
// ignores, an empty text or one over kMaxTypedTextBytes. Errors: kUnknownMouseButton (checked
// first), kBadPointerCoordinates.
Result<std::vector<InputEvent>> remote_input_events(const RemoteInput& input);

// Applies one record to the desktop through the injector: the errors of remote_input_events,
// kInputRejected when the desktop did not take every event. The second form uses the process's
// own injector and fails also with its opening error.
Result<void> inject_remote_input(const RemoteInput& input, X11InputInjector& injector);
Result<void> inject_remote_input(const RemoteInput& input);

// Click detection of one host session: a press of the primary button and its release within
// 4 screen pixels on each axis, with no counted input between them.
struct ClickTracker {
    bool armed = false;
    std::int32_t x = 0;  // screen pixel of the press
    std::int32_t y = 0;
    std::uint64_t generation = 0;  // the input generation expected until the release
};

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// The screen pixel of a normalised position: floor(a(v) x size / 65536) on each axis.
ScreenPoint screen_pixel(float x, float y, ScreenSize screen);

// Feeds one record to the tracker with the input generation the reader passes for it (the
// value before its increment for Wheel, Button and Key; the current value for Pointer and
// Text). Returns the release pixel when the record completes a click. The second form reads the
// primary screen's size now; when that cannot be read the tracker is disarmed.
std::optional<ScreenPoint> detect_click(ClickTracker& tracker, const RemoteInput& input,
                                        std::uint64_t generation, ScreenSize screen);
std::optional<ScreenPoint> detect_click(ClickTracker& tracker, const RemoteInput& input,
                                        std::uint64_t generation);

}  // namespace qm
