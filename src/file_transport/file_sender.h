#pragma once
// The resumable sender: one blocking job per queued file offers it with its SHA-256, waits for
// the receiver's answer, sends the missing part from the offset the receiver names and waits
// for its confirmation. Every message it produces goes to the session loop, which sends it and
// paces it; the loop hands the receiver's answers back. The entry stays first in the queue
// when the link breaks, so the next session offers it again under the same id and hash.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "file_transport/outgoing_file_queue.h"
#include "records/session_records.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace qm {

inline constexpr std::string_view kFileOfferV2Tag = "QMFILEO2";
inline constexpr std::string_view kFileChunkV2Tag = "QMFILEC1";
inline constexpr std::string_view kFileEndV2Tag = "QMFILEE1";
inline constexpr std::string_view kFileAbortV2Tag = "QMFILEAB1";
inline constexpr std::string_view kDropBeginV2Tag = "QMDROPBEGIN2";
inline constexpr std::string_view kDropEndTag = "QMDROPEND1";

// Data bytes in one chunk of the resumable sender at most (one read of its buffer).
inline constexpr std::size_t kResumableChunkBytes = 8192;
// Header of every chunk message: the tag and the u64 offset.
inline constexpr std::size_t kChunkHeaderBytes = 16;
// How long the sender waits for each of the receiver's answers.
inline constexpr std::chrono::seconds kTransferAckLimit{60};
// Capacity of the loop-to-job answer channel.
inline constexpr std::size_t kAnswerCapacity = 2;

inline constexpr std::string_view kOnlyRegularFilesText = "Можно отправлять только обычные файлы";
inline constexpr std::string_view kNoFileNameText = "У файла нет имени";
inline constexpr std::string_view kChangedWhilePreparingText = "Файл изменился при подготовке";
inline constexpr std::string_view kChangedSinceStartText = "Файл изменился после начала передачи";
inline constexpr std::string_view kBadOffsetText = "Получено неверное смещение файла";
inline constexpr std::string_view kNoWriteConfirmationText = "Нет подтверждения записи файла";
inline constexpr std::string_view kNoConfirmationText = "ПК не подтвердил передачу";
// A closed channel between job and loop: the session is gone.
inline constexpr std::string_view kBrokenPipeText = "broken pipe";

// What a send job hands to the session loop, one at a time over a channel of capacity 1.
struct FileJobMessage {
    struct Message {  // a ready file-side message (tag and payload)
        Bytes bytes;
    };
    struct Delivered {  // the peer stored the file
        std::filesystem::path path;
        std::uint64_t size = 0;
        std::filesystem::file_time_type modified{};
    };
    struct ResumedFrom {  // the peer already holds this many bytes (above 0)
        std::uint64_t offset = 0;
    };
    struct AlreadySaved {  // the peer already held the whole file
        std::filesystem::path path;
        std::uint64_t size = 0;
        std::filesystem::file_time_type modified{};
        std::string peer_text;
    };
    struct Failed {  // the file failed (its abort went out before)
        std::string text;
    };
    using Value = std::variant<Message, Delivered, ResumedFrom, AlreadySaved, Failed>;
    Value value;
};

// Message builders, all big-endian.
Bytes file_offer_v2_message(const FileOffer& offer);                // "QMFILEO2" + JSON
Bytes resumable_chunk_message(std::uint64_t offset, ByteView data);  // "QMFILEC1" + u64 + data
Bytes drop_begin_message(const DropTicket& ticket);                 // "QMDROPBEGIN2" + ticket
Bytes bare_message(std::string_view tag);

// The offer of the entry with the file's SHA-256, hashed on the first call and kept in the
// entry's shared slot; later calls check that size and modification time are still those of
// the hash. Blocking. Errors: the system's text, or one of the sender's Russian texts.
Result<PreparedFile> prepare_outgoing_file(const QueuedFile& entry);

// The loop's ends of one running job: its messages (the channel closes when the job ends), the
// sender of the receiver's answers, and the job's own end (an error when it died).
struct FileSendJob {
    Receiver<FileJobMessage> messages;
    Sender<ResumeResult> answers;
    JobHandle<void> job;
};

// Runs send_queued_file for entry on the blocking pool behind ex; wake is raised when the job
// has ended. The message channel has capacity 1, so the job waits until the loop took its
// previous message.
FileSendJob start_file_send_job(const asio::any_io_executor& ex, QueuedFile entry,
                                std::shared_ptr<OutgoingFileQueue> queue,
                                std::optional<Notify> wake = std::nullopt);

// The job itself (blocking); exposed for tests that drive it from a thread of their own.
void send_queued_file(const QueuedFile& entry, OutgoingFileQueue& queue,
                      const Sender<FileJobMessage>& out, const Receiver<ResumeResult>& answers);

// Waits up to kTransferAckLimit for the next answer: the answer, "ПК не подтвердил передачу" on
// timeout, or a broken pipe when the loop dropped its end.
Result<ResumeResult> wait_transfer_ack(const Receiver<ResumeResult>& answers,
                                       std::chrono::steady_clock::duration limit = kTransferAckLimit);

// Sends the file from offset to its end in chunks of at most kResumableChunkBytes, one read each.
// Gives the number of bytes sent. Errors: reading or seeking, a broken pipe.
Result<std::uint64_t> send_file_from_offset(const Sender<FileJobMessage>& out,
                                            const std::filesystem::path& path,
                                            std::uint64_t offset);

}  // namespace qm
