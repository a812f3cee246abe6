#pragma once
// The receiver of one offered file. Bytes go into a partial file in the target folder, named
// after the transfer, so a transfer broken by a lost link continues from the partial file's
// length later; the file takes its final name only when every byte is there and, when the offer
// carries one, the SHA-256 matches. The SHA-256 is computed while the bytes arrive (on resume
// the bytes already on disk are hashed once, when the receiver opens), so finishing never reads
// the file again.
//
// All calls are synchronous and meant for a blocking pool; a receiver has one owner at a time.
// Files are opened relative to the folder's descriptor and never through a symbolic link, and
// the final name never replaces an existing entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "core/bytes.h"
#include "core/error.h"
#include "file_transfer/offered_file.h"
#include "file_transfer/sha256.h"

namespace qm {

// What a dropped receiver can leave behind besides its partial file: the hash of the bytes it
// confirmed, so a later receiver for the same transfer can continue without reading them again.
// It is used only while the partial file is provably the one it describes (same file, size and
// modification time), else the later receiver hashes the partial file afresh.
class ReceiverResumeState {
public:
    std::uint64_t confirmed() const { return confirmed_; }

private:
    friend class PartialFileReceiver;
    std::string transfer_id_;
    std::optional<Sha256Digest> expected_;
    std::uint64_t confirmed_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    timespec modified_{};
    Sha256 hash_;
};

class PartialFileReceiver {
public:
    PartialFileReceiver(PartialFileReceiver&&) noexcept;
    PartialFileReceiver& operator=(PartialFileReceiver&&) noexcept;
    PartialFileReceiver(const PartialFileReceiver&) = delete;
    PartialFileReceiver& operator=(const PartialFileReceiver&) = delete;
    // Closes the partial file and leaves it in place, for a later resume.
    ~PartialFileReceiver();

    // Checks the offer (transfer id, one plain file name, one entry), creates the folder with
    // its missing parents, and opens or creates the partial file without truncating it; the
    // confirmed count starts at its length. A partial file longer than the offer is refused and
    // kept. resume, when given and still valid for this partial file, spares hashing its bytes.
    static Result<PartialFileReceiver> open(const std::filesystem::path& folder, OfferedFile file,
                                            const ReceiverResumeState* resume = nullptr);

    // Writes data at offset, which must equal the confirmed count; the data must end within the
    // offered size. On success the confirmed count grows by the data's length; on any error it
    // stays as it was.
    Result<void> write_chunk(std::uint64_t offset, ByteView data);

    // Consumes the receiver: closes and deletes the partial file (one already gone is no error).
    Result<void> discard() &&;

    // Consumes the receiver. When all bytes are confirmed and the SHA-256 (if offered) matches,
    // renames the partial file to the display name, or to the first free "name (n).ext" for
    // n = 2, 3, ..., and gives the final path. An incomplete file stays for a resume; a file
    // whose SHA-256 does not match is deleted, since resuming it could never succeed.
    Result<std::filesystem::path> finish() &&;

    // The state to hand to a later open of the same transfer, or nothing when this receiver is
    // closed or the partial file cannot be examined.
    std::optional<ReceiverResumeState> resume_state() const;

    bool is_open() const { return file_fd_ >= 0; }
    std::uint64_t confirmed() const { return confirmed_; }
    const OfferedFile& offered() const { return file_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path partial_path() const;

private:
    PartialFileReceiver() = default;
    void close_all();

    OfferedFile file_;
    std::filesystem::path folder_;
    std::string partial_name_;
    int folder_fd_ = -1;
    int file_fd_ = -1;
    std::uint64_t confirmed_ = 0;
    Sha256 hash_;  // of the confirmed bytes; kept only when the offer carries a SHA-256
};

// The blocking job for one chunk message: the tag (8 bytes), the offset (8 bytes, already read
// by the caller and passed as offset) and the data after them. Gives the receiver back with the
// data written, or the error; the receiver is then closed and its partial file kept.
Result<PartialFileReceiver> write_received_chunk(ByteView message, std::uint64_t offset,
                                                 PartialFileReceiver receiver);

}  // namespace qm
