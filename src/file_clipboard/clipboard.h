#pragma once
// The clipboard and the drop target as the window and the session loop use them: reading the
// clipboard's text, putting text or received files on it, and finding the folder under a point
// of the host's screen for files dropped onto the remote picture; with the messages of the
// drop-to-the-pointer exchange.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "file_transport/file_sender.h"
#include "file_transport/outgoing_file_queue.h"
#include "platform/x11_clipboard.h"
#include "platform/x11_drag_source.h"

namespace qm {

inline constexpr std::string_view kClipboardBusyText = "Буфер занят";
inline constexpr std::string_view kClipboardUnavailableText = "Буфер недоступен";
// A drop lookup that found no folder (on this system: the point is not on the desktop).
inline constexpr std::string_view kDropElsewhereText =
    "Перетащите файл на рабочий стол или в открытую папку файлового менеджера";
inline constexpr std::string_view kDropLookupFailedText = "Не удалось открыть выбранную папку файлового менеджера";

// The clipboard's change counter now: 0 when there is no clipboard.
std::uint32_t clipboard_sequence_number();
// The counter value that followed the program's own last write; 0 before any.
std::uint32_t own_clipboard_sequence();

// None when the clipboard is unavailable; otherwise its counter and its text (absent when
// files are on it or it holds no usable text, see X11Clipboard::read_text).
std::optional<ClipboardTextRead> read_clipboard_text();
// The local files on the clipboard; none when the clipboard is unavailable.
std::optional<ClipboardFilesRead> read_clipboard_files();

// Puts text on the clipboard; a Russian error text on failure ("Буфер занят", "Буфер
// недоступен").
Result<void> set_clipboard_text(std::string_view utf8);
// Puts a list of files on the clipboard in the forms file managers paste; failures as above.
Result<void> copy_files_to_clipboard(const std::vector<std::filesystem::path>& paths);

// A point of the host's screen on the 0..65535 scale.
struct DropPoint {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const DropPoint&) const = default;
};

// The folder for files dropped at a point of the host's screen.
struct DropFolder {
    std::filesystem::path folder;  // absolute and canonical, an existing directory
    bool desktop = true;           // the folder is the desktop folder
    // Set when the files go to the window at this point: they are received into `folder`, a
    // private staging folder, and then handed to that window as a local drag would hand them.
    std::optional<DropPoint> hand_over;
};

// The folder under x, y on the 0..65535 scale: the desktop folder when the point is on the
// desktop; a fresh private staging folder (hand_over set) when it is on a window that takes
// drops (a file manager's window cannot be asked for its folder here, but it copies what is
// dropped on it). A point on any other window, or a desktop folder that does not exist, gives
// kDropElsewhereText; a display that cannot be reached, or a staging folder that cannot be
// made, gives kDropLookupFailedText. Blocking; meant for the runtime's blocking pool.
Result<DropFolder> find_drop_folder_at_point(std::uint16_t x, std::uint16_t y);

// A fresh folder of mode 0700 under "Quillmarch/drops" in the local data folder, for files
// that are handed to a window once they are all here.
Result<std::filesystem::path> make_drop_staging_folder();

// Hands the received files to the window at the point (an XDND drag with the copy action).
// Success when the window took them; kDropElsewhereText when it refused them, did not answer
// within `limit`, or is gone.
Result<void> hand_over_dropped_files(DropPoint point, const std::vector<std::filesystem::path>& files,
                                     std::chrono::milliseconds limit);
// The same with a known spot and desktop folder (what the above decides after its look-ups).
Result<DropFolder> drop_folder_for(Result<DropSpot> spot, const std::optional<std::filesystem::path>& desktop);

// ---- the drop-to-the-pointer exchange ---------------------------------------------------------

inline constexpr std::string_view kDropProbeTag = "QMDROPPROBE2";
inline constexpr std::string_view kDropDestTag = "QMDROPDEST2";
inline constexpr std::string_view kDropReceiptTag = "QMDROPR1";
inline constexpr std::string_view kDropBeginV1Tag = "QMDROPBEGIN1";

struct DropProbe {
    DropTicket ticket{};
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const DropProbe&) const = default;
};

// "QMDROPPROBE2", the ticket, x and y (u16 big-endian): 32 bytes.
Bytes drop_probe_message(const DropProbe& probe);
// A probe of exactly 32 bytes; none otherwise.
std::optional<DropProbe> parse_drop_probe(ByteView message);
// "QMDROPBEGIN2" with the ticket (drop_begin_message) and "QMDROPEND1" come with the
// resumable sender, which sends them around each dropped file.
// The ticket of a "QMDROPBEGIN2" of exactly 28 bytes; none otherwise.
std::optional<DropTicket> parse_drop_begin(ByteView message);
Bytes drop_end_message();  // "QMDROPEND1"

}  // namespace qm
