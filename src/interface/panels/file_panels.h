#pragma once
// Files in the window: the progress blocks of running transfers, the actions offered for a
// received file, the file dock with its send list and drop zone, the transfer history and the
// transfer settings (shared clipboard, folder synchronisation, the received-files folder), and
// the folder chooser drawn in the window. GUI thread only, inside the frame.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connection/shared_status.h"
#include "core/error.h"
#include "runtime/channel.h"
#include "connection/session_command.h"

namespace qm {

class ClientApp;
class GuiContext;
class Opener;
struct HistoryEntry;

inline constexpr std::string_view kFolderGoneText = "Папка перемещена или удалена";
inline constexpr std::string_view kFileGoneText = "Файл перемещён или удалён";
inline constexpr std::string_view kNeedFullPathText = "Укажите полный путь к папке";
inline constexpr std::string_view kFolderSavedText = "Папка сохранена. Переподключите ПК для применения.";
inline constexpr std::string_view kChooseSyncFolderFirstText = "Укажите папку синхронизации, чтобы включить её";
inline constexpr std::string_view kPlainFolderText = "Выберите обычную папку файловой системы";

// ---- Pure pieces ----

// A byte count as the dock writes it: divided by 1024 while at least 1024, at most three times,
// one decimal, a blank and "Б", "КБ", "МБ" or "ГБ".
std::string size_text(std::uint64_t bytes);

// Bytes done over total; without a total 1 once finished, else 0.
float transfer_fraction(const TransferStatus& status);

// Whose side a transfer is going to: "ПК N" for the viewer connection's outgoing transfer when
// the number is known, "Другой ПК" for any other outgoing one, "Этот ПК · N" for incoming ones.
std::string transfer_peer_label(bool outgoing, bool viewer_connection,
                                const std::optional<std::string>& viewing_peer_id,
                                std::string_view own_number);

// The dock shows the status line only for failures and requests.
bool dock_shows_status(std::string_view status);

// The last component of a path, invalid UTF-8 replaced.
std::string file_display_name(std::string_view path);

// The received-files folder as typed: refused (with its text) unless it is an absolute path.
std::optional<std::string_view> incoming_folder_refusal(std::string_view text);

// Shows a file selected in the file manager; a missing file opens its folder; a missing folder
// is kFolderGoneText. Nothing is waited for.
Result<void> reveal_in_file_manager(Opener& opener, const std::filesystem::path& path);

// ---- The in-window folder chooser ----

struct FolderChooser {
    std::filesystem::path current;        // the folder listed
    std::string path_input;               // the edit box, starts as the current folder
    std::vector<std::string> subfolders;  // names of the folders inside current, sorted
    std::optional<std::string> error;     // why the last choice was refused
};

// A chooser listing start when it is an existing folder, else the home folder, else "/".
FolderChooser open_folder_chooser(const std::filesystem::path& start);
// Lists another folder (the edit box follows); a folder that cannot be read lists nothing.
void chooser_enter(FolderChooser& chooser, const std::filesystem::path& folder);
// The edit box's text as the choice: an absolute path of an existing folder, else kPlainFolderText.
Result<std::filesystem::path> chooser_choice(const FolderChooser& chooser);

// ---- Drawing (the application object's fields in and out) ----

// One framed block for each transfer running or finished less than 5 s ago, viewer connection
// first (outgoing, then incoming), then the host connection.
void draw_transfer_progress(GuiContext& gui, ClientApp& app);
// The two buttons for a received file: show it in the folder, copy it for pasting; a failure
// stays under them until the next click on either.
void draw_received_file_actions(GuiContext& gui, ClientApp& app, const std::string& path);
// The row of one transfer inside its progress block.
void draw_transfer_row(GuiContext& gui, bool outgoing, const TransferStatus& status, float fraction,
                       const std::string& peer_text, const Sender<SessionCommand>& commands);
// The incoming-file notice row; true when "Показать" was clicked.
bool draw_incoming_files(GuiContext& gui, ClientApp& app, const HistoryEntry& entry);
// The dock frame in its light look, with its content (cleared unread count included).
void draw_file_transfer_dock(GuiContext& gui, ClientApp& app, float extra_height);
// The progress blocks of the full-screen overlay.
void draw_fullscreen_file_progress(GuiContext& gui, ClientApp& app);
// The file dock's content (the frame loop gives the extra height, 0 or 54 to 126 points).
void draw_file_dock_content(GuiContext& gui, ClientApp& app, float extra_height);
// The two pop-ups of the dock.
void draw_transfer_history(GuiContext& gui, ClientApp& app);
void draw_sharing_settings(GuiContext& gui, ClientApp& app);
void draw_folder_sync_panel(GuiContext& gui, ClientApp& app);
// The folder chooser as a modal, while app.folder_chooser is open.
void draw_folder_chooser(GuiContext& gui, ClientApp& app);

// ---- Actions, also reached by tests ----

// "Открыть папку входящих": creates the incoming folder (absolute paths only) and opens it.
void open_incoming_folder(ClientApp& app, Opener& opener);
// "Сохранить" of the received-files folder.
void save_incoming_folder(ClientApp& app);
// The sync switch changed to `on` by the user.
void switch_folder_sync(ClientApp& app, bool on);
// The chooser's folder taken as the sync folder: saved, and told to the current session.
void take_sync_folder(ClientApp& app, const std::filesystem::path& folder);
// The shared-clipboard switch changed by the user (the setting already holds the new value).
void switch_shared_clipboard(ClientApp& app);

}  // namespace qm
