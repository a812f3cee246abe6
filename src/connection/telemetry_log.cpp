#include "connection/telemetry_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace qm {

std::optional<std::filesystem::path> telemetry_log_path() {
    std::optional<std::filesystem::path> base = user_local_app_data();
    if (!base) {
        const char* temp = std::getenv("TEMP");
        if (temp == nullptr || temp[0] == '\0') return std::nullopt;
        base = std::filesystem::path(temp);
    }
    return *base / "Quillmarch" / "telemetry.log";
}

void append_telemetry_log(std::string_view text) {
    const auto path = telemetry_log_path();
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return;
    const auto size = std::filesystem::file_size(*path, ec);
    const bool too_long = !ec && size > kTelemetryLogLimit;
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC |
                                             (too_long ? O_TRUNC : 0),
                          0600);
    if (fd < 0) return;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = since_epoch.count() < 0
                        ? 0
                        : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // One write per line, so lines of several writers never mix within a line.
    const std::string line = fmt::format("t_ms={} {}\n", ms, text);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace qm
