#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// Called directly: the C library's own wrapper is missing from some of its headers' C++ view.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

// Without pidfds (kernels before 5.3) the end of a process is polled at this pace.
constexpr std::chrono::milliseconds kPollPace{50};

std::unexpected<Error> os_failure(int code) {
    return fail(ErrorKind::Other, std::generic_category().message(code));
}

// Polls `fd` for readability until `deadline`: 1 readable, 0 not by then, -1 error (errno set).
int poll_readable_until(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, timeout);
        if (rc > 0) return 1;
        if (rc == 0) {
            if (Clock::now() >= deadline) return 0;
            continue;
        }
        if (errno != EINTR) return -1;
    }
}

// A process number as the kernel takes it, or none when `pid` can name no process.
std::optional<pid_t> as_pid(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Whether a held process has ended, without waiting.
Result<bool> has_ended(const HeldProcess& process) {
    if (process.pidfd() >= 0) {
        const int ready = poll_readable_until(process.pidfd(), Clock::now());
        if (ready < 0) return os_failure(errno);
        return ready == 1;
    }
    if (::kill(process.pid(), 0) == 0 || errno == EPERM) return false;
    if (errno == ESRCH) return true;
    return os_failure(errno);
}

}  // namespace

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return os_failure(errno);
    return FileIdentity{info.st_dev, info.st_ino};
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), pidfd_(std::exchange(other.pidfd_, -1)) {}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = std::exchange(other.pid_, 0);
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

HeldProcess::~HeldProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::optional<HeldProcess>> open_process(std::uint32_t number) {
    const auto pid = as_pid(number);
    if (!pid) return std::optional<HeldProcess>{};
    const int fd = open_pidfd(*pid);
    if (fd >= 0) return std::optional<HeldProcess>(std::in_place, *pid, fd);
    if (errno == ESRCH) return std::optional<HeldProcess>{};
    if (errno != ENOSYS) return os_failure(errno);
    if (::kill(*pid, 0) == 0 || errno == EPERM) return std::optional<HeldProcess>(std::in_place, *pid, -1);
    if (errno == ESRCH) return std::optional<HeldProcess>{};
    return os_failure(errno);
}

Result<bool> wait_for_process_end(const HeldProcess& process, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (process.pidfd() >= 0) {
        const int ready = poll_readable_until(process.pidfd(), deadline);
        if (ready < 0) return os_failure(errno);
        return ready == 1;
    }
    for (;;) {
        auto ended = has_ended(process);
        if (!ended || *ended) return ended;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(kPollPace, deadline - Clock::now()));
    }
}

Result<std::optional<FileIdentity>> process_executable(const HeldProcess& process) {
    const std::string link = "/proc/" + std::to_string(process.pid()) + "/exe";
    struct stat info {};
    const int rc = ::stat(link.c_str(), &info);
    const int stat_error = errno;
    // A process that still runs after the look-up held its number during it, so the entry was
    // its own; one that has ended may have handed the number on.
    auto ended = has_ended(process);
    if (!ended) return std::unexpected<Error>(ended.error());
    if (*ended) return std::optional<FileIdentity>{};
    if (rc != 0) return os_failure(stat_error);
    return std::optional<FileIdentity>(FileIdentity{info.st_dev, info.st_ino});
}

std::string describe_exit_status(ExitStatus status) {
    const int s = status.wait_status;
    if (WIFEXITED(s)) return "exit code: " + std::to_string(WEXITSTATUS(s));
    if (WIFSIGNALED(s)) return "signal: " + std::to_string(WTERMSIG(s));
    return "wait status: " + std::to_string(s);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      collected_(std::exchange(other.collected_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = std::exchange(other.pid_, 0);
        pidfd_ = std::exchange(other.pidfd_, -1);
        collected_ = std::exchange(other.collected_, false);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || collected_) return fail(ErrorKind::InvalidInput, "no child process to wait for");
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (pidfd_ >= 0) {
            const int ready = poll_readable_until(pidfd_, deadline);
            if (ready < 0) return os_failure(errno);
            if (ready == 0) return std::optional<ExitStatus>{};
        }
        int status = 0;
        const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            collected_ = true;
            return std::optional<ExitStatus>(ExitStatus{status});
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return os_failure(errno);
        if (Clock::now() >= deadline) return std::optional<ExitStatus>{};
        if (pidfd_ < 0) std::this_thread::sleep_for(std::min<Clock::duration>(kPollPace, deadline - Clock::now()));
    }
}

Result<ChildProcess> spawn_process(const std::filesystem::path& executable,
                                   std::span<const std::string> arguments, const SpawnOptions& options) {
    if (!executable.is_absolute()) return fail(ErrorKind::InvalidInput, "the program path is not absolute");

    std::vector<std::string> owned;
    owned.reserve(arguments.size() + 1);
    owned.push_back(executable.string());
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    if (int e = ::posix_spawnattr_init(&attr)) return os_failure(e);
    posix_spawn_file_actions_t actions;
    if (int e = ::posix_spawn_file_actions_init(&actions)) {
        ::posix_spawnattr_destroy(&attr);
        return os_failure(e);
    }
    // The child starts clean: no blocked signals and no handlers or ignores inherited.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    int e = ::posix_spawnattr_setflags(&attr, flags);
    if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (e == 0 && !options.working_folder.empty())
        e = ::posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
    pid_t pid = 0;
    if (e == 0) e = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (e != 0) return os_failure(e);

    // An uncollected child keeps its number, so this pidfd is the child's own (and, as every
    // pidfd, closed on exec). Without one the child is watched by polling.
    return ChildProcess(pid, open_pidfd(pid));
}

}  // namespace qm
