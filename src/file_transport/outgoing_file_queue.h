#pragma once
// The connection's queue of files waiting to be sent with resume. It belongs to the
// connection, not to one session, so a transfer that a broken link interrupts is offered again
// after the reconnect under the same id.

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "records/session_records.h"
#include "runtime/guarded.h"

namespace qm {

// What an outgoing transfer is: it chooses the messages around the file and its abort set.
enum class TransferKind : std::uint8_t {
    Ordinary = 0,
    FolderSync = 1,
    ClipboardFiles = 2,
    CopyPaste = 3,
    DropToPointer = 4,
};

using DropTicket = std::array<std::uint8_t, 16>;

// What the first preparation of an entry found: the offer with the file's SHA-256, and the size
// and modification time the file had while it was hashed. Kept for every resend of the entry,
// so a file is hashed once however often the link breaks.
struct PreparedFile {
    FileOffer offer;
    std::uint64_t size = 0;
    timespec modified{};
};

using PreparedSlot = Guarded<std::optional<PreparedFile>>;

struct QueuedFile {
    std::string id;  // "r-" and 32 lowercase hexadecimal digits
    std::filesystem::path path;
    TransferKind kind = TransferKind::Ordinary;
    DropTicket ticket{};  // meaningful for DropToPointer only
    // Shared by every copy of the entry (the queue's and the sending job's).
    std::shared_ptr<PreparedSlot> prepared = std::make_shared<PreparedSlot>();
};

// Entries for paths, in order, each with a fresh random id. An error when no random id can be
// drawn.
Result<std::vector<QueuedFile>> make_queued_files(const std::vector<std::filesystem::path>& paths,
                                                  TransferKind kind, const DropTicket& ticket);

// First in, first out, behind one mutex held for one operation at a time. Any thread.
class OutgoingFileQueue {
public:
    // Appends an entry for each path, in order; nothing is appended when an id cannot be drawn.
    Result<void> push_batch(const std::vector<std::filesystem::path>& paths, TransferKind kind,
                            const DropTicket& ticket);
    // A copy of the first entry, or none.
    std::optional<QueuedFile> front() const;
    // Removes the first entry only when its id equals id.
    void pop_if_front(std::string_view id);
    void clear();
    bool has_files() const;

private:
    mutable std::mutex mutex_;
    std::deque<QueuedFile> files_;
};

}  // namespace qm
