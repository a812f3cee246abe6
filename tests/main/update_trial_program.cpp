// The program itself for the self-update road test: the real entry, window and application
// object, trusting the update service, CA and manifest key that the test made at run time:
//   QM_TRIAL_UPDATE_ENDPOINT  "127.0.0.1:port"
//   QM_TRIAL_UPDATE_CA        a PEM file with the service's CA certificate
//   QM_TRIAL_UPDATE_KEY       the manifest key, 64 hexadecimal digits
// What the test watches: every start as a line of QM_TRIAL_LOG ("program", the process id, the
// arguments, tab-separated), every message box's text there too, and after each drawn frame the
// widgets' rectangles in QM_TRIAL_RECTS (label, x0, y0, x1, y1 a line; replaced whole).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "interface/window_shell.h"
#include "main/entry.h"
#include "main/update_trust.h"
#include "platform/message_box.h"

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

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool read_key(const std::string& hex, qm::UpdatePublicKey& key) {
    if (hex.size() != 64) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const std::string pair = hex.substr(2 * i, 2);
        char* end = nullptr;
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        key[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

class LoggedMessageBox final : public qm::MessageBoxPort {
public:
    void show(std::string_view, std::string_view text, qm::MessageBoxIcon) override {
        log_line("message\t" + std::string(text));
    }
};

void write_rects(qm::GuiContext& gui, const std::string& path) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const qm::ProbedWidget& w : gui.probe().widgets()) {
            std::string label = w.label;
            for (char& c : label) c = c == '\n' ? ' ' : c;
            out << label << '\t' << w.min.x << '\t' << w.min.y << '\t' << w.max.x << '\t' << w.max.y << '\n';
        }
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, path, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    std::string start = "program\t" + std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) start += std::string("\t") + argv[i];
    log_line(start);

    qm::UpdateServiceSettings service = qm::program_update_service();
    service.endpoint = env_text("QM_TRIAL_UPDATE_ENDPOINT");
    std::ifstream ca(env_text("QM_TRIAL_UPDATE_CA"));
    service.ca_pem.assign(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
    if (!read_key(env_text("QM_TRIAL_UPDATE_KEY"), service.public_key) || service.ca_pem.empty()) {
        std::fputs("update_trial_program: QM_TRIAL_UPDATE_ENDPOINT, _CA and _KEY are needed\n", stderr);
        return 2;
    }
    qm::set_program_update_service(std::move(service));

    static LoggedMessageBox box;
    qm::StartupPorts ports;
    ports.message_box = &box;
    const std::string rects = env_text("QM_TRIAL_RECTS");
    ports.run_window = [rects](const qm::WindowOptions& options, const qm::AppConstructor& construct) {
        qm::WindowOptions watched = options;
        watched.after_draw = [rects](qm::GuiContext& gui) {
            gui.probe().set_recording(true);
            if (!rects.empty()) write_rects(gui, rects);
        };
        return qm::run_native(watched, construct);
    };
    return qm::c_main(argc, argv, ports);
}
