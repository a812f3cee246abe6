// The file panels' pure pieces: texts, fractions, folder checks and the chooser's listing.

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "file_clipboard/file_batch.h"
#include "interface/panels/file_panels.h"
#include "platform/opener.h"

namespace qm {

std::string size_text(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"Б", "КБ", "МБ", "ГБ"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

float transfer_fraction(const TransferStatus& status) {
    if (status.total != 0) return static_cast<float>(status.done) / static_cast<float>(status.total);
    return status.finish_text ? 1.0f : 0.0f;
}

std::string transfer_peer_label(bool outgoing, bool viewer_connection,
                                const std::optional<std::string>& viewing_peer_id,
                                std::string_view own_number) {
    if (!outgoing) return fmt::format("Этот ПК · {}", own_number);
    if (viewer_connection && viewing_peer_id) return "ПК " + *viewing_peer_id;
    return "Другой ПК";
}

bool dock_shows_status(std::string_view status) {
    return status.starts_with("Не удалось") || status.starts_with("Укажите");
}

std::string file_display_name(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    std::string name = p.filename().string();
    if (name.empty()) name = std::string(path);
    return lossy_text(name);
}

std::optional<std::string_view> incoming_folder_refusal(std::string_view text) {
    if (text.empty() || !std::filesystem::path(std::string(text)).is_absolute()) return kNeedFullPathText;
    return std::nullopt;
}

Result<void> reveal_in_file_manager(Opener& opener, const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        return opener.reveal_file(path);
    }
    const std::filesystem::path parent = path.parent_path();
    if (path.has_parent_path() && std::filesystem::is_directory(parent, ec)) return opener.open_folder(parent);
    return fail(ErrorKind::InvalidInput, std::string(kFolderGoneText));
}

void chooser_enter(FolderChooser& chooser, const std::filesystem::path& folder) {
    chooser.current = folder.lexically_normal();
    chooser.path_input = chooser.current.string();
    chooser.subfolders.clear();
    chooser.error.reset();
    std::error_code ec;
    std::filesystem::directory_iterator it(chooser.current, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code st;
        // Links to folders are listed as the folders they name; hidden folders are left out.
        if (!it->is_directory(st) || st) continue;
        std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        chooser.subfolders.push_back(std::move(name));
    }
    std::sort(chooser.subfolders.begin(), chooser.subfolders.end());
}

FolderChooser open_folder_chooser(const std::filesystem::path& start) {
    FolderChooser chooser;
    std::error_code ec;
    std::filesystem::path folder = "/";
    if (start.is_absolute() && std::filesystem::is_directory(start, ec)) {
        folder = start;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        folder = home;
    }
    chooser_enter(chooser, folder);
    return chooser;
}

Result<std::filesystem::path> chooser_choice(const FolderChooser& chooser) {
    const std::filesystem::path chosen(chooser.path_input);
    std::error_code ec;
    if (!chosen.is_absolute() || !std::filesystem::is_directory(chosen, ec))
        return fail(ErrorKind::InvalidInput, std::string(kPlainFolderText));
    return chosen.lexically_normal();
}

}  // namespace qm
