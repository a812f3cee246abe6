#include "file_transport/file_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/unique_fd.h"
#include "file_transfer/file_names.h"
#include "file_transfer/sha256.h"
#include "runtime/runtime.h"

namespace qm {
namespace {

Error system_error(int code) {
    return Error{ErrorKind::Other, std::strerror(code)};
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::filesystem::file_time_type file_time(const timespec& t) {
    using namespace std::chrono;
    const auto since_epoch = seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
    return file_clock::from_sys(sys_time<nanoseconds>(duration_cast<nanoseconds>(since_epoch)));
}

// The text of a name as the peer will show it: bytes that are not UTF-8 become U+FFFD.
std::string lossy_name(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0xc2 && c <= 0xdf) len = 2;
        else if (c >= 0xe0 && c <= 0xef) len = 3;
        else if (c >= 0xf0 && c <= 0xf4) len = 4;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (len > 1 && i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
        } else {
            out.append("\xef\xbf\xbd");
            len = 1;
        }
        i += len;
    }
    return out;
}

// A failure of the job: its text, and whether the loop is gone (then the job ends quietly and
// the entry stays first in the queue for the next session).
struct JobFailure {
    std::string text;
    bool broken = false;
};

JobFailure broken_pipe() { return JobFailure{std::string(kBrokenPipeText), true}; }

using JobStep = std::expected<void, JobFailure>;

JobStep hand_over(const Sender<FileJobMessage>& out, FileJobMessage::Value v) {
    require_off_runtime_thread("a file send job");
    if (!out.send_blocking(FileJobMessage{std::move(v)})) return std::unexpected(broken_pipe());
    return {};
}

JobStep hand_message(const Sender<FileJobMessage>& out, Bytes bytes) {
    return hand_over(out, FileJobMessage::Message{std::move(bytes)});
}

JobStep fail_with(std::string text) { return std::unexpected(JobFailure{std::move(text), false}); }

std::expected<ResumeResult, JobFailure> await_answer(const Receiver<ResumeResult>& answers) {
    auto a = wait_transfer_ack(answers);
    if (!a) {
        if (a.error().text == kBrokenPipeText) return std::unexpected(broken_pipe());
        return std::unexpected(JobFailure{a.error().text, false});
    }
    return std::move(*a);
}

// Offer, answers and data of one entry; the outcome goes to the loop by the caller.
JobStep run_transfer(const QueuedFile& entry, OutgoingFileQueue& queue,
                     const Sender<FileJobMessage>& out, const Receiver<ResumeResult>& answers) {
    auto prepared = prepare_outgoing_file(entry);
    if (!prepared) return fail_with(prepared.error().text);
    if (entry.kind == TransferKind::DropToPointer) {
        if (auto r = hand_message(out, drop_begin_message(entry.ticket)); !r) return r;
    }
    if (auto r = hand_message(out, file_offer_v2_message(prepared->offer)); !r) return r;

    const auto modified = file_time(prepared->modified);
    auto first = await_answer(answers);
    if (!first) return std::unexpected(first.error());
    if (auto* rejected = std::get_if<ResumeRejected>(&*first)) return fail_with(rejected->reason);
    if (auto* saved = std::get_if<ResumeSaved>(&*first)) {
        queue.pop_if_front(entry.id);
        return hand_over(out, FileJobMessage::AlreadySaved{entry.path, prepared->size, modified,
                                                           saved->path});
    }
    const std::uint64_t offset = std::get<ResumeOffset>(*first).offset;
    if (offset > prepared->size) return fail_with(std::string(kBadOffsetText));
    if (offset > 0) {
        if (auto r = hand_over(out, FileJobMessage::ResumedFrom{offset}); !r) return r;
    }
    auto sent = send_file_from_offset(out, entry.path, offset);
    if (!sent) {
        if (sent.error().text == kBrokenPipeText) return std::unexpected(broken_pipe());
        return fail_with(sent.error().text);
    }
    // A file that shrank or grew since it was hashed can never match its offer: say so rather
    // than let the receiver wait for bytes that will not come.
    if (*sent != prepared->size - offset) return fail_with(std::string(kChangedSinceStartText));
    if (auto r = hand_message(out, bare_message(kFileEndV2Tag)); !r) return r;

    auto second = await_answer(answers);
    if (!second) return std::unexpected(second.error());
    if (auto* rejected = std::get_if<ResumeRejected>(&*second)) return fail_with(rejected->reason);
    if (std::holds_alternative<ResumeOffset>(*second))
        return fail_with(std::string(kNoWriteConfirmationText));
    queue.pop_if_front(entry.id);
    return hand_over(out, FileJobMessage::Delivered{entry.path, prepared->size, modified});
}

}  // namespace

Bytes file_offer_v2_message(const FileOffer& offer) {
    Bytes out(kFileOfferV2Tag.begin(), kFileOfferV2Tag.end());
    write_file_offer(offer, out);
    return out;
}

Bytes resumable_chunk_message(std::uint64_t offset, ByteView data) {
    Bytes out(kChunkHeaderBytes + data.size());
    std::memcpy(out.data(), kFileChunkV2Tag.data(), kFileChunkV2Tag.size());
    store_u64_be(out.data() + kFileChunkV2Tag.size(), offset);
    if (!data.empty()) std::memcpy(out.data() + kChunkHeaderBytes, data.data(), data.size());
    return out;
}

