#include "platform/opener.h"

#include <cerrno>
#include <csignal>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace qm {
namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

Result<pid_t> spawn(const std::string& program, std::span<const std::string> arguments) {
    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return fail(ErrorKind::Other, "posix_spawn_file_actions_init failed");
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail(ErrorKind::Other, "posix_spawnattr_init failed");
    }
    // A program of its own: not in our session, with the default signal handling and mask.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(ErrorKind::Other, fmt::format("{}: {}", program, errno_text(rc)));
    return pid;
}

// Waits for the child; its wait status, or -1 when it cannot be waited for.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

bool wait_child(pid_t pid) {
    const int status = wait_status(pid);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the waiting threads found, for the window to take.
class LateFailures {
public:
    void add(std::filesystem::path target, std::string text) {
        std::lock_guard lock(mutex_);
        if (failures_.size() < 16) failures_.push_back({std::move(target), std::move(text)});
    }
    std::optional<Opener::LateFailure> take() {
        std::lock_guard lock(mutex_);
        if (failures_.empty()) return std::nullopt;
        auto first = std::move(failures_.front());
        failures_.pop_front();
        return first;
    }

private:
    std::mutex mutex_;
    std::deque<Opener::LateFailure> failures_;
};

LateFailures& late_failures() {
    static LateFailures* failures = new LateFailures;  // outlives the detached waiters
    return *failures;
}

// Starts xdg-open for `argument` and records its failure for `target` when it ends with one.
Result<void> open_watched(const std::string& argument, std::filesystem::path target) {
    const std::vector<std::string> args{argument};
    auto pid = spawn("xdg-open", args);
    if (!pid) return fail(pid.error());
    std::thread([child = *pid, target = std::move(target)]() mutable {
        const int status = wait_status(child);
        if (status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
        late_failures().add(std::move(target), opener_exit_text("xdg-open", status));
    }).detach();
    return {};
}

void collect_later(pid_t pid) {
    std::thread([pid] { wait_child(pid); }).detach();
}

Result<void> check_existing(const std::filesystem::path& path, bool folder) {
    if (!path.is_absolute()) return fail(ErrorKind::InvalidInput, fmt::format("not an absolute path: {}", path.string()));
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return fail(ErrorKind::Other, fmt::format("{}: {}", path.string(), ec.message()));
    const bool fits = folder ? std::filesystem::is_directory(status) : std::filesystem::exists(status);
    if (!fits) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("{}: {}", path.string(), folder ? "not a folder" : errno_text(ENOENT)));
    }
    return {};
}

class DesktopOpener final : public Opener {
public:
    Result<void> open_file(const std::filesystem::path& file) override {
        if (auto ok = check_existing(file, false); !ok) return ok;
        return open_watched(file.string(), file);
    }

    Result<void> open_folder(const std::filesystem::path& folder) override {
        if (auto ok = check_existing(folder, true); !ok) return ok;
        return open_watched(folder.string(), folder);
    }

    Result<void> open_url(std::string_view url) override {
        if (!is_web_link(url)) return fail(ErrorKind::InvalidInput, "not a web link");
        return open_watched(std::string(url), std::string(url));
    }

    Result<void> reveal_file(const std::filesystem::path& file) override {
        if (auto ok = check_existing(file, false); !ok) return ok;
        const std::vector<std::string> call{
            "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
            // A GVariant text: the escaped URI holds no quote or backslash.
            fmt::format("['{}']", file_uri(file)), ""};
        const std::string folder = file.parent_path().string();
        auto pid = spawn("gdbus", call);
        if (!pid) return open_watched(folder, file);
        // Without a file manager on the session bus the call fails at once; the folder is then
        // opened instead.
        std::thread([child = *pid, folder, file] {
            if (wait_child(child)) return;
            if (auto opened = open_watched(folder, file); !opened) late_failures().add(file, opened.error().text);
        }).detach();
        return {};
    }

    std::optional<LateFailure> take_late_failure() override { return late_failures().take(); }
};

}  // namespace

std::string opener_exit_text(const std::string& program, int status) {
    if (!WIFEXITED(status)) return fmt::format("{} прерван сигналом {}", program, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    switch (const int code = WEXITSTATUS(status)) {
        case 3: return fmt::format("нет программы, которая это открывает ({}: код {})", program, code);
        case 2: return fmt::format("файл или папка не найдены ({}: код {})", program, code);
        case 4: return fmt::format("программа открытия сообщила об ошибке ({}: код {})", program, code);
        default: return fmt::format("{} завершился с кодом {}", program, code);
    }
}

bool is_web_link(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/') return false;
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return true;
}

std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (const char c : path.string()) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                           u == '.' || u == '_' || u == '~' || u == '/';
        if (plain) {
            uri.push_back(c);
        } else {
            uri += fmt::format("%{:02X}", u);
        }
    }
    return uri;
}

Result<void> start_detached(const std::string& program, std::span<const std::string> arguments) {
    auto pid = spawn(program, arguments);
    if (!pid) return fail(pid.error());
    collect_later(*pid);
    return {};
}

Opener& system_opener() {
    static DesktopOpener opener;
    return opener;
}

}  // namespace qm
