#pragma once
// The program's technical log: one plain text file shared by every connection and the frame
// receiver, a line per call, emptied once it grows beyond 2 MiB so that it never fills the disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qm {

// A file longer than this is emptied before the next line; one of exactly this size is not.
inline constexpr std::uintmax_t kTelemetryLogLimit = 2097152;

// "telemetry.log" in the "Quillmarch" folder under the local application data folder
// (LOCALAPPDATA, else the user's data folder), else under TEMP; none when neither is known.
std::optional<std::filesystem::path> telemetry_log_path();

// Appends "t_ms=<Unix time in ms> <text>\n" in one write. Never fails: a missing folder, a
// refused file or a full disk only mean the line is lost.
void append_telemetry_log(std::string_view text);

}  // namespace qm
