// quillmarch-server: the presence and relay server, as users run it to host their own relay.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "server/relay_server.h"
#include "server/server_options.h"
#include "server/settings_tool.h"

namespace {

std::string endpoint_text(const asio::ip::address& address, unsigned short port) {
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                           : fmt::format("{}:{}", address.to_string(), port);
}

// The largest resident size of this process so far, in KiB (0 when unknown).
unsigned long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qm::server;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto command = parse_server_command_line(args);
    if (!command) {
        std::fprintf(stderr, "quillmarch-server: %s\n", command.error().text.c_str());
        std::fprintf(stderr, "Try: quillmarch-server --help\n");
        return 2;
    }
    if (command->kind == ServerCommand::Kind::Help) {
        std::fputs(server_help_text().c_str(), stdout);
        return 0;
    }
    if (command->kind == ServerCommand::Kind::UpdateSettings) {
        if (auto r = update_settings_file(command->settings); !r) {
            std::fprintf(stderr, "quillmarch-server: %s\n", r.error().text.c_str());
            return 1;
        }
        return 0;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "quillmarch-server: the cryptography library cannot start\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const ServerOptions& options = command->options;
    ServerLog log(options.quiet);
    asio::io_context io(1);
    auto server = RelayServer::start(io.get_executor(), options, log);
    if (!server) {
        std::fprintf(stderr, "quillmarch-server: %s\n", server.error().text.c_str());
        return 1;
    }
    const RelayEndpoints& bound = (*server)->endpoints();
    std::vector<std::string> listening = {"quic " +
                                          endpoint_text(bound.quic.address(), bound.quic.port())};
    if (bound.tunnel)
        listening.push_back("tunnel " +
                            endpoint_text(bound.tunnel->address(), bound.tunnel->port()));
    if (bound.ping)
        listening.push_back("ping " + endpoint_text(bound.ping->address(), bound.ping->port()));
    std::fputs(fmt::format("{}\nready\n", fmt::join(listening, "\n")).c_str(), stdout);
    std::fflush(stdout);
    log.info(fmt::format("serving: {}", fmt::join(listening, ", ")));

    asio::signal_set signals(io, SIGINT, SIGTERM);
    bool stopping = false;
    signals.async_wait([&](const std::error_code& ec, int) {
        if (ec) return;
        log.info("stopping");
        stopping = true;
        (*server)->stop();
    });
    // After a stop the connections say goodbye and their tasks unwind; whatever still waits
    // after a few seconds is cut off.
    std::optional<std::chrono::steady_clock::time_point> cut_off;
    for (;;) {
        io.run_for(std::chrono::milliseconds(200));
        if (io.stopped()) break;
        const auto now = std::chrono::steady_clock::now();
        if (stopping && !cut_off) cut_off = now + std::chrono::seconds(5);
        if (cut_off && now > *cut_off) break;
    }
    server->reset();
    log.info(fmt::format("stopped; peak memory {} KiB", peak_resident_kib()));
    return 0;
}
