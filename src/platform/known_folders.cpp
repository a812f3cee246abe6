#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> config_folder() {
    if (auto config = absolute_env("XDG_CONFIG_HOME")) return config;
    if (auto home = home_folder()) return *home / ".config";
    return std::nullopt;
}

// One value of user-dirs.dirs: "$HOME/..." or an absolute path in double quotes, with backslash
// escapes. Anything else is ignored, as the desktop's own tools do.
std::optional<std::filesystem::path> parse_user_dir(std::string_view value,
                                                    const std::filesystem::path& home) {
    if (value.size() < 2 || value.front() != '"') return std::nullopt;
    value.remove_prefix(1);
    std::string text;
    bool closed = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            text.push_back(value[++i]);
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            text.push_back(c);
        }
    }
    if (!closed) return std::nullopt;
    constexpr std::string_view home_var = "$HOME";
    if (text.starts_with(home_var)) {
        std::string_view rest = std::string_view(text).substr(home_var.size());
        if (rest.empty()) return home;
        if (rest.front() != '/') return std::nullopt;
        rest.remove_prefix(1);
        return rest.empty() ? home : home / std::string(rest);
    }
    if (text.starts_with('/')) return std::filesystem::path(text);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_dir(std::string_view key, const char* fallback_name) {
    auto home = home_folder();
    if (!home) return std::nullopt;
    std::optional<std::filesystem::path> found;
    if (auto config = config_folder()) {
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line;
        while (in && std::getline(in, line)) {
            std::string_view view = line;
            while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
                view.remove_prefix(1);
            if (!view.starts_with(key)) continue;
            view.remove_prefix(key.size());
            if (!view.starts_with('=')) continue;
            view.remove_prefix(1);
            // The last valid line wins, as when the file is sourced by a shell.
            if (auto dir = parse_user_dir(view, *home)) found = std::move(dir);
        }
    }
    if (found) return found;
    return *home / fallback_name;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
    if (auto home = absolute_env("HOME")) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/')
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_folder() {
    if (auto data = absolute_env("XDG_DATA_HOME")) return data;
    if (auto home = home_folder()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_local_app_data() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && local[0] != '\0') return std::filesystem::path(local);
    return user_data_folder();
}

std::filesystem::path local_app_data_folder() {
    if (auto folder = user_local_app_data()) return *folder;
    std::error_code ec;
    auto current = std::filesystem::current_path(ec);
    if (!ec && !current.empty()) return current;
    return ".";
}

std::optional<std::filesystem::path> documents_folder() {
    return user_dir("XDG_DOCUMENTS_DIR", "Documents");
}

std::optional<std::filesystem::path> desktop_folder() {
    return user_dir("XDG_DESKTOP_DIR", "Desktop");
}

}  // namespace qm
