#include "file_clipboard/clipboard.h"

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
    return drop_folder_for(drop_spot_at(x, y), desktop_folder());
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
