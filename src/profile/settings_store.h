#pragma once
// The user's files beside each other in the program's folder: "settings.json" and "peers.json".
// Reading opens the stored keys at once and writing seals them, through the user's key
// protection; every write replaces the whole file atomically, so a failed save leaves the old
// file byte for byte.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "records/peer_book.h"
#include "records/settings.h"
#include "records/stored_key.h"

namespace qm {

// The key protection of the running user on this machine.
const KeyProtector& system_key_protector();

// The settings of the file, or nothing when it is missing, unreadable, malformed or holds a key
// that cannot be opened here (callers show their own words or use default_settings()).
std::optional<Settings> load_settings(const std::filesystem::path& path,
                                      const KeyProtector& protector = system_key_protector());

// Writes the settings file. Fails with the sealing error, with "Нет папки настроек" for a path
// without folder, or with the operating system's text; the old file then stays as it was.
Result<void> save_settings(const std::filesystem::path& path, const Settings& settings,
                           const KeyProtector& protector = system_key_protector());

// The status line after a settings save: "Настройки сохранены в профиле учётной записи", or
// "Не удалось сохранить настройки: " and the error's text.
std::string settings_save_status(const Result<void>& saved);

// "peers.json" in the folder of the settings path.
std::filesystem::path peer_book_path(const std::filesystem::path& settings_path);

// The saved PCs of the file (invalid entries dropped, the first 12 kept) and whether the file
// held a key in the clear. A missing file gives an empty book with auto_connect on; any other
// failure is returned with the operating system's or the reader's text.
Result<PeerBookRead> read_peer_book(const std::filesystem::path& path,
                                    const KeyProtector& protector = system_key_protector());

// Writes the saved-PC file, as save_settings does; a path without folder fails with
// "No peer profile directory".
Result<void> save_peer_book(const PeerBook& book, const std::filesystem::path& path,
                            const KeyProtector& protector = system_key_protector());

// The saved-PC list as the application opens it at start.
struct OpenedPeerList {
    PeerBook book;
    std::optional<std::string> notice;  // shown under the list
    bool read_failed = false;           // the file is then never overwritten in this run
};

// Reads "peers.json" beside the settings. On failure: an empty book with auto_connect on, the
// notice "Не удалось прочитать список ПК: " and the error, and read_failed set. A file that held
// a key in the clear is written back protected at once (a failure of that sets the save notice).
OpenedPeerList open_peer_list(const std::filesystem::path& settings_path,
                              const KeyProtector& protector = system_key_protector());

// Saves the book beside the settings unless the file failed to read at start; clears the notice
// on success, sets it to "Не удалось сохранить список ПК: " and the error on failure.
void save_peer_list(const PeerBook& book, const std::filesystem::path& settings_path,
                    bool read_failed, std::optional<std::string>& notice,
                    const KeyProtector& protector = system_key_protector());

}  // namespace qm
