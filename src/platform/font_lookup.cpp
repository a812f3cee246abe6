#include "platform/font_lookup.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

#include "core/unique_fd.h"

namespace qm {
namespace {

constexpr std::size_t kMaxAnswer = 8192;
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Reads the child's whole answer, up to kMaxAnswer bytes and kAnswerTimeout.
Result<std::string> read_answer(int fd) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    std::array<char, 1024> chunk{};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(ErrorKind::TimedOut, "fc-match did not answer");
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorKind::Other, "poll: " + errno_text(errno));
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorKind::Other, "read: " + errno_text(errno));
        }
        if (n == 0) return answer;
        if (answer.size() + static_cast<std::size_t>(n) > kMaxAnswer) {
            return fail(ErrorKind::InvalidData, "fc-match answer too long");
        }
        answer.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// Runs fc-match with a fixed argument vector; the pattern is one argument, never shell text.
Result<std::string> ask_fc_match(std::string_view pattern) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(ErrorKind::Other, "pipe: " + errno_text(errno));
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return fail(ErrorKind::Other, "posix_spawn_file_actions_init failed");
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // The family first, so the caller can tell a real match from fontconfig's fallback.
    std::string program = "fc-match";
    std::string format_flag = "-f";
    std::string format = "%{family[0]}\n%{file}";
    std::string pattern_arg(pattern);
    std::array<char*, 5> argv{program.data(), format_flag.data(), format.data(), pattern_arg.data(),
                              nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (spawned != 0) return fail(ErrorKind::Other, "fc-match: " + errno_text(spawned));

    auto answer = read_answer(read_end.get());
    if (!answer) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!answer) return answer;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(ErrorKind::Other, "fc-match failed");
    }
    return answer;
}

std::string_view family_of(std::string_view pattern) {
    const auto end = pattern.find_first_of(":-");
    return end == std::string_view::npos ? pattern : pattern.substr(0, end);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

}  // namespace

Result<std::filesystem::path> find_font_file(std::string_view pattern) {
    if (pattern.empty()) return fail(ErrorKind::InvalidInput, "empty font pattern");
    auto answer = ask_fc_match(pattern);
    if (!answer) return fail(answer.error());
    const auto newline = answer->find('\n');
    if (newline == std::string::npos) return fail(ErrorKind::InvalidData, "fc-match answer has no file");
    const std::string_view family(answer->data(), newline);
    const std::filesystem::path file(answer->substr(newline + 1));
    if (!starts_with_ignoring_case(family, family_of(pattern))) {
        return fail(ErrorKind::Other, fmt::format("no font of the family \"{}\" is installed (closest: \"{}\")",
                                                  family_of(pattern), family));
    }
    std::error_code ec;
    if (!file.is_absolute() || !std::filesystem::is_regular_file(file, ec)) {
        return fail(ErrorKind::InvalidData, fmt::format("fc-match named no font file: \"{}\"", file.string()));
    }
    return file;
}

}  // namespace qm
