#pragma once
// The two background jobs of self-update: the check for a newer release and the install of an
// offered one (download, verification, staging and the start of the apply-update mode). Each runs
// on a detached thread of its own and reports exactly one UpdateEvent over its own channel, which
// the window polls once per frame: a receiver that reports Closed without an event means the
// thread ended without one.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "records/update_manifest.h"
#include "runtime/channel.h"
#include "updater/signed_manifest.h"
#include "updater/update_service.h"

namespace qm {

inline constexpr const char* kReleaseChangedText = "Выпуск изменился. Проверьте обновления ещё раз";
inline constexpr const char* kNoLocalAppDataText = "Нет каталога приложения";

struct UpdateEvent {
    struct Available {  // a release strictly newer than this build
        Release release;
    };
    struct UpToDate {};
    struct Failed {
        std::string text;
    };
    struct InstallLaunched {};  // the apply-update mode runs; the window closes itself
    std::variant<Available, UpToDate, Failed, InstallLaunched> value;
};

using UpdateEventSender = Sender<UpdateEvent>;
using UpdateEventReceiver = Receiver<UpdateEvent>;

// What the update jobs work with; the defaults are the real ones.
struct UpdateSettings {
    UpdateServiceSettings service;
    std::string current_version{kCurrentProgramVersion};
    // This program's executable; the apply-update mode replaces it.
    std::filesystem::path own_executable = "/proc/self/exe";
    // The local application data folder; none: the one the environment names.
    std::optional<std::filesystem::path> local_app_data;
};

// What the install thread takes from the offer: the release's version and digest only.
struct UpdateInstallRequest {
    UpdateEventSender events;
    std::string version;
    std::string sha256;
};

// Starts a detached check thread and returns the receiving end of its channel. When no thread
// can be started, the channel is closed at once (the window sees a thread that sent nothing).
UpdateEventReceiver start_update_check(const UpdateSettings& settings = {});

// Starts a detached install thread for the offered release, as start_update_check does.
UpdateEventReceiver start_update_install(const Release& offered, const UpdateSettings& settings = {});

// The check: fetches and verifies the manifest, checks this platform's release and sends
// Available when it is strictly newer than settings.current_version, UpToDate otherwise, Failed
// with the text of the first failure.
void update_check_thread(UpdateEventSender events, const UpdateSettings& settings);

// The install: fetches and verifies the manifest again (its release must still carry the offered
// version and digest), downloads and verifies the file, probes that the program folder takes a
// file of that size, stages the file and the manifest's exact bytes in a fresh folder of mode 0700
// under "Quillmarch/updates/<version>" in the local application data folder, makes the file
// executable once it reads back verified, and starts it in the apply-update mode in a session of
// its own: "--apply-update", the program path, this process's id, the staged manifest's path.
// Sends InstallLaunched, or Failed with the text of the first failure (the staging folder removed).
void update_install_thread(UpdateInstallRequest request, const UpdateSettings& settings);

// "Нет доступа к папке Quillmarch: {}" and "Не удалось записать обновление в папку Quillmarch: {}"
// with the I/O error's text.
std::string folder_access_error(std::error_code error);
std::string folder_write_error(std::error_code error);

}  // namespace qm
