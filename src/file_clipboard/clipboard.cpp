#include "file_clipboard/clipboard.h"

#include <stdlib.h>

#include <cerrno>

#include <system_error>

#include "platform/known_folders.h"

namespace qm {
namespace {

Bytes tag_bytes(std::string_view tag) {
    auto view = as_bytes(tag);
    return Bytes(view.begin(), view.end());
}

}  // namespace

std::uint32_t clipboard_sequence_number() {
    auto* clipboard = process_clipboard();
    return clipboard ? clipboard->sequence() : 0;
}

std::uint32_t own_clipboard_sequence() {
    auto* clipboard = process_clipboard();
    return clipboard ? clipboard->own_sequence() : 0;
}

std::optional<ClipboardTextRead> read_clipboard_text() {
    auto* clipboard = process_clipboard();
    if (!clipboard) return std::nullopt;
    return clipboard->read_text();
}

std::optional<ClipboardFilesRead> read_clipboard_files() {
    auto* clipboard = process_clipboard();
    if (!clipboard) return std::nullopt;
    return clipboard->read_files();
}

Result<void> set_clipboard_text(std::string_view utf8) {
    auto* clipboard = process_clipboard();
    if (!clipboard) return fail(ErrorKind::Other, std::string(kClipboardUnavailableText));
    return clipboard->set_text(utf8);
}

Result<void> copy_files_to_clipboard(const std::vector<std::filesystem::path>& paths) {
    auto* clipboard = process_clipboard();
    if (!clipboard) return fail(ErrorKind::Other, std::string(kClipboardUnavailableText));
    return clipboard->set_files(paths);
}

Result<DropFolder> drop_folder_for(Result<DropSpot> spot, const std::optional<std::filesystem::path>& desktop) {
    if (!spot) return fail(ErrorKind::Other, std::string(kDropLookupFailedText));
    if (*spot != DropSpot::Desktop || !desktop) {
        return fail(ErrorKind::InvalidInput, std::string(kDropElsewhereText));
    }
    std::error_code ec;
    auto folder = std::filesystem::canonical(*desktop, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        return fail(ErrorKind::InvalidInput, std::string(kDropElsewhereText));
    }
    return DropFolder{std::move(folder), true};
}

Result<DropFolder> find_drop_folder_at_point(std::uint16_t x, std::uint16_t y) {
    auto spot = drop_spot_at(x, y);
    if (spot && *spot == DropSpot::Window) {
        auto target = xdnd_target_at(x, y);
        if (!target) return fail(ErrorKind::Other, std::string(kDropLookupFailedText));
        if (!*target) return fail(ErrorKind::InvalidInput, std::string(kDropElsewhereText));
        auto staging = make_drop_staging_folder();
        if (!staging) return fail(ErrorKind::Other, std::string(kDropLookupFailedText));
        return DropFolder{std::move(*staging), false, DropPoint{x, y}};
    }
    return drop_folder_for(std::move(spot), desktop_folder());
}

Result<std::filesystem::path> make_drop_staging_folder() {
    std::error_code ec;
    const auto parent = local_app_data_folder() / "Quillmarch" / "drops";
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    std::string pattern = (parent / "drop-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(ErrorKind::Other, std::error_code(errno, std::generic_category()).message());
    auto folder = std::filesystem::canonical(pattern, ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    return folder;
}

Result<void> hand_over_dropped_files(DropPoint point, const std::vector<std::filesystem::path>& files,
                                     std::chrono::milliseconds limit) {
    auto handed = hand_files_to_window_at(point.x, point.y, files, limit);
    if (handed && *handed == HandOver::Accepted) return {};
    return fail(ErrorKind::InvalidInput, std::string(kDropElsewhereText));
}

Bytes drop_probe_message(const DropProbe& probe) {
    Bytes out;
    ByteWriter(out).text(kDropProbeTag).bytes(probe.ticket).u16(probe.x).u16(probe.y);
    return out;
}

std::optional<DropProbe> parse_drop_probe(ByteView message) {
    if (message.size() != kDropProbeTag.size() + 16 + 4) return std::nullopt;
    if (as_text(message.first(kDropProbeTag.size())) != kDropProbeTag) return std::nullopt;
    DropProbe probe;
    const auto* p = message.data() + kDropProbeTag.size();
    std::copy(p, p + 16, probe.ticket.begin());
    probe.x = load_u16_be(p + 16);
    probe.y = load_u16_be(p + 18);
    return probe;
}

std::optional<DropTicket> parse_drop_begin(ByteView message) {
    if (message.size() != kDropBeginV2Tag.size() + 16) return std::nullopt;
    if (as_text(message.first(kDropBeginV2Tag.size())) != kDropBeginV2Tag) return std::nullopt;
    DropTicket ticket{};
    std::copy(message.begin() + kDropBeginV2Tag.size(), message.end(), ticket.begin());
    return ticket;
}

Bytes drop_end_message() { return tag_bytes(kDropEndTag); }

}  // namespace qm
