#include "profile/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/key_protection.h"

namespace qm {
namespace {

class SystemKeyProtector final : public KeyProtector {
public:
    Result<Bytes> protect_key(ByteView data, bool protect) const override {
        return qm::protect_key(data, protect);
    }
};

struct FileRead {
    Bytes bytes;
    int error = 0;  // errno of the failed step, 0 on success
};

FileRead read_whole_file(const std::filesystem::path& path) {
    FileRead result;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    std::uint8_t chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = errno;
            break;
        }
        if (n == 0) break;
        result.bytes.insert(result.bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return result;
}

Error os_error(int code) {
    return Error{ErrorKind::Other, std::generic_category().message(code)};
}

Result<void> save_file(const std::filesystem::path& path, Result<Bytes> bytes,
                       const char* no_folder_text) {
    if (!bytes) return fail(bytes.error());
    if (path.parent_path().empty()) return fail(ErrorKind::InvalidInput, no_folder_text);
    return write_file_atomically(path, *bytes);
}

}  // namespace

const KeyProtector& system_key_protector() {
    static const SystemKeyProtector protector;
    return protector;
}

std::optional<Settings> load_settings(const std::filesystem::path& path,
                                      const KeyProtector& protector) {
    FileRead file = read_whole_file(path);
    if (file.error != 0) return std::nullopt;
    auto settings = parse_settings(file.bytes, protector);
    if (!settings) return std::nullopt;
    return std::move(*settings);
}

Result<void> save_settings(const std::filesystem::path& path, const Settings& settings,
                           const KeyProtector& protector) {
    return save_file(path, serialize_settings(settings, protector), "Нет папки настроек");
}

std::string settings_save_status(const Result<void>& saved) {
    if (saved) return "Настройки сохранены в профиле учётной записи";
    return "Не удалось сохранить настройки: " + saved.error().text;
}

std::filesystem::path peer_book_path(const std::filesystem::path& settings_path) {
    return std::filesystem::path(settings_path).replace_filename("peers.json");
}

Result<PeerBookRead> read_peer_book(const std::filesystem::path& path,
                                    const KeyProtector& protector) {
    FileRead file = read_whole_file(path);
    if (file.error == ENOENT) return PeerBookRead{PeerBook{true, {}}, false};
    if (file.error != 0) return fail(os_error(file.error));
    return parse_peer_book(file.bytes, protector);
}

Result<void> save_peer_book(const PeerBook& book, const std::filesystem::path& path,
                            const KeyProtector& protector) {
    return save_file(path, serialize_peer_book(book, protector), "No peer profile directory");
}

OpenedPeerList open_peer_list(const std::filesystem::path& settings_path,
                              const KeyProtector& protector) {
    OpenedPeerList opened;
    auto read = read_peer_book(peer_book_path(settings_path), protector);
    if (!read) {
        opened.notice = "Не удалось прочитать список ПК: " + read.error().text;
        opened.read_failed = true;
        return opened;
    }
    opened.book = std::move(read->book);
    // A key found in the clear is not left that way until the list happens to change.
    if (read->plain_keys)
        save_peer_list(opened.book, settings_path, false, opened.notice, protector);
    return opened;
}

void save_peer_list(const PeerBook& book, const std::filesystem::path& settings_path,
                    bool read_failed, std::optional<std::string>& notice,
                    const KeyProtector& protector) {
    if (read_failed) return;
    auto saved = save_peer_book(book, peer_book_path(settings_path), protector);
    if (saved)
        notice.reset();
    else
        notice = "Не удалось сохранить список ПК: " + saved.error().text;
}

}  // namespace qm
