#include "server/server_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace qm::server {

ServerLog::ServerLog(bool quiet) : quiet_(quiet) {}

ServerLog::ServerLog(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

void ServerLog::info(std::string_view text) const {
    if (quiet_) return;
    write("", text);
}

void ServerLog::warn(std::string_view text) const {
    write("warning: ", text);
}

void ServerLog::write(std::string_view level, std::string_view text) const {
    if (sink_) {
        (*sink_)(fmt::format("{}{}", level, text));
        return;
    }
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string line = fmt::format("{} {}{}\n", stamp, level, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qm::server
