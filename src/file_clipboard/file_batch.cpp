#include "file_clipboard/file_batch.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "file_transfer/sha256.h"
#include "records/hex_lower.h"

namespace qm {
namespace {

Bytes tag_only(std::string_view tag) {
    auto view = as_bytes(tag);
    return Bytes(view.begin(), view.end());
}

bool equals_tag(ByteView message, std::string_view tag) {
    return message.size() == tag.size() && as_text(message) == tag;
}

Error system_error_of(int code) {
    return Error{ErrorKind::Other, std::error_code(code, std::generic_category()).message()};
}

// Closes the descriptor when the file is done with.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The length of a well-formed UTF-8 sequence at the start of bytes, 0 when there is none.
std::size_t utf8_sequence_length(std::string_view bytes) {
    const auto c = static_cast<unsigned char>(bytes[0]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                   : (c >= 0xF0 && c <= 0xF4)   ? 4
                                                                : 0;
    if (len == 0 || len > bytes.size()) return 0;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(bytes[k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

}  // namespace

std::optional<Bytes> batch_begin_message(TransferKind kind) {
    if (kind == TransferKind::ClipboardFiles) return tag_only(kClipFilesTag);
    if (kind == TransferKind::CopyPaste) return tag_only(kCopyBeginTag);
    return std::nullopt;
}

std::optional<Bytes> batch_end_message(TransferKind kind) {
    if (kind == TransferKind::ClipboardFiles) return tag_only(kClipEndTag);
    if (kind == TransferKind::CopyPaste) return tag_only(kPasteTag);
    return std::nullopt;
}

Bytes file_offer_v1_message(const FileOffer& offer) {
    Bytes out = tag_only(kFileOfferV1Tag);
    write_file_offer(offer, out);
    return out;
}

Bytes file_chunk_message(std::uint64_t offset, ByteView data) {
    Bytes out;
    out.reserve(kFileChunkTag.size() + 8 + data.size());
    ByteWriter(out).text(kFileChunkTag).u64(offset).bytes(data);
    return out;
}

Bytes file_end_message() { return tag_only(kFileEndTag); }
Bytes file_abort_message() { return tag_only(kFileAbortTag); }

std::optional<FileChunkView> parse_file_chunk(ByteView message) {
    constexpr std::size_t header = kFileChunkTag.size() + 8;
    if (message.size() <= header || message.size() > header + kBatchChunkBytes) return std::nullopt;
    if (as_text(message.first(kFileChunkTag.size())) != kFileChunkTag) return std::nullopt;
    return FileChunkView{load_u64_be(message.data() + kFileChunkTag.size()), message.subspan(header)};
}

std::optional<BatchWrapper> parse_batch_wrapper(ByteView message) {
    if (equals_tag(message, kClipFilesTag)) return BatchWrapper::ClipboardBegin;
    if (equals_tag(message, kClipEndTag)) return BatchWrapper::ClipboardEnd;
    if (equals_tag(message, kCopyBeginTag)) return BatchWrapper::CopyBegin;
    if (equals_tag(message, kPasteTag)) return BatchWrapper::Paste;
    return std::nullopt;
}

std::string v1_transfer_id(TransferKind kind, const std::array<std::uint8_t, 8>& random) {
    std::string id = kind == TransferKind::FolderSync ? "sync-" : "";
    return id + hex_lower(random);
}

std::string lossy_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t len = utf8_sequence_length(bytes);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, len));
            bytes.remove_prefix(len);
        }
    }
    return out;
}

Result<WholeFileSent> send_whole_file(const BatchSink& sink, const std::filesystem::path& path,
                                      TransferKind kind) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);  // follows links
    if (ec) return fail(ErrorKind::Other, ec.message());
    if (!std::filesystem::is_regular_file(status)) return fail(ErrorKind::InvalidInput, "not a file");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    const auto name = path.filename();
    if (name.empty()) return fail(ErrorKind::InvalidInput, "missing filename");

    if (sodium_init() < 0) return fail(ErrorKind::Other, "random generator unavailable");
    std::array<std::uint8_t, 8> random{};
    randombytes_buf(random.data(), random.size());

    auto digest = sha256_file(path);
    if (!digest) return fail(digest.error());

    FileOffer offer;
    offer.transfer_id = v1_transfer_id(kind, random);
    offer.display_name = lossy_text(name.native());
    offer.total_bytes = size;
    offer.entry_count = 1;
    offer.sha256 = *digest;
    if (auto sent = sink.message(file_offer_v1_message(offer)); !sent) return fail(sent.error());

    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(system_error_of(errno));
    // The receiver checks the digest of what it stored; checking the bytes as they go out
    // lets this side, too, tell a file that changed after its offer from one that went out whole.
    Sha256 sent_hash;
    Bytes buffer(kBatchChunkBytes);
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_of(errno));
        }
        if (n == 0) break;
        const auto count = static_cast<std::uint64_t>(n);
        if (count > size - std::min(offset, size)) return fail(ErrorKind::InvalidData, std::string(kFileChangedText));
        const ByteView data(buffer.data(), count);
        sent_hash.update(data);
        if (auto sent = sink.message(file_chunk_message(offset, data)); !sent) return fail(sent.error());
        offset += count;
    }
    if (offset != size || sent_hash.digest() != *digest) {
        return fail(ErrorKind::InvalidData, std::string(kFileChangedText));
    }
    if (auto sent = sink.message(file_end_message()); !sent) return fail(sent.error());
    return WholeFileSent{size, modified};
}

void send_file_batch(const FileBatch& batch, const BatchSink& sink) {
    if (auto begin = batch_begin_message(batch.kind)) {
        if (!sink.message(std::move(*begin))) return;
    }
    for (const auto& path : batch.paths) {
        if (sink.closed()) return;
        auto sent = send_whole_file(sink, path, batch.kind);
        if (!sent) {
            if (!sink.message(file_abort_message())) return;
            if (!sink.failed(sent.error().text)) return;
            continue;
        }
        if (!sink.delivered(path, sent->size, sent->modified)) return;
    }
    if (auto end = batch_end_message(batch.kind)) sink.message(std::move(*end));
}

}  // namespace qm
