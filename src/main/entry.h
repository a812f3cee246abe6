#pragma once
// Program entry and start-up: the apply-update check, the settings pre-check, the window options
// and the run of the window with the application object.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "interface/window_shell.h"
#include "platform/message_box.h"
#include "records/settings.h"

namespace qm {

// What the self-updater's apply-update check decided for this process.
struct ApplyUpdateOutcome {
    enum class Kind {
        NotRequested,  // the command line does not ask for the mode: start normally
        Done,          // the mode ran and finished: end without a window
        Failed,        // the mode failed: `text` (Russian) goes to the message box and the log
    };
    Kind kind = Kind::NotRequested;
    std::string text;

    static ApplyUpdateOutcome not_requested() { return {}; }
    static ApplyUpdateOutcome done() { return {Kind::Done, {}}; }
    static ApplyUpdateOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// Keeps the process's command line for apply_update_main (the only reader of it); c_main calls
// it first.
void remember_command_line(int argc, const char* const* argv);
const std::vector<std::string>& process_command_line();

// The apply-update check on the remembered command line. It never opens a window.
ApplyUpdateOutcome apply_update_main();
// The same check on the given arguments (argument 0 is the program itself): fewer than two, or a
// second one other than "--apply-update", is not the mode; otherwise the mode runs.
ApplyUpdateOutcome apply_update_main(std::span<const std::string> arguments);

// The apply-update mode itself, for a command line that asks for it; it does all its work before
// returning and opens no window. The self-update module takes over this function.
ApplyUpdateOutcome run_apply_update_mode(std::span<const std::string> arguments);

// The full path of "settings.json" in the folder "Quillmarch" of the local application data
// folder; that folder is created (a failure to create it is ignored). Never fails.
std::filesystem::path settings_file_path();

// What the settings pre-check found, handed on to the application object so that it reads the
// file only once.
struct StartupSettings {
    enum class Source {
        NoFile,       // there was no settings file: start from the defaults and create it
        Loaded,       // `record` holds the file's settings
        Unreachable,  // the file's metadata could not be read: defaults, and never write the file
    };
    std::filesystem::path path;
    Source source = Source::NoFile;
    std::optional<Settings> record;
};

// The application object's one save at start. The settings go back to the file the pre-check
// read, or create the file when there was none; a file that the pre-check did not read (one that
// appeared since, or one it could not reach) is never replaced, so defaults never overwrite the
// user's settings. Fails without writing in those cases, else as save_settings does.
Result<void> save_startup_settings(const StartupSettings& startup, const Settings& settings);

// The application object's constructor as the entry calls it: once, inside the window's run,
// after the window and its OpenGL painter exist.
using ClientAppConstructor = std::function<std::unique_ptr<WindowApp>(GuiContext&, StartupSettings)>;

// The application object of this build; the application module takes over this function.
std::unique_ptr<WindowApp> construct_client_app(GuiContext& gui, StartupSettings settings);

// The outside world of the start-up, replaceable in tests.
struct StartupPorts {
    std::function<ApplyUpdateOutcome()> apply_update = [] { return apply_update_main(); };
    MessageBoxPort* message_box = &system_message_box();
    std::function<Result<void>(const WindowOptions&, const AppConstructor&)> run_window = run_native;
    ClientAppConstructor construct_app = construct_client_app;
};

// The message of a settings file that exists but cannot be read, parsed or unprotected.
inline constexpr const char* kSettingsUnreadableText =
    "Не удалось прочитать настройки или расшифровать доступ Quillmarch. Откройте программу под "
    "исходной учётной записью. Существующие настройки сохранены без изменений.";
inline constexpr const char* kMessageCaption = "Quillmarch";
inline constexpr const char* kWindowTitle = "Quillmarch — Квилм ПК";
inline constexpr int kWindowWidth = 980;
inline constexpr int kWindowHeight = 720;

// The window options of the program: title, icon, 980 × 720 inner and minimum size, file drops.
WindowOptions client_window_options();

// The start-up in order: apply-update check, settings path, settings pre-check, icon, window.
// Success also for the three early exits (mode done, mode failed, unreadable settings); the
// error is the GUI toolkit's when the window cannot be opened.
Result<void> run_client();
Result<void> run_client(const StartupPorts& ports);

// The process entry: 0 when run_client succeeds, 1 (after writing the error to standard error)
// when it fails.
int c_main(int argc, const char* const* argv);
// The same with other start-up ports (a test build of the program watches its windows).
int c_main(int argc, const char* const* argv, const StartupPorts& ports);

}  // namespace qm
