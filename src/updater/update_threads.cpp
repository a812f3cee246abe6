#include "updater/update_threads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "updater/apply_update.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramFolderName = "Quillmarch";
constexpr const char* kUpdatesFolderName = "updates";
constexpr const char* kStagedManifestName = "manifest.json";
// ".tmp" and six random letters and digits, as mkostemp and mkdtemp fill them in.
constexpr const char* kTempPattern = ".tmpXXXXXX";

std::error_code last_error() { return {errno, std::generic_category()}; }

std::unexpected<Error> io_failure(std::error_code error) { return fail(ErrorKind::Other, io_error_text(error)); }

void send(const UpdateEventSender& events, UpdateEvent event) {
    // The window may have dropped its end; nobody is left to tell then.
    (void)events.try_send(std::move(event));
}

std::error_code write_all_to(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code close_fd(int fd) {
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
}

// A new file of mode 0600 holding exactly the bytes, flushed to disk; an existing name is refused.
std::error_code write_new_file(const fs::path& path, ByteView bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    std::error_code error = write_all_to(fd, bytes);
    if (!error && ::fsync(fd) != 0) error = last_error();
    const std::error_code closed = close_fd(fd);
    return error ? error : closed;
}

// The file's bytes, reading no more than `limit` + 1 of them.
std::expected<Bytes, std::error_code> read_file_bounded(const fs::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    Bytes bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const auto error = last_error();
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > limit) break;
    }
    ::close(fd);
    return bytes;
}

// Writes the whole file into a probe file in the program folder and removes it again, so that a
// folder that is read-only or too full fails here, before anything is staged.
Result<void> probe_program_folder(const fs::path& folder, ByteView bytes) {
    std::string pattern = (folder / kTempPattern).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::Other, folder_access_error(last_error()));
    if (const auto error = write_all_to(fd, bytes)) {
        ::close(fd);
        ::unlink(pattern.c_str());
        return fail(ErrorKind::Other, folder_write_error(error));
    }
    if (const auto error = close_fd(fd)) {
        ::unlink(pattern.c_str());
        return io_failure(error);
    }
    if (::unlink(pattern.c_str()) != 0) return io_failure(last_error());
    return {};
}

