#include "updater/apply_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUpdatePrefix = "quillmarch-update-";
constexpr const char* kRollbackPrefix = "quillmarch-rollback-";
constexpr const char* kPreviousPrefix = "quillmarch-previous-";
constexpr const char* kPreviousSuffix = ".exe";

std::unexpected<Error> composed(std::string text) { return fail(ErrorKind::Other, std::move(text)); }

std::error_code last_error() { return {errno, std::generic_category()}; }

// A file that mkostemps made in a folder: its path, and its descriptor until closed.
class TempFile {
public:
    static std::expected<TempFile, std::error_code> create(const fs::path& folder, std::string_view prefix,
                                                           std::string_view suffix) {
        std::string pattern = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
        const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0) return std::unexpected(last_error());
        return TempFile(fs::path(pattern), fd);
    }
    TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    const fs::path& path() const { return path_; }

    // Writes all bytes and flushes them to disk.
    std::error_code write_and_sync(ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return last_error();
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd_) != 0) return last_error();
        return {};
    }

    // Closes the descriptor, keeping the file; a delayed write error surfaces here.
    std::error_code close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
        return {};
    }

private:
    TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    fs::path path_;
    int fd_;
};

// Only a running or mapped program file is worth waiting for.
bool is_retryable(std::error_code error) {
    const bool os = error.category() == std::generic_category() || error.category() == std::system_category();
    return os && (error.value() == EBUSY || error.value() == ETXTBSY);
}

template <class Operation>
std::error_code retried(const UpdateTimings& timings, Operation&& operation) {
    const auto first = Clock::now();
    for (;;) {
        const std::error_code error = operation();
        if (!error || !is_retryable(error) || Clock::now() - first >= timings.retry_window) return error;
        std::this_thread::sleep_for(timings.retry_pause);
    }
}

// At most `limit` + 1 bytes of the file, so that an oversized one is seen without reading it all.
Result<Bytes> read_at_most(const fs::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::Other, io_error_text(last_error()));
    Bytes bytes;
    std::uint8_t buffer[1 << 16];
    while (bytes.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const auto error = last_error();
            ::close(fd);
            return fail(ErrorKind::Other, io_error_text(error));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

// An unsigned 32-bit decimal number: an optional leading "+", then digits only.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The old process, while it runs, must be running the program file: otherwise a caller could
// point the mode at any other file. A process that has already ended can no longer say.
Result<void> check_program_is_old_process(const fs::path& program, const HeldProcess& old) {
    auto running = process_executable(old);
    if (!running) return composed(kBadProgramPathText);
    if (!*running) return {};
    auto named = file_identity(program);
    if (!named || *named != **running) return composed(kBadProgramPathText);
    return {};
}

}  // namespace

std::string io_error_text(std::error_code error) { return error.message(); }

std::string readonly_clear_error(std::error_code error) {
    return fmt::format("Снятие атрибута «только чтение»: {}", io_error_text(error));
}

std::error_code clear_readonly_attribute(const fs::path& path, mode_t mode, const ApplyUpdateSettings& settings) {
    return retried(settings.timings, [&] { return settings.files->set_mode(path, (mode | S_IWUSR) & 07777); });
}

std::error_code restore_attributes(const fs::path& path, std::optional<mode_t> saved,
                                   const ApplyUpdateSettings& settings) {
    if (!saved) return {};
    return retried(settings.timings, [&] { return settings.files->set_mode(path, *saved & 07777); });
}

Result<void> start_and_watch_new_build(const fs::path& executable, const fs::path& folder,
                                       const UpdateTimings& timings) {
    // A session of its own: the program outlives this mode and whatever started it.
    auto child = spawn_process(executable, {}, SpawnOptions{folder, true});
    if (!child) return fail(std::move(child.error()));
    auto ended = child->wait_for_exit(timings.start_watch);
    if (!ended) return fail(std::move(ended.error()));
    if (*ended) return composed(fmt::format("Quillmarch завершился при запуске ({})", describe_exit_status(**ended)));
    return {};
}

