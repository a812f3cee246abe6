#pragma once
// The user's folders that the program keeps its files in or offers as targets: the local
// application data folder, Documents and Desktop.

#include <filesystem>
#include <optional>

namespace qm {

// The user's home: HOME when it is an absolute path, else the password database's entry.
std::optional<std::filesystem::path> home_folder();

// The user's data folder: XDG_DATA_HOME when absolute, else HOME/.local/share.
std::optional<std::filesystem::path> user_data_folder();

// The local application data folder as the environment names it: LOCALAPPDATA when set and not
// empty, else user_data_folder(); none when neither is known.
std::optional<std::filesystem::path> user_local_app_data();

// The folder the program's own folder goes under: user_local_app_data(), else the current
// directory, else ".". Never fails; creates nothing.
std::filesystem::path local_app_data_folder();

// Documents and Desktop: XDG_DOCUMENTS_DIR / XDG_DESKTOP_DIR from the user-dirs.dirs file of the
// user's configuration folder, else HOME/Documents and HOME/Desktop; none without a home.
std::optional<std::filesystem::path> documents_folder();
std::optional<std::filesystem::path> desktop_folder();

}  // namespace qm
