#pragma once
// Names in the receiving folder: which transfer ids and peer-given file names are acceptable,
// the partial file's name, and the " (n)" names used when a file name is already taken.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Longest file name, in bytes, that the receiver accepts from a peer (the usual file system limit).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// True for 1 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool is_valid_transfer_id(std::string_view id);

// True when name is well-formed UTF-8.
bool is_valid_utf8(std::string_view name);

// True when a peer-given name is exactly one plain file name component: 1 to 255 bytes of UTF-8,
// no "/" or "\", no NUL or other control character, no bidirectional control (U+202A to U+202E,
// U+2066 to U+2069), no drive prefix ("C:"), not "." or "..".
bool is_plain_file_name(std::string_view name);

// The partial file of a transfer: "." + transfer id + ".quillmarch-part".
std::string partial_file_name(std::string_view transfer_id);

// A file name split at its last dot. A name without a dot, or whose only dot is its first
// character, has no extension; "name." has an empty one.
struct FileNameParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};
FileNameParts split_file_name(std::string_view name);

// The n-th name for a taken name: "report.pdf", 2 -> "report (2).pdf"; "notes", 3 -> "notes (3)".
std::string numbered_file_name(std::string_view name, std::uint64_t n);

// True when candidate is a numbered copy of name: the stem of name, " (", a decimal number of
// at least 2 that fits 32 bits (leading "+" and zeros allowed), ")", and the same extension.
bool is_numbered_copy_name(std::string_view candidate, std::string_view name);

// folder joined with name; the name is moved into the path.
std::filesystem::path join_owned_name(const std::filesystem::path& folder, std::string name);

}  // namespace qm
