#include "file_transfer/partial_file_receiver.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "file_transfer/file_names.h"
#include "posix_file.h"

namespace qm {
namespace {

using file_io::os_error;
using file_io::UniqueFd;

constexpr std::size_t kChunkHeaderBytes = 16;  // tag (8) and offset (8)
constexpr std::uint64_t kMaxFileOffset =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

Result<void> check_offer(const OfferedFile& file) {
    if (!is_valid_transfer_id(file.transfer_id))
        return fail(ErrorKind::InvalidInput, "invalid transfer identifier");
    if (!is_plain_file_name(file.display_name))
        return fail(ErrorKind::InvalidInput, "file name must not contain a path");
    if (file.entry_count != 1)
        return fail(ErrorKind::InvalidInput, "preview receiver accepts one file per transfer");
    return {};
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Moves the partial file to name without ever replacing an entry there: false when the name is
// taken. File systems without the no-replace rename get a hard link and an unlink, which is
// just as safe.
Result<bool> rename_no_replace(int folder_fd, const std::string& from, const std::string& to) {
    if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(os_error(errno));
    if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        return fail(os_error(errno));
    }
    if (::unlinkat(folder_fd, from.c_str(), 0) != 0) return fail(os_error(errno));
    return true;
}

}  // namespace

PartialFileReceiver::PartialFileReceiver(PartialFileReceiver&& other) noexcept
    : file_(std::move(other.file_)),
      folder_(std::move(other.folder_)),
      partial_name_(std::move(other.partial_name_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      file_fd_(std::exchange(other.file_fd_, -1)),
      confirmed_(other.confirmed_),
      hash_(other.hash_) {}

PartialFileReceiver& PartialFileReceiver::operator=(PartialFileReceiver&& other) noexcept {
    if (this != &other) {
        close_all();
        file_ = std::move(other.file_);
        folder_ = std::move(other.folder_);
        partial_name_ = std::move(other.partial_name_);
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        file_fd_ = std::exchange(other.file_fd_, -1);
        confirmed_ = other.confirmed_;
        hash_ = other.hash_;
    }
    return *this;
}

PartialFileReceiver::~PartialFileReceiver() {
    close_all();
}

void PartialFileReceiver::close_all() {
    if (file_fd_ >= 0) ::close(file_fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
    file_fd_ = -1;
    folder_fd_ = -1;
}

std::filesystem::path PartialFileReceiver::partial_path() const {
    return folder_ / partial_name_;
}

Result<PartialFileReceiver> PartialFileReceiver::open(const std::filesystem::path& folder,
                                                      OfferedFile file,
                                                      const ReceiverResumeState* resume) {
    if (auto checked = check_offer(file); !checked) return fail(checked.error());

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    // The folder is the caller's choice and may be reached through a link; what lies inside it
    // is opened relative to this descriptor only.
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd) return fail(os_error(errno));

    std::string partial_name = partial_file_name(file.transfer_id);
    // Never through a link; non-blocking so that a fifo planted under the name cannot hang us.
    UniqueFd file_fd(::openat(folder_fd.get(), partial_name.c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file_fd) return fail(os_error(errno));
    struct stat st {};
    if (::fstat(file_fd.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode))
        return fail(ErrorKind::InvalidData, "partial file is not a regular file");
    const int flags = ::fcntl(file_fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file_fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(os_error(errno));

    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length > file.total_bytes)
        return fail(ErrorKind::InvalidData, "partial file is larger than the offer");

    PartialFileReceiver receiver;
    receiver.confirmed_ = length;
    if (file.sha256 && length > 0) {
        const bool resume_valid =
            resume && resume->transfer_id_ == file.transfer_id &&
            resume->expected_ == file.sha256 && resume->confirmed_ == length &&
            resume->device_ == st.st_dev && resume->inode_ == st.st_ino &&
            same_time(resume->modified_, st.st_mtim) && resume->hash_.length() == length;
        if (resume_valid) {
            receiver.hash_ = resume->hash_;
        } else if (auto hashed = file_io::hash_prefix(file_fd.get(), length, receiver.hash_);
                   !hashed) {
            return fail(hashed.error());
        }
    }
    receiver.file_ = std::move(file);
    receiver.folder_ = folder;
    receiver.partial_name_ = std::move(partial_name);
    // Ownership of both descriptors passes to the receiver.
    receiver.folder_fd_ = folder_fd.release();
    receiver.file_fd_ = file_fd.release();
    return receiver;
}

Result<void> PartialFileReceiver::write_chunk(std::uint64_t offset, ByteView data) {
    if (!is_open()) return fail(ErrorKind::InvalidInput, "file receiver is closed");
    if (offset != confirmed_)
        return fail(ErrorKind::InvalidData, "chunk offset does not match the confirmed offset");
    if (data.size() > std::numeric_limits<std::uint64_t>::max() - offset)
        return fail(ErrorKind::InvalidData, "chunk size overflow");
    const std::uint64_t end = offset + data.size();
    if (end > file_.total_bytes)
        return fail(ErrorKind::InvalidData, "chunk exceeds the offered file size");
    if (end > kMaxFileOffset) return fail(os_error(EFBIG));
    if (auto written = file_io::pwrite_all(file_fd_, data, offset); !written)
        return fail(written.error());
    if (file_.sha256) hash_.update(data);
    confirmed_ = end;
    return {};
}

Result<void> PartialFileReceiver::discard() && {
    if (folder_fd_ < 0) return fail(ErrorKind::InvalidInput, "file receiver is closed");
    if (file_fd_ >= 0) ::close(std::exchange(file_fd_, -1));
    const int rc = ::unlinkat(folder_fd_, partial_name_.c_str(), 0);
    const int error = rc == 0 ? 0 : errno;
    close_all();
    if (error != 0 && error != ENOENT) return fail(os_error(error));
    return {};
}

Result<std::filesystem::path> PartialFileReceiver::finish() && {
    if (!is_open()) return fail(ErrorKind::InvalidInput, "file receiver is closed");
    // The receiver is consumed whatever happens below.
    PartialFileReceiver self = std::move(*this);
    UniqueFd file_fd(std::exchange(self.file_fd_, -1));

    if (self.confirmed_ != self.file_.total_bytes)
        return fail(ErrorKind::InvalidData, "file transfer is incomplete");
    struct stat st {};
    if (::fstat(file_fd.get(), &st) != 0) return fail(os_error(errno));
    // Something else shortened or grew the file behind our back: what is on disk is not what
    // was confirmed, and a resume from its real length will put it right.
    if (static_cast<std::uint64_t>(st.st_size) != self.confirmed_)
        return fail(ErrorKind::InvalidData, "file transfer is incomplete");

    if (self.file_.sha256 && self.hash_.digest() != *self.file_.sha256) {
        file_fd.reset();
        ::unlinkat(self.folder_fd_, self.partial_name_.c_str(), 0);
        return fail(ErrorKind::InvalidData, "received file SHA-256 does not match");
    }
    // The final name must never stand for data that a crash could still lose.
    if (::fdatasync(file_fd.get()) != 0) return fail(os_error(errno));
    if (const int code = file_fd.close_checked(); code != 0) return fail(file_io::os_error(code));

    for (std::uint64_t n = 1;; ++n) {
        std::string name =
            n == 1 ? self.file_.display_name : numbered_file_name(self.file_.display_name, n);
        auto moved = rename_no_replace(self.folder_fd_, self.partial_name_, name);
        if (!moved) return fail(moved.error());
        if (*moved) return join_owned_name(self.folder_, std::move(name));
    }
}

std::optional<ReceiverResumeState> PartialFileReceiver::resume_state() const {
    if (!is_open()) return std::nullopt;
    struct stat st {};
    if (::fstat(file_fd_, &st) != 0) return std::nullopt;
    ReceiverResumeState state;
    state.transfer_id_ = file_.transfer_id;
    state.expected_ = file_.sha256;
    state.confirmed_ = confirmed_;
    state.device_ = st.st_dev;
    state.inode_ = st.st_ino;
    state.modified_ = st.st_mtim;
    state.hash_ = hash_;
    return state;
}

Result<PartialFileReceiver> write_received_chunk(ByteView message, std::uint64_t offset,
                                                 PartialFileReceiver receiver) {
    if (message.size() < kChunkHeaderBytes)
        return fail(ErrorKind::InvalidData, "chunk message is too short");
    if (auto written = receiver.write_chunk(offset, message.subspan(kChunkHeaderBytes)); !written)
        return fail(written.error());
    return receiver;
}

}  // namespace qm
