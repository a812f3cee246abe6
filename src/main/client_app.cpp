#include "main/client_app.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <sys/random.h>

#include <fmt/format.h>

#include "main/default_connect.h"
#include "interface/theme.h"
#include "platform/known_folders.h"
#include "profile/settings_store.h"

#ifndef QM_RETIRED_SERVER
#define QM_RETIRED_SERVER "203.0.113.44"
#endif

namespace qm {
namespace {

// The server that carried the relay before the main server; settings that still name it move.
constexpr std::string_view kRetiredServer = QM_RETIRED_SERVER;
constexpr const char* kIncomingFolderName = "Quillmarch Incoming";

bool system_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Four ASCII digits, the first not "0": the form of a number this PC may carry.
bool is_own_number_form(std::string_view text) {
    if (text.size() != 4 || text[0] == '0') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string number_from_draw(std::uint8_t hi, std::uint8_t lo) {
    const unsigned v = (static_cast<unsigned>(hi) << 8) | lo;
    return fmt::format("{:04}", v % 9000 + 1000);
}

// Steps 5 to 9 of the start: the settings as this build needs them.
void repair_settings(Settings& s, const std::function<bool(std::span<std::uint8_t>)>& random) {
    if (s.relay_certificate.empty() && s.public_relay == fmt::format("{}:44330", kRetiredServer)) {
        s.public_relay = fmt::format("{}:44330", builtin_main_server);
        s.public_bridge.clear();
        s.server_name = std::string(builtin_main_server);
    }
    if (!std::filesystem::path(s.incoming_folder).is_absolute()) {
        if (auto documents = documents_folder()) {
            s.incoming_folder = (*documents / kIncomingFolderName).string();
        }
    }
    if (!is_own_number_form(s.access_id)) {
        std::uint8_t b[2];
        if (random(b)) s.access_id = number_from_draw(b[0], b[1]);
    }
    if (s.sync_folder.empty()) s.sync_folder = s.incoming_folder;
    if (s.device_id.empty()) {
        std::uint8_t b[8];
        if (random(b)) {
            std::uint64_t n = 0;
            for (std::uint8_t x : b) n = (n << 8) | x;
            s.device_id = fmt::format("pc-{}", n);
        }
    }
}

bool gpu_upload_from_environment() {
    const char* value = std::getenv("QUILLMARCH_GPU_UPLOAD");
    return value == nullptr || std::string_view(value) != "0";
}

}  // namespace

std::string display_version(std::string_view version) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3 || parts[0] != "1" || parts[1] != "0") return std::string(version);
    const std::string_view third = parts[2];
    if (third == "0") return "1.0";
    std::string_view digits = third;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t n = 0;
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            const std::uint32_t v = n > 53 ? n - 53 : (n < 38 ? n : n - 37);
            return fmt::format("1.{:02}", v);
        }
    }
    std::string padded(third);
    while (padded.size() < 2) padded.insert(padded.begin(), '0');
    return "1." + padded;
}

ClientApp::ClientApp(GuiContext& gui, ClientAppPorts ports)
    : access_status(kAccessHintWithoutKey), gui_context(&gui), ports_(std::move(ports)) {
    if (!ports_.random_bytes) ports_.random_bytes = system_random;
    connect_server_ = ports_.connect_server ? ports_.connect_server : default_connect_server();
}

ClientApp::~ClientApp() {
    std::vector<ConnectionHandle> open;
    if (viewer_connection) open.push_back(std::move(*viewer_connection));
    if (host_connection) open.push_back(std::move(*host_connection));
    for (ExtraHostConnection& entry : extra_host_connections) open.push_back(std::move(entry.handle));
    viewer_connection.reset();
    host_connection.reset();
    extra_host_connections.clear();
    // A connection busy in a blocking job (a file being hashed) is not waited for longer.
    close_and_wait(std::move(open), std::chrono::steady_clock::now() + kExitCloseLimit);
}

void ClientApp::set_connect_server(ConnectServer connect) {
    connect_server_ = connect ? std::move(connect) : default_connect_server();
}

std::unique_ptr<ClientApp> ClientApp::create(GuiContext& gui, StartupSettings startup, ClientAppPorts ports) {
    auto app = std::make_unique<ClientApp>(gui, std::move(ports));
    app->settings_path = startup.path;

    OpenedPeerList peers = open_peer_list(app->settings_path);
    app->peer_book = std::move(peers.book);
    app->peer_list_notice = std::move(peers.notice);
    app->peer_list_read_failed = peers.read_failed;

    app->settings = startup.record ? *startup.record : default_settings();
    apply_theme(gui, app->settings.dark_mode);
    repair_settings(app->settings, app->ports_.random_bytes);
    // The start-up save only repairs the file; its outcome is not shown.
    (void)save_startup_settings(startup, app->settings);

    app->access_status = app->settings.access_key.present() ? kAccessHintWithKey : kAccessHintWithoutKey;
    app->gpu_upload = gpu_upload_from_environment();
    app->turbo = app->settings.turbo_requested;

    // Access that was open at the last exit opens again without asking for the password.
    if (app->settings.access_enabled && app->settings.access_key.present()) app->open_host_access();
    return app;
}

bool ClientApp::random_fill(std::span<std::uint8_t> out) const { return ports_.random_bytes(out); }

std::optional<std::string> ClientApp::draw_device_number() const {
    std::uint8_t b[2];
    if (!random_fill(b)) return std::nullopt;
    return number_from_draw(b[0], b[1]);
}

void ClientApp::save_peer_list() {
    qm::save_peer_list(peer_book, settings_path, peer_list_read_failed, peer_list_notice);
}

void ClientApp::save_settings_and_report() {
    status_text = settings_save_status(save_settings(settings_path, settings));
}

}  // namespace qm
