#pragma once
// Version-1 file batches: a list of files sent whole, one after another, without waiting for
// any answer, for peers without resume and for the clipboard, copy-and-paste and folder
// synchronisation lists. Kinds 2 and 3 wrap the batch in begin and end messages that tell the
// receiver to put the files on its clipboard or to paste them when the batch ends.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "file_transport/outgoing_file_queue.h"
#include "records/session_records.h"

namespace qm {

inline constexpr std::string_view kClipFilesTag = "QMCLIPFILES1";  // clipboard batch begin
inline constexpr std::string_view kClipEndTag = "QMCLIPEND1";      // clipboard batch end
inline constexpr std::string_view kCopyBeginTag = "QMCOPYBEGIN1";  // copy batch begin
inline constexpr std::string_view kPasteTag = "QMPASTE1";          // copy batch end: paste
inline constexpr std::string_view kFileOfferV1Tag = "QMFILEO1";
inline constexpr std::string_view kFileChunkTag = "QMFILEC1";
inline constexpr std::string_view kFileEndTag = "QMFILEE1";
inline constexpr std::string_view kFileAbortTag = "QMFILEAB1";

// Bytes of file data in one version-1 chunk at most.
inline constexpr std::size_t kBatchChunkBytes = 32768;

// The failure of a file whose bytes changed while it was being sent (they no longer match the
// size or digest that its offer announced).
inline constexpr std::string_view kFileChangedText = "Файл изменился после начала передачи";

// One batch as the session loop keeps it in its list of pending batches; the ticket plays no
// part in version 1.
struct FileBatch {
    std::vector<std::filesystem::path> paths;
    TransferKind kind = TransferKind::Ordinary;
    DropTicket ticket{};
};

// The message that opens a batch of this kind: "QMCLIPFILES1" (kind 2), "QMCOPYBEGIN1"
// (kind 3); none for the other kinds.
std::optional<Bytes> batch_begin_message(TransferKind kind);
// The message that closes it: "QMCLIPEND1" (kind 2), "QMPASTE1" (kind 3); none otherwise.
std::optional<Bytes> batch_end_message(TransferKind kind);

// "QMFILEO1" followed by the offer as compact JSON.
Bytes file_offer_v1_message(const FileOffer& offer);
// "QMFILEC1", the offset as u64 big-endian, then the data.
Bytes file_chunk_message(std::uint64_t offset, ByteView data);
Bytes file_end_message();    // "QMFILEE1"
Bytes file_abort_message();  // "QMFILEAB1"

// A received "QMFILEC1" message: its offset and data (1 to 32768 bytes); none for anything else.
struct FileChunkView {
    std::uint64_t offset = 0;
    ByteView data;
};
std::optional<FileChunkView> parse_file_chunk(ByteView message);

// The batch wrappers as the receiving side recognises them: exactly the tag, nothing more.
enum class BatchWrapper { ClipboardBegin, ClipboardEnd, CopyBegin, Paste };
std::optional<BatchWrapper> parse_batch_wrapper(ByteView message);

// The version-1 transfer id: "sync-" for kind 1 (nothing for the others) and the 8 bytes as 16
// lower-case hexadecimal digits, in order.
std::string v1_transfer_id(TransferKind kind, const std::array<std::uint8_t, 8>& random);

// The text of a path component, bytes that are not UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// What a send job hands to the session loop. Each call blocks until the loop took it and gives
// an error when the loop's end of the channel is gone.
struct BatchSink {
    std::function<Result<void>(Bytes)> message;  // a ready file-side message
    // The file went out whole: its path, size and last-modified time (the loop's "Передано").
    std::function<Result<void>(const std::filesystem::path&, std::uint64_t,
                               std::filesystem::file_time_type)>
        delivered;
    std::function<Result<void>(std::string)> failed;  // the file failed; the text says why
    std::function<bool()> closed;                    // the loop has closed the channel
};

struct WholeFileSent {
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified;
};

// Sends one file whole: its offer, every byte from the first in chunks of at most 32768, and the
// end message. Errors: "not a file", "missing filename", the system's text of metadata, hashing
// and reading, a failed hand-over to the loop, and kFileChangedText when the bytes sent do not
// match the offer (then no end message goes out).
Result<WholeFileSent> send_whole_file(const BatchSink& sink, const std::filesystem::path& path,
                                      TransferKind kind);

// The blocking job: the begin message (kinds 2, 3), each file in order (a failed file is aborted
// with "QMFILEAB1", reported as failed, and the batch goes on), then the end message. A closed
// channel or a failed hand-over ends the batch at once without the end message.
void send_file_batch(const FileBatch& batch, const BatchSink& sink);

}  // namespace qm