Result<void> swap_program_file(const fs::path& folder, const fs::path& target, const fs::path& source,
                               const ApplyUpdateSettings& settings) {
    UpdateFiles& files = *settings.files;
    const auto& timings = settings.timings;
    const std::error_code direct = retried(timings, [&] { return files.rename(source, target); });
    if (!direct) {
        (void)files.sync_folder(folder);
        return {};
    }
    if (!is_retryable(direct)) return composed(fmt::format("Замена файла Quillmarch: {}", io_error_text(direct)));

    // A busy target that can still be moved: move it aside, then put the source in its place.
    auto previous_file = TempFile::create(folder, kPreviousPrefix, kPreviousSuffix);
    if (!previous_file)
        return composed(fmt::format("Подготовка сохранения предыдущего файла: {}", io_error_text(previous_file.error())));
    const fs::path previous = previous_file->path();
    (void)previous_file->close();

    if (const auto aside = retried(timings, [&] { return files.rename(target, previous); })) {
        (void)files.remove(previous);
        return composed(fmt::format("Файл Quillmarch заблокирован или нет прав на его переименование: {}",
                                    io_error_text(aside)));
    }
    const std::error_code placed = retried(timings, [&] { return files.rename(source, target); });
    if (!placed) {
        // A previous file that cannot be removed only takes room; the swap is done.
        (void)files.remove(previous);
        (void)files.sync_folder(folder);
        return {};
    }
    const std::error_code back = retried(timings, [&] { return files.rename(previous, target); });
    (void)files.sync_folder(folder);
    if (!back)
        return composed(fmt::format("Замена файла не выполнена; предыдущий файл восстановлен: {}", io_error_text(placed)));
    return composed(fmt::format("Замена файла: {}. Предыдущий файл сохранён в {}. Восстановление: {}",
                                io_error_text(placed), previous.string(), io_error_text(back)));
}

Result<void> copy_previous_version(const fs::path& program, const fs::path& rollback, const fs::path& folder,
                                   const fs::path& update, const ApplyUpdateSettings& settings) {
    if (const auto error = retried(settings.timings, [&] { return settings.files->copy_file(program, rollback); }))
        return composed(fmt::format("Копирование предыдущей версии: {}", io_error_text(error)));
    return swap_program_file(folder, program, update, settings);
}

