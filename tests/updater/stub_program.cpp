// A stand-in for the program in the apply-update tests. What a copy does is written in a trailer
// at the end of its own file, so copies with different trailers are different builds:
//   "\nQMSTUB <label> exit=<code>\n"  ends at once with that exit code;
//   "\nQMSTUB <label> run=<ms>\n"     keeps running for that long, then ends with 0.
// Started with the arguments "hold <ms>" it runs for that long instead, as the old program does.
// Every start appends one line to the file that QM_STUB_LOG names, its fields separated by tabs:
// the label, the process id, the session id, the current folder, then each argument.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string own_trailer() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto at = bytes.rfind("\nQMSTUB ");
    if (at == std::string::npos) return {};
    std::string line = bytes.substr(at + 8);
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    return line;
}

void log_start(const std::string& label, int argc, char** argv) {
    const char* log = std::getenv("QM_STUB_LOG");
    if (log == nullptr) return;
    char cwd[4096] = "?";
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
    std::string line = label + "\t" + std::to_string(::getpid()) + "\t" + std::to_string(::getsid(0)) + "\t" + cwd;
    for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
    line += "\n";
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
    const std::string trailer = own_trailer();
    const auto blank = trailer.find(' ');
    const std::string label = trailer.substr(0, blank);
    const std::string behaviour = blank == std::string::npos ? std::string() : trailer.substr(blank + 1);
    log_start(label.empty() ? "plain" : label, argc, argv);

    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
        sleep_ms(std::atol(argv[2]));
        return 0;
    }
    if (behaviour.rfind("exit=", 0) == 0) return std::atoi(behaviour.c_str() + 5);
    if (behaviour.rfind("run=", 0) == 0) sleep_ms(std::atol(behaviour.c_str() + 4));
    return 0;
}