// Creates base/parts... where missing, the new folders readable by the owner only.
std::error_code make_private_folders(const fs::path& base, const std::vector<std::string>& parts) {
    std::error_code error;
    fs::create_directories(base, error);
    if (error) return error;
    fs::path path = base;
    for (const auto& part : parts) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
        if (!fs::is_directory(path, error)) return error ? error : std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

// Removes the staging folder on every way out but a successful start.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

struct CheckedManifest {
    Bytes bytes;
    Release release;
};

Result<CheckedManifest> fetch_checked_manifest(const UpdateSettings& settings) {
    auto bytes = fetch_from_update_service("/manifest.json", kManifestBodyLimit, settings.service);
    if (!bytes) return fail(bytes.error());
    auto catalog = verify_signed_manifest(*bytes, settings.service.public_key);
    if (!catalog) return fail(catalog.error());
    auto release = check_release_entry(std::move(*catalog));
    if (!release) return fail(release.error());
    return CheckedManifest{std::move(*bytes), std::move(*release)};
}

Result<void> install(const UpdateInstallRequest& request, const UpdateSettings& settings) {
    auto manifest = fetch_checked_manifest(settings);
    if (!manifest) return fail(manifest.error());
    const Release& release = manifest->release;
    if (release.version != request.version || release.sha256 != request.sha256) {
        return fail(ErrorKind::InvalidData, kReleaseChangedText);
    }
    auto file = fetch_from_update_service("/" + release.filename, kReleaseFileLimit, settings.service);
    if (!file) return fail(file.error());
    if (auto verified = verify_update_file(*file, release); !verified) return fail(verified.error());

    std::error_code error;
    const fs::path program = fs::canonical(settings.own_executable, error);
    if (error) return io_failure(error);
    const fs::path program_folder = program.parent_path();
    if (program_folder.empty()) return fail(ErrorKind::Other, kNoProgramFolderText);
    if (auto probed = probe_program_folder(program_folder, *file); !probed) return probed;

    auto local = settings.local_app_data ? settings.local_app_data : user_local_app_data();
    if (!local || local->empty()) return fail(ErrorKind::Other, kNoLocalAppDataText);
    // The staged paths are started and handed on as arguments, so they must not depend on the
    // current folder.
    local = fs::absolute(*local, error);
    if (error) return io_failure(error);
    const fs::path version_folder = *local / kProgramFolderName / kUpdatesFolderName / release.version;
    if (const auto made = make_private_folders(*local, {kProgramFolderName, kUpdatesFolderName, release.version})) {
        return io_failure(made);
    }
    std::string pattern = (version_folder / kTempPattern).string();
    if (::mkdtemp(pattern.data()) == nullptr) return io_failure(last_error());
    StagingFolder staging{fs::path(pattern)};

    const fs::path staged = staging.path() / release.filename;
    const fs::path staged_manifest = staging.path() / kStagedManifestName;
    if (const auto written = write_new_file(staged, *file)) return io_failure(written);
    if (const auto written = write_new_file(staged_manifest, manifest->bytes)) return io_failure(written);
    // The staged copy is what runs, so it is the copy that must pass before it may be executed.
    auto staged_bytes = read_file_bounded(staged, kReleaseFileLimit);
    if (!staged_bytes) return io_failure(staged_bytes.error());
    if (auto verified = verify_update_file(*staged_bytes, release); !verified) return fail(verified.error());
    if (::chmod(staged.c_str(), 0700) != 0) return io_failure(last_error());

    const std::vector<std::string> arguments = {std::string(kApplyUpdateFlag), program.string(),
                                                std::to_string(::getpid()), staged_manifest.string()};
    auto child = spawn_process(staged, arguments, SpawnOptions{.working_folder = program_folder, .new_session = true});
    if (!child) return fail(child.error());
    // The child is left to run; dropping it only closes our handle.
    staging.keep();
    return {};
}

template <class Body>
UpdateEventReceiver start_detached(Body body) {
    auto [sender, receiver] = make_unbounded_channel<UpdateEvent>();
    try {
        std::thread([body = std::move(body), sender = std::move(sender)]() mutable { body(std::move(sender)); })
            .detach();
    } catch (const std::system_error&) {
        // The sender went with the refused thread, so the window sees a job that sent nothing.
    }
    return std::move(receiver);
}

}  // namespace

std::string folder_access_error(std::error_code error) {
    return fmt::format("Нет доступа к папке Quillmarch: {}", io_error_text(error));
}

std::string folder_write_error(std::error_code error) {
    return fmt::format("Не удалось записать обновление в папку Quillmarch: {}", io_error_text(error));
}

void update_check_thread(UpdateEventSender events, const UpdateSettings& settings) {
    auto manifest = fetch_checked_manifest(settings);
    if (!manifest) return send(events, {UpdateEvent::Failed{manifest.error().text}});
    auto newer = is_newer_release(manifest->release, settings.current_version);
    if (!newer) return send(events, {UpdateEvent::Failed{newer.error().text}});
    if (*newer) return send(events, {UpdateEvent::Available{std::move(manifest->release)}});
    send(events, {UpdateEvent::UpToDate{}});
}

void update_install_thread(UpdateInstallRequest request, const UpdateSettings& settings) {
    auto installed = install(request, settings);
    if (!installed) return send(request.events, {UpdateEvent::Failed{installed.error().text}});
    send(request.events, {UpdateEvent::InstallLaunched{}});
}

UpdateEventReceiver start_update_check(const UpdateSettings& settings) {
    return start_detached([settings](UpdateEventSender events) { update_check_thread(std::move(events), settings); });
}

UpdateEventReceiver start_update_install(const Release& offered, const UpdateSettings& settings) {
    return start_detached([settings, version = offered.version, sha256 = offered.sha256](UpdateEventSender events) {
        update_install_thread(UpdateInstallRequest{std::move(events), version, sha256}, settings);
    });
}

}  // namespace qm