Result<void> install_update(const fs::path& program, ByteView new_build, const ApplyUpdateSettings& settings) {
    const fs::path folder = program.parent_path();
    if (folder.empty()) return composed(kNoProgramFolderText);
    UpdateFiles& files = *settings.files;

    fs::path update_path;
    fs::path rollback_path;
    std::optional<mode_t> saved_mode;  // the program file's permissions, when it was read-only

    auto prepare_and_swap = [&]() -> Result<void> {
        auto update = TempFile::create(folder, kUpdatePrefix, "");
        if (!update) return composed(fmt::format("Создание временного файла: {}", io_error_text(update.error())));
        update_path = update->path();
        std::error_code written = update->write_and_sync(new_build);
        if (!written) written = update->close();
        if (written) return composed(fmt::format("Запись новой версии: {}", io_error_text(written)));

        auto rollback = TempFile::create(folder, kRollbackPrefix, "");
        if (!rollback) return composed(fmt::format("Создание резервной копии: {}", io_error_text(rollback.error())));
        rollback_path = rollback->path();
        (void)rollback->close();

        struct stat info {};
        if (::lstat(program.c_str(), &info) != 0)
            return composed(fmt::format("Чтение файла Quillmarch: {}", io_error_text(last_error())));
        // A link, a folder or a device would make the swap replace something else than a program.
        if (!S_ISREG(info.st_mode)) return composed(kNotARegularProgramFileText);
        const mode_t mode = info.st_mode & 07777;
        if ((mode & S_IWUSR) == 0) {
            if (const auto error = clear_readonly_attribute(program, mode, settings))
                return composed(readonly_clear_error(error));
            saved_mode = mode;
        }
        // The new build must be as runnable as the old one; a fresh temporary file is 0600.
        if (const auto error = files.set_mode(update_path, (mode | S_IWUSR) & 0777))
            return composed(fmt::format("Запись новой версии: {}", io_error_text(error)));

        return copy_previous_version(program, rollback_path, folder, update_path, settings);
    };

    auto swapped = prepare_and_swap();
    if (swapped) {
        auto started = start_and_watch_new_build(program, folder, settings.timings);
        if (started) {
            (void)files.remove(rollback_path);
            (void)files.sync_folder(folder);
            return {};
        }
        const std::string failure = started.error().text;
        auto restored = swap_program_file(folder, program, rollback_path, settings);
        if (!restored) {
            return composed(fmt::format("Новая версия не запустилась: {}. Восстановите файл из {}. {}", failure,
                                        rollback_path.string(), restored.error().text));
        }
        std::string note;
        if (const auto error = restore_attributes(program, saved_mode, settings))
            note = fmt::format(". Не удалось восстановить атрибуты файла: {}", io_error_text(error));
        auto reopened = start_and_watch_new_build(program, folder, settings.timings);
        if (reopened) {
            return composed(
                fmt::format("Новая версия не запустилась. Предыдущая версия восстановлена и открыта. {}{}", failure, note));
        }
        return composed(
            fmt::format("Предыдущая версия восстановлена. Не удалось её открыть: {}{}", reopened.error().text, note));
    }

    std::string failure = swapped.error().text;
    if (const auto error = restore_attributes(program, saved_mode, settings))
        failure = fmt::format("{}. Не удалось восстановить атрибуты файла: {}", failure, io_error_text(error));
    if (!update_path.empty()) (void)files.remove(update_path);
    if (!rollback_path.empty()) (void)files.remove(rollback_path);
    auto reopened = start_and_watch_new_build(program, folder, settings.timings);
    if (reopened) return composed(fmt::format("Обновление не установлено. Предыдущая версия снова открыта. {}", failure));
    return composed(
        fmt::format("Обновление не установлено: {}. Не удалось открыть предыдущую версию: {}", failure, reopened.error().text));
}

Result<void> apply_update_mode(std::span<const std::string> arguments, const ApplyUpdateSettings& settings) {
    if (arguments.size() != 5 || arguments[1] != kApplyUpdateFlag) return composed(kBadUpdateArgumentsText);
    const fs::path program = arguments[2];
    if (!program.is_absolute() || program.filename() != kProgramFileName) return composed(kBadProgramPathText);

    auto manifest = read_at_most(arguments[4], kManifestBodyLimit);
    if (!manifest) return fail(std::move(manifest.error()));
    if (manifest->size() > kManifestBodyLimit) return composed(kManifestTooLargeText);
    auto catalog = verify_signed_manifest(*manifest, settings.public_key);
    if (!catalog) return fail(std::move(catalog.error()));
    auto release = check_release_entry(std::move(*catalog));
    if (!release) return fail(std::move(release.error()));

    // The running build must be exactly the signed release; one byte more already fails.
    auto own = read_at_most(settings.own_executable, release->size);
    if (!own) return fail(std::move(own.error()));
    if (auto checked = verify_update_file(*own, *release); !checked) return fail(std::move(checked.error()));

    const auto pid = parse_pid(arguments[3]);
    if (!pid) return composed(kBadPidText);
    auto old = open_process(*pid);
    if (!old) return fail(std::move(old.error()));
    if (*old) {
        if (auto checked = check_program_is_old_process(program, **old); !checked) return checked;
        auto ended = wait_for_process_end(**old, settings.timings.old_process_limit);
        if (!ended) return fail(std::move(ended.error()));
        if (!*ended) return composed(kOldProgramStillRunsText);
    }
    return install_update(program, *own, settings);
}

}  // namespace qm
