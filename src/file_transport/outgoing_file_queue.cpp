#include "file_transport/outgoing_file_queue.h"

#include <utility>

#include <sodium.h>

namespace qm {

Result<std::vector<QueuedFile>> make_queued_files(const std::vector<std::filesystem::path>& paths,
                                                  TransferKind kind, const DropTicket& ticket) {
    if (sodium_init() < 0) return fail(ErrorKind::Other, "random generator unavailable");
    static constexpr char kHex[] = "0123456789abcdef";
    std::vector<QueuedFile> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        std::array<std::uint8_t, 16> random{};
        randombytes_buf(random.data(), random.size());
        std::string id = "r-";
        for (std::uint8_t b : random) {
            id.push_back(kHex[b >> 4]);
            id.push_back(kHex[b & 0x0f]);
        }
        QueuedFile entry;
        entry.id = std::move(id);
        entry.path = path;
        entry.kind = kind;
        entry.ticket = ticket;
        out.push_back(std::move(entry));
    }
    return out;
}

Result<void> OutgoingFileQueue::push_batch(const std::vector<std::filesystem::path>& paths,
                                           TransferKind kind, const DropTicket& ticket) {
    auto entries = make_queued_files(paths, kind, ticket);
    if (!entries) return fail(entries.error());
    std::lock_guard lock(mutex_);
    for (auto& e : *entries) files_.push_back(std::move(e));
    return {};
}

std::optional<QueuedFile> OutgoingFileQueue::front() const {
    std::lock_guard lock(mutex_);
    if (files_.empty()) return std::nullopt;
    return files_.front();
}

void OutgoingFileQueue::pop_if_front(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (!files_.empty() && files_.front().id == id) files_.pop_front();
}

void OutgoingFileQueue::clear() {
    std::deque<QueuedFile> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(files_);
}

bool OutgoingFileQueue::has_files() const {
    std::lock_guard lock(mutex_);
    return !files_.empty();
}

}  // namespace qm
