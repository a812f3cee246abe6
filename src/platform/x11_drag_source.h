#pragma once
// Handing files to another program's window the way a local drag does: this process acts as the
// drag source of the desktop's drag-and-drop protocol (XDND) towards the window under a point,
// offering the files as "text/uri-list" with the copy action, and learns from the target whether
// it took them. X11 cannot ask a file manager's window which folder it shows; a drop asks the
// window itself to copy the files where it stands.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.h"

namespace qm {

// The window that takes drops at a point: the XDND-aware window under it (the top-level window
// or a window inside its frame), the window its XdndProxy names when it has one, and the
// protocol version both sides speak.
struct XdndTarget {
    unsigned long window = 0;  // the window the messages name
    unsigned long proxy = 0;   // the window they are sent to (the target itself without a proxy)
    int version = 0;           // min(target's version, 5); versions below 3 are not taken
};

// The drop target at x, y on the 0..65535 scale of the default screen of DISPLAY; none when the
// point is on no window that takes XDND drops. An error when the display cannot be opened.
Result<std::optional<XdndTarget>> xdnd_target_at(std::uint16_t x, std::uint16_t y);

enum class HandOver {
    Accepted,  // the target took the files (XdndFinished with its accept flag, or a version
               // below 5 that finished)
    Refused,   // it refused them (XdndStatus or XdndFinished without the accept flag)
    NoTarget,  // no XDND window at the point, or it did not answer within the limit
};

// Drags `files` (absolute paths) to the window at x, y and drops them there with the copy
// action, serving the list while the target reads it, and waits up to `limit` for the end of
// the exchange. Blocking, on a short display connection of its own.
Result<HandOver> hand_files_to_window_at(std::uint16_t x, std::uint16_t y,
                                         const std::vector<std::filesystem::path>& files,
                                         std::chrono::milliseconds limit);

}  // namespace qm
