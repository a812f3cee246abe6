#pragma once
// The state that the file feature and the clipboard-and-drop feature share inside one session:
// the version-1 batches waiting to be sent, and the incoming batch that the peer's wrapper
// messages open and close. The clipboard feature handles the wrappers ("QMCOPYBEGIN1",
// "QMPASTE1", "QMCLIPFILES1", "QMCLIPEND1", "QMDROPBEGIN1/2", "QMDROPEND1") and acts when a batch
// ends; the file feature, which handles the offers, chunks and ends of the files inside, asks
// the batch whether an offer is accepted and where it goes, and tells it what was stored or why
// not. Both live in SessionContext and are cleared at every new pairing.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_clipboard/clipboard.h"
#include "file_clipboard/file_batch.h"

namespace qm {

// Version-1 batches waiting to be sent, oldest first. The file feature starts the first when no
// outgoing transfer runs (send_file_batch on the blocking pool).
using FileBatchQueue = std::deque<FileBatch>;

enum class IncomingBatchMode : std::uint8_t {
    None = 0,
    ClipboardFiles = 1,
    ClipboardSuperseded = 2,  // clipboard text arrived while clipboard files were coming
    CopyPaste = 3,
    Drop = 4,
};

// What a drop batch saved, for the receipt the host sends at its end.
struct DropReceiptTally {
    std::uint64_t saved = 0;
    std::optional<std::string> last_path;
    std::optional<std::string> note;  // the last refusal or error
};

struct ReceivedFile {
    std::filesystem::path path;
    bool already_present = false;  // an identical file was found instead of storing a new one
};

inline constexpr std::string_view kRefusedFolderText = "Выбранная папка недоступна";
inline constexpr std::string_view kRefusedControlText = "Владелец ПК не разрешил управление";

// The viewer's count of dropped files that the host confirmed in this session (delivered or
// already saved, kind 4; never reset between drops), and whether the host sends drop receipts
// ("QMDROPCAPS1"). The file feature counts and shows "Передано файлов: …" at each "QMDROPEND1"
// it sends; the clipboard feature sets the flag.
struct DropSendState {
    std::uint64_t confirmed = 0;
    bool peer_receipts = false;
};

struct IncomingBatch {
    IncomingBatchMode mode = IncomingBatchMode::None;
    std::optional<DropReceiptTally> tally;  // only during a drop batch
    std::vector<ReceivedFile> received_files;
    std::optional<std::filesystem::path> drop_folder;
    // Where the drop's files are handed to a window once the drop ends; none: they stay in
    // drop_folder.
    std::optional<DropPoint> hand_over;

    // Offers of clipboard-files batches are refused with a stop answer.
    bool refuses_with_stop() const {
        return mode == IncomingBatchMode::ClipboardFiles ||
               mode == IncomingBatchMode::ClipboardSuperseded;
    }

    // Whether an offer (not a refused sync one) is accepted in this mode.
    bool accepts(bool host_role, bool control_allowed) const {
        switch (mode) {
            case IncomingBatchMode::None: return true;
            case IncomingBatchMode::CopyPaste: return control_allowed;
            case IncomingBatchMode::Drop:
                return host_role && control_allowed && drop_folder.has_value();
            default: return false;
        }
    }

    // The folder for an accepted offer in a drop batch; none outside one.
    std::optional<std::filesystem::path> target_folder() const {
        if (mode == IncomingBatchMode::Drop) return drop_folder;
        return std::nullopt;
    }

    // An offer was refused: the tally says why.
    void note_refusal(bool control_allowed) {
        note(control_allowed ? kRefusedFolderText : kRefusedControlText);
    }

    void note(std::string_view text) {
        if (tally) tally->note = std::string(text);
    }

    // A file of the batch is stored under path: found as an identical file already present, or
    // received and finished.
    void stored(const std::filesystem::path& path, bool already_present) {
        if (tally) {
            tally->saved += 1;
            tally->last_path = path.string();
        }
        const bool joins = mode == IncomingBatchMode::CopyPaste ||
                           mode == IncomingBatchMode::Drop ||
                           (already_present && mode == IncomingBatchMode::ClipboardFiles);
        if (joins) received_files.push_back(ReceivedFile{path, already_present});
    }

    void clear() { *this = IncomingBatch{}; }
};

}  // namespace qm
