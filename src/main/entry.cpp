#include "main/entry.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interface/app_icon.h"
#include "main/client_app.h"
#include "main/update_trust.h"
#include "platform/known_folders.h"
#include "profile/settings_store.h"
#include "updater/apply_update.h"

namespace qm {
namespace {

constexpr const char* kProgramFolder = "Quillmarch";
constexpr const char* kUpdateErrorLog = "update-error.log";

std::vector<std::string>& command_line_store() {
    static std::vector<std::string> arguments;
    return arguments;
}

// The whole text as the log's content; the folder is not created and write errors are ignored,
// as the message box already tells the user.
void write_update_error_log(const std::string& text) {
    const auto local = user_local_app_data();
    if (!local) return;
    const auto path = *local / kProgramFolder / kUpdateErrorLog;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The settings pre-check: a file that is there must load, or the start stops untouched.
// The record it reads is handed on, so the application object does not read the file again.
std::optional<StartupSettings> precheck_settings(std::filesystem::path path) {
    StartupSettings found;
    found.path = std::move(path);
    struct stat info {};
    if (::stat(found.path.c_str(), &info) != 0) {
        found.source = (errno == ENOENT || errno == ENOTDIR) ? StartupSettings::Source::NoFile
                                                             : StartupSettings::Source::Unreachable;
        return found;
    }
    auto record = load_settings(found.path);
    if (!record) return std::nullopt;
    found.source = StartupSettings::Source::Loaded;
    found.record = std::move(*record);
    return found;
}

// The desktop takes window titles and dropped paths in the character type of the C locale; the
// program's texts are UTF-8, so the locale's must be too. Only the character type is taken from
// the environment: number formatting stays "C" for the records.
void use_utf8_character_type() {
    if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C");
}

}  // namespace

void remember_command_line(int argc, const char* const* argv) {
    auto& store = command_line_store();
    store.clear();
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) store.emplace_back(argv[i]);
}

const std::vector<std::string>& process_command_line() { return command_line_store(); }

ApplyUpdateOutcome apply_update_main() { return apply_update_main(process_command_line()); }

ApplyUpdateOutcome apply_update_main(std::span<const std::string> arguments) {
    if (arguments.size() < 2 || arguments[1] != "--apply-update") return ApplyUpdateOutcome::not_requested();
    return run_apply_update_mode(arguments);
}

ApplyUpdateOutcome run_apply_update_mode(std::span<const std::string> arguments) {
    ApplyUpdateSettings settings;
    settings.public_key = program_update_service().public_key;
    auto applied = apply_update_mode(arguments, settings);
    if (!applied) return ApplyUpdateOutcome::failed(std::move(applied.error().text));
    return ApplyUpdateOutcome::done();
}

std::filesystem::path settings_file_path() {
    const auto folder = local_app_data_folder() / kProgramFolder;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / "settings.json";
}

Result<void> save_startup_settings(const StartupSettings& startup, const Settings& settings) {
    switch (startup.source) {
        case StartupSettings::Source::Loaded: return save_settings(startup.path, settings);
        case StartupSettings::Source::NoFile: {
            struct stat info {};
            if (::lstat(startup.path.c_str(), &info) == 0 || errno != ENOENT) {
                return fail(ErrorKind::Other, "a settings file appeared after the start; it is left as it is");
            }
            return save_settings(startup.path, settings);
        }
        case StartupSettings::Source::Unreachable: break;
    }
    return fail(ErrorKind::Other, "the settings file could not be reached at the start; it is left as it is");
}

std::unique_ptr<WindowApp> construct_client_app(GuiContext& gui, StartupSettings settings) {
    return ClientApp::create(gui, std::move(settings));
}

WindowOptions client_window_options() {
    WindowOptions options;
    options.title = kWindowTitle;
    options.inner_width = kWindowWidth;
    options.inner_height = kWindowHeight;
    options.min_inner_width = kWindowWidth;
    options.min_inner_height = kWindowHeight;
    RgbaImage icon = app_icon_image();
    if (!icon.valid() || icon.width != kAppIconSize || icon.height != kAppIconSize) {
        // The icon is drawn by the program itself; a wrong one is a programming error.
        std::fputs("valid Quillmarch icon\n", stderr);
        std::abort();
    }
    options.icon = std::move(icon);
    options.accept_dropped_files = true;
    return options;
}

Result<void> run_client() { return run_client(StartupPorts{}); }

Result<void> run_client(const StartupPorts& ports) {
    const ApplyUpdateOutcome update = ports.apply_update();
    switch (update.kind) {
        case ApplyUpdateOutcome::Kind::NotRequested: break;
        case ApplyUpdateOutcome::Kind::Done: return {};
        case ApplyUpdateOutcome::Kind::Failed:
            write_update_error_log(update.text);
            ports.message_box->show(kMessageCaption, update.text, MessageBoxIcon::Error);
            return {};
    }

    auto settings = precheck_settings(settings_file_path());
    if (!settings) {
        ports.message_box->show(kMessageCaption, kSettingsUnreadableText, MessageBoxIcon::Error);
        return {};
    }

    const WindowOptions options = client_window_options();
    // The constructor runs once; the pre-check's record moves into the application object.
    auto handed_on = std::make_shared<StartupSettings>(std::move(*settings));
    const ClientAppConstructor& construct = ports.construct_app;
    return ports.run_window(options, [handed_on, &construct](GuiContext& gui) -> std::unique_ptr<WindowApp> {
        return construct(gui, std::move(*handed_on));
    });
}

int c_main(int argc, const char* const* argv) { return c_main(argc, argv, StartupPorts{}); }

int c_main(int argc, const char* const* argv, const StartupPorts& ports) {
    remember_command_line(argc, argv);
    use_utf8_character_type();
    const auto result = run_client(ports);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text.c_str());
        return 1;
    }
    return 0;
}

}  // namespace qm