Bytes drop_begin_message(const DropTicket& ticket) {
    Bytes out(kDropBeginV2Tag.size() + ticket.size());
    std::memcpy(out.data(), kDropBeginV2Tag.data(), kDropBeginV2Tag.size());
    std::memcpy(out.data() + kDropBeginV2Tag.size(), ticket.data(), ticket.size());
    return out;
}

Bytes bare_message(std::string_view tag) { return Bytes(tag.begin(), tag.end()); }

Result<PreparedFile> prepare_outgoing_file(const QueuedFile& entry) {
    struct stat before {};
    if (::stat(entry.path.c_str(), &before) != 0) return fail(system_error(errno));
    if (!S_ISREG(before.st_mode)) return fail(ErrorKind::InvalidInput, std::string(kOnlyRegularFilesText));
    const auto size = static_cast<std::uint64_t>(before.st_size);

    if (auto stored = entry.prepared->get()) {
        if (stored->size == size && same_time(stored->modified, before.st_mtim)) return *stored;
        return fail(ErrorKind::InvalidData, std::string(kChangedSinceStartText));
    }
    const std::string name = entry.path.filename().string();
    if (name.empty()) return fail(ErrorKind::InvalidInput, std::string(kNoFileNameText));
    auto digest = sha256_file(entry.path);
    if (!digest) return fail(digest.error());
    struct stat after {};
    if (::stat(entry.path.c_str(), &after) != 0) return fail(system_error(errno));
    if (after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim))
        return fail(ErrorKind::InvalidData, std::string(kChangedWhilePreparingText));

    PreparedFile prepared;
    prepared.offer = FileOffer{entry.id, lossy_name(name), size, 1, *digest};
    prepared.size = size;
    prepared.modified = before.st_mtim;
    entry.prepared->set(prepared);
    return prepared;
}

Result<ResumeResult> wait_transfer_ack(const Receiver<ResumeResult>& answers,
                                       std::chrono::steady_clock::duration limit) {
    auto got = answers.receive_blocking_until(std::chrono::steady_clock::now() + limit);
    if (got) return std::move(*got);
    if (got.error() == ReceiveError::TimedOut)
        return fail(ErrorKind::TimedOut, std::string(kNoConfirmationText));
    return fail(ErrorKind::Other, std::string(kBrokenPipeText));
}

Result<std::uint64_t> send_file_from_offset(const Sender<FileJobMessage>& out,
                                            const std::filesystem::path& path,
                                            std::uint64_t offset) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(system_error(errno));
    std::uint64_t position = offset;
    std::uint8_t buffer[kResumableChunkBytes];
    for (;;) {
        const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error(errno));
        }
        if (n == 0) return position - offset;
        FileJobMessage m{FileJobMessage::Message{
            resumable_chunk_message(position, ByteView(buffer, static_cast<std::size_t>(n)))}};
        if (!out.send_blocking(std::move(m))) return fail(ErrorKind::Other, std::string(kBrokenPipeText));
        position += static_cast<std::uint64_t>(n);
    }
}

void send_queued_file(const QueuedFile& entry, OutgoingFileQueue& queue,
                      const Sender<FileJobMessage>& out, const Receiver<ResumeResult>& answers) {
    auto done = run_transfer(entry, queue, out, answers);
    // A dropped file ends its drop either way: the receiver answers it with a receipt.
    if (done) {
        if (entry.kind == TransferKind::DropToPointer) (void)hand_message(out, bare_message(kDropEndTag));
        return;
    }
    if (done.error().broken || out.is_closed()) return;
    // A reported failure: the entry leaves the queue and the receiver learns of the abort.
    // Errors of these last hand-overs change nothing.
    queue.pop_if_front(entry.id);
    (void)hand_message(out, bare_message(kFileAbortV2Tag));
    (void)hand_over(out, FileJobMessage::Failed{done.error().text});
    if (entry.kind == TransferKind::DropToPointer) (void)hand_message(out, bare_message(kDropEndTag));
}

FileSendJob start_file_send_job(const asio::any_io_executor& ex, QueuedFile entry,
                                std::shared_ptr<OutgoingFileQueue> queue,
                                std::optional<Notify> wake) {
    auto [message_tx, message_rx] = make_channel<FileJobMessage>(1);
    auto [answer_tx, answer_rx] = make_channel<ResumeResult>(kAnswerCapacity);
    // The job's ends live only while it runs: their closing is how the loop sees it end.
    auto job = spawn_blocking(
        ex,
        [entry = std::move(entry), queue = std::move(queue), out = std::move(message_tx),
         answers = std::move(answer_rx)]() mutable {
            const Sender<FileJobMessage> job_out = std::move(out);
            const Receiver<ResumeResult> job_answers = std::move(answers);
            send_queued_file(entry, *queue, job_out, job_answers);
        },
        std::move(wake));
    return FileSendJob{std::move(message_rx), std::move(answer_tx), std::move(job)};
}

}  // namespace qm
