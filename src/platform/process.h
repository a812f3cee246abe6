#pragma once
// Processes: holding another process to wait for its end, starting a program without a shell,
// and watching a started child for a while. Processes are held through pidfds, so a number that
// the system hands out again can never be mistaken for the process it named.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace qm {

// The file system identity of a file: its device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names, links followed; the error carries the system's text.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// Another process, held for waiting (not necessarily a child). Closes its handle when dropped.
class HeldProcess {
public:
    HeldProcess() = default;
    HeldProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    HeldProcess(HeldProcess&& other) noexcept;
    HeldProcess& operator=(HeldProcess&& other) noexcept;
    ~HeldProcess();

    pid_t pid() const { return pid_; }
    // The pidfd, or -1 where the kernel has none (the process is then watched by its number).
    int pidfd() const { return pidfd_; }

private:
    pid_t pid_ = 0;
    int pidfd_ = -1;
};

// Opens process `pid` for waiting: none when no such process exists (it has ended), or when the
// number cannot name a process at all (0, or above the largest process number).
Result<std::optional<HeldProcess>> open_process(std::uint32_t pid);

// Waits up to `limit` for the process to end: true once it has ended, false when it still runs.
Result<bool> wait_for_process_end(const HeldProcess& process, std::chrono::milliseconds limit);

// The identity of the executable file the process runs; none when the process has ended. The
// answer is checked against the held process, so it never describes a later process that was
// given the same number.
Result<std::optional<FileIdentity>> process_executable(const HeldProcess& process);

// How a child ended, as waitpid reports it.
struct ExitStatus {
    int wait_status = 0;
};

// "exit code: N" for a child that exited, "signal: N" for one a signal ended.
std::string describe_exit_status(ExitStatus status);

// A started child. Dropping it closes its handle without waiting for it or stopping it.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Waits up to `limit` for the child to end and collects it: its status once it has ended,
    // none while it still runs.
    Result<std::optional<ExitStatus>> wait_for_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = 0;
    int pidfd_ = -1;
    bool collected_ = false;
};

struct SpawnOptions {
    std::filesystem::path working_folder;  // empty: the caller's current folder
    bool new_session = false;              // the child leads a session of its own
};

// Starts `executable` (an absolute path, not looked up and never through a shell) with
// argument 0 being that path and then `arguments`, the caller's environment, default signal
// handling and an empty signal mask. A failure to start, including a file that cannot be
// executed or a working folder that cannot be entered, is the error with the system's text.
Result<ChildProcess> spawn_process(const std::filesystem::path& executable,
                                   std::span<const std::string> arguments,
                                   const SpawnOptions& options = {});

}  // namespace qm
