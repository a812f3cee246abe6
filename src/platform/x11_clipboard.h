#pragma once
// The system clipboard on X11: the CLIPBOARD selection, owned and read on an X connection and a
// thread of its own. Text travels as UTF8_STRING, file lists as text/uri-list and
// x-special/gnome-copied-files; large data goes in INCR steps both ways. A counter bumped by
// every owner change that XFixes reports stands for the system's clipboard sequence number, and
// the number that followed our own last write is kept so callers can tell it from the user's.
//
// One X11Clipboard owns CLIPBOARD for the whole program (process_clipboard()); nothing else in
// the process may take the selection (the GUI toolkit's own clipboard calls are not used).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm {

// Text longer than this (in UTF-8 bytes) is not taken from the clipboard.
inline constexpr std::size_t kMaxClipboardTextBytes = 1048576;

// How long a read from another owner may take, INCR steps included.
inline constexpr std::chrono::milliseconds kClipboardReadLimit{1500};

struct ClipboardTextRead {
    std::uint32_t sequence = 0;
    std::optional<std::string> text;  // 1 to kMaxClipboardTextBytes bytes of valid UTF-8
};

struct ClipboardFilesRead {
    std::uint32_t sequence = 0;
    std::vector<std::filesystem::path> paths;  // local absolute paths; empty when no files
};

class X11Clipboard {
public:
    // Opens a connection to the display (DISPLAY when display_name is empty) and starts the
    // clipboard's thread. Fails when the display cannot be opened or lacks XFixes.
    static Result<std::unique_ptr<X11Clipboard>> open(std::string_view display_name = {});

    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;
    // Stops the thread and closes the connection; the selection, if held, is released with it.
    ~X11Clipboard();

    // The current change counter: starts at 1 and grows with every owner change of CLIPBOARD
    // (ours included) that the server has reported to this connection.
    std::uint32_t sequence() const;
    // The counter value reached by our own last successful write; 0 before any.
    std::uint32_t own_sequence() const;
    // Whether this connection holds CLIPBOARD right now (as far as its thread has seen).
    bool owns() const;

    // Takes CLIPBOARD with this text (any bytes; callers pass UTF-8). On failure a Russian text:
    // "Буфер занят" when the selection could not be taken, "Буфер недоступен" when the
    // clipboard's thread is gone.
    Result<void> set_text(std::string_view utf8);
    // Takes CLIPBOARD with this file list (as file URIs in both list formats). Failures as
    // set_text.
    Result<void> set_files(const std::vector<std::filesystem::path>& paths);

    // The clipboard's text: none when the clipboard's thread is gone (unavailable). Otherwise
    // the counter and the text, which is absent when files are on the clipboard, when there is
    // no text, when it is not valid UTF-8, empty or longer than kMaxClipboardTextBytes (text is
    // taken up to its first 0 byte), or when the owner did not answer within limit.
    std::optional<ClipboardTextRead> read_text(std::chrono::milliseconds limit = kClipboardReadLimit);
    // The clipboard's file list, read like read_text; only local file URIs become paths.
    std::optional<ClipboardFilesRead> read_files(std::chrono::milliseconds limit = kClipboardReadLimit);

    struct State;  // shared with the thread

private:
    explicit X11Clipboard(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The program's one clipboard, opened on first use on DISPLAY; null when there is no display.
// Never closed (its thread ends with the process).
X11Clipboard* process_clipboard();

// ---- the drop target -------------------------------------------------------------------------

// What lies under a point of the screen where the other PC's user dropped files: the desktop
// (the root window or a window of the desktop type), whose folder takes the files, or some
// other window. X11 cannot ask a file manager's window which folder it shows, so a window is
// only reported as such.
enum class DropSpot { Desktop, Window };

struct DropPixel {
    int x = 0;
    int y = 0;
};

// The screen pixel of a point on the 0..65535 scale: x * (width - 1) / 65535, likewise y,
// truncated (0 maps to 0, 65535 to the last pixel).
DropPixel drop_point_pixel(std::uint16_t x, std::uint16_t y, int width, int height);

// What lies at that point of the default screen of DISPLAY (on a short connection of its
// own); an error when the display cannot be opened.
Result<DropSpot> drop_spot_at(std::uint16_t x, std::uint16_t y);

// ---- file lists as the X clipboard carries them ------------------------------------------------

// "file://" followed by the path with every byte other than A-Z a-z 0-9 - . _ ~ / written as
// %XX (upper-case hexadecimal). The path should be absolute.
std::string file_uri_from_path(const std::filesystem::path& path);
// The local path of a file URI: "file:///p" or "file://localhost/p", percent-decoded; none for
// other schemes or hosts, bad escapes, a decoded 0 byte or a path that is not absolute.
std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

// text/uri-list: each URI followed by CR LF.
std::string encode_uri_list(const std::vector<std::filesystem::path>& paths);
// The local paths of a text/uri-list (lines ended by CR LF or LF; "#" lines are comments;
// lines that are not local file URIs are skipped).
std::vector<std::filesystem::path> decode_uri_list(std::string_view text);

// x-special/gnome-copied-files: "copy", then one URI per line, lines joined by LF.
std::string encode_gnome_copied_files(const std::vector<std::filesystem::path>& paths);
// The local paths of such a list; its first line ("copy" or "cut") is the operation. A text
// without a known operation line gives no paths.
std::vector<std::filesystem::path> decode_gnome_copied_files(std::string_view text);

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_well_formed_utf8(std::string_view bytes);

}  // namespace qm
