// The next build that the self-update road test publishes: it runs the program's apply-update
// mode (the same module, trusting the manifest key of QM_TRIAL_UPDATE_KEY), and started plainly it
// is the new version running. What a copy does is written in a trailer at its file's end:
//   "\nQMSTUB <label> run=<ms>\n"   keeps running for that long (the new version starts well);
//   "\nQMSTUB <label> exit=<code>\n" ends at once with that code (it fails its start-up watch).
// Every start appends "<label>\t<pid>\t<arguments...>" to QM_TRIAL_LOG, and the apply-update
// mode's end "outcome\t<ok or the text>".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "updater/apply_update.h"

namespace {

void log_line(const std::string& line) {
    const char* log = std::getenv("QM_TRIAL_LOG");
    if (log == nullptr) return;
    const std::string text = line + "\n";
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string own_trailer() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto at = bytes.rfind("\nQMSTUB ");
    if (at == std::string::npos) return {};
    std::string line = bytes.substr(at + 8);
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    return line;
}

bool read_key(const char* hex, qm::UpdatePublicKey& key) {
    if (hex == nullptr || std::string(hex).size() != 64) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const std::string pair(hex + 2 * i, 2);
        char* end = nullptr;
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        key[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string trailer = own_trailer();
    const auto blank = trailer.find(' ');
    const std::string label = trailer.empty() ? "plain" : trailer.substr(0, blank);
    const std::string behaviour = blank == std::string::npos ? std::string() : trailer.substr(blank + 1);
    std::string start = label + "\t" + std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) start += std::string("\t") + argv[i];
    log_line(start);

    if (argc >= 2 && std::string(argv[1]) == qm::kApplyUpdateFlag) {
        qm::ApplyUpdateSettings settings;
        if (!read_key(std::getenv("QM_TRIAL_UPDATE_KEY"), settings.public_key)) return 2;
        const std::vector<std::string> arguments(argv, argv + argc);
        const auto applied = qm::apply_update_mode(arguments, settings);
        log_line(std::string("outcome\t") + (applied ? std::string("ok") : applied.error().text));
        return applied ? 0 : 1;
    }
    if (behaviour.rfind("exit=", 0) == 0) return std::atoi(behaviour.c_str() + 5);
    if (behaviour.rfind("run=", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(behaviour.c_str() + 4)));
    return 0;
}
