#include "file_transfer/file_names.h"

#include <utility>

namespace qm {
namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decodes one UTF-8 sequence at text[pos]; gives the code point and advances pos, or nothing
// for an invalid, overlong or surrogate sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos <= extra) return std::nullopt;
    for (std::size_t i = 1; i <= extra; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += extra + 1;
    return cp;
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// The bidirectional embeddings, overrides and isolates reorder what follows them on screen, so
// "photo" U+202E "gpj.exe" shows as "photoexe.jpg": a name that holds one lies about itself.
bool is_bidi_control(char32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool is_valid_transfer_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_') return false;
    return true;
}

bool is_valid_utf8(std::string_view name) {
    for (std::size_t pos = 0; pos < name.size();)
        if (!decode_utf8(name, pos)) return false;
    return true;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxFileNameBytes || name == "." || name == "..")
        return false;
    // A drive prefix would name another place on a Windows peer; refuse it everywhere alike.
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
    for (std::size_t pos = 0; pos < name.size();) {
        const auto cp = decode_utf8(name, pos);
        if (!cp || is_control(*cp) || is_bidi_control(*cp) || *cp == U'/' || *cp == U'\\')
            return false;
    }
    return true;
}

std::string partial_file_name(std::string_view transfer_id) {
    std::string name = ".";
    name.append(transfer_id);
    name.append(".quillmarch-part");
    return name;
}

FileNameParts split_file_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string numbered_file_name(std::string_view name, std::uint64_t n) {
    const FileNameParts parts = split_file_name(name);
    std::string out(parts.stem);
    out.append(" (");
    out.append(std::to_string(n));
    out.push_back(')');
    if (parts.extension) {
        out.push_back('.');
        out.append(*parts.extension);
    }
    return out;
}

bool is_numbered_copy_name(std::string_view candidate, std::string_view name) {
    const FileNameParts want = split_file_name(name);
    const FileNameParts have = split_file_name(candidate);
    if (have.extension != want.extension) return false;
    std::string_view stem = have.stem;
    if (!stem.starts_with(want.stem)) return false;
    stem.remove_prefix(want.stem.size());
    if (!stem.starts_with(" (") || !stem.ends_with(")") || stem.size() < 3) return false;
    std::string_view number = stem.substr(2, stem.size() - 3);
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return false;
    std::uint64_t value = 0;
    for (char c : number) {
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return false;
    }
    return value >= 2;
}

std::filesystem::path join_owned_name(const std::filesystem::path& folder, std::string name) {
    return folder / std::filesystem::path(std::move(name));
}

}  // namespace qm
