#pragma once
// The apply-update mode: the staged new build, started by the old program with "--apply-update",
// checks itself against the signed manifest, waits for the old process to end, puts itself in
// place of the program file with a backup copy, starts the result and watches it for a while, and
// puts the previous version back and reopens it when anything goes wrong. Every failure ends in
// one composed Russian text that says whether the previous version is back and running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/bytes.h"
#include "core/error.h"
#include "updater/signed_manifest.h"
#include "updater/update_files.h"

namespace qm {

inline constexpr std::string_view kApplyUpdateFlag = "--apply-update";
// The name of the program file that the mode replaces.
inline constexpr std::string_view kProgramFileName = "quillmarch";

inline constexpr const char* kBadUpdateArgumentsText = "Неверные аргументы обновления";
inline constexpr const char* kBadProgramPathText = "Неверный путь программы";
inline constexpr const char* kBadPidText = "Неверный PID";
inline constexpr const char* kOldProgramStillRunsText = "Программа не завершилась за минуту";
inline constexpr const char* kNoProgramFolderText = "Нет папки программы";
inline constexpr const char* kNotARegularProgramFileText = "Для обновления нужен обычный файл quillmarch";
inline constexpr const char* kManifestTooLargeText = "Обновление превышает допустимый размер";

// The mode's waits; tests shorten them.
struct UpdateTimings {
    std::chrono::milliseconds old_process_limit{60000};  // for the old process to end
    std::chrono::milliseconds retry_window{5000};        // a retried file operation gives up after
    std::chrono::milliseconds retry_pause{200};          // between two attempts
    std::chrono::milliseconds start_watch{2000};         // a started build must keep running
};

// What the mode trusts and works with; the defaults are the real ones.
struct ApplyUpdateSettings {
    UpdatePublicKey public_key = builtin_update_public_key();
    // This process's own executable: the new build that is to be installed.
    std::filesystem::path own_executable = "/proc/self/exe";
    UpdateFiles* files = &system_update_files();
    UpdateTimings timings;
};

// The mode on its command line: the executable, "--apply-update", the program path, the old
// process's id and the staged manifest's path, exactly. Checks the arguments (the program path
// must be absolute, end in the file name "quillmarch" and, while the old process runs, be that
// process's own executable), the manifest's signature and release and this build's bytes against
// that release, all before the old process has ended and without touching any file; then waits
// up to a minute for the old process and installs. Success: the new build runs.
Result<void> apply_update_mode(std::span<const std::string> arguments, const ApplyUpdateSettings& settings = {});

// Puts `new_build` in place of the program file (update and rollback files beside it), starts it
// and watches it, and restores and reopens the previous version when that fails. Success: the new
// build runs; the error is one of the composed texts.
Result<void> install_update(const std::filesystem::path& program, ByteView new_build,
                            const ApplyUpdateSettings& settings = {});

// Copies the program file over `rollback` (retried), then swaps `update` in place of the program.
Result<void> copy_previous_version(const std::filesystem::path& program, const std::filesystem::path& rollback,
                                   const std::filesystem::path& folder, const std::filesystem::path& update,
                                   const ApplyUpdateSettings& settings = {});

// Puts `source` in place of `target` by a rename (retried); while the target stays busy, moves
// it aside to a "quillmarch-previous-" file first and back again when the second rename fails.
Result<void> swap_program_file(const std::filesystem::path& folder, const std::filesystem::path& target,
                               const std::filesystem::path& source, const ApplyUpdateSettings& settings = {});

// Starts the executable without arguments in `folder` (a session of its own) and succeeds when it
// still runs after `timings.start_watch`; an earlier end is "Quillmarch завершился при запуске (…)".
Result<void> start_and_watch_new_build(const std::filesystem::path& executable, const std::filesystem::path& folder,
                                       const UpdateTimings& timings = {});

// Gives the program file the owner's write permission on top of `mode` (retried).
std::error_code clear_readonly_attribute(const std::filesystem::path& path, mode_t mode,
                                         const ApplyUpdateSettings& settings = {});
// Puts back the saved permission bits (retried); does nothing when given none.
std::error_code restore_attributes(const std::filesystem::path& path, std::optional<mode_t> saved,
                                   const ApplyUpdateSettings& settings = {});

// An I/O error's own text; "Снятие атрибута «только чтение»: {}" with it.
std::string io_error_text(std::error_code error);
std::string readonly_clear_error(std::error_code error);

}  // namespace qm
