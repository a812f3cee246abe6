// quillmarch-server: the presence and relay server, as users run it to host their own relay.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
    // One io_context and one thread per QUIC endpoint; the first also runs the tunnel, the
    // ping and the signals.
    const std::size_t thread_count =
        options.threads != 0 ? std::min<std::size_t>(options.threads, 256)
                             : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < thread_count; ++i) {
        ios.push_back(std::make_unique<asio::io_context>(1));
        executors.push_back(ios.back()->get_executor());
    }
    asio::io_context& io = *ios.front();
    auto server = RelayServer::start(executors, options, log);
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
    log.info(fmt::format("serving on {} threads: {}", thread_count, fmt::join(listening, ", ")));

    asio::signal_set signals(io, SIGINT, SIGTERM);
    std::atomic<bool> stopping{false};
    signals.async_wait([&](const std::error_code& ec, int) {
        if (ec) return;
        log.info("stopping");
        stopping = true;
        (*server)->stop();
    });
    std::atomic<std::size_t> running{thread_count};
    std::vector<std::thread> threads;
    for (auto& context : ios)
        threads.emplace_back([&running, &context] {
            context->run();
            --running;
        });
    // After a stop the connections say goodbye and their tasks unwind, and each thread ends
    // once its work is done; whatever still waits after a few seconds is cut off.
    std::optional<std::chrono::steady_clock::time_point> cut_off;
    while (running.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = std::chrono::steady_clock::now();
        if (stopping && !cut_off) cut_off = now + std::chrono::seconds(5);
        if (cut_off && now > *cut_off) break;
    }
    for (auto& context : ios) context->stop();
    for (auto& t : threads) t.join();
    server->reset();
    log.info(fmt::format("stopped; peak memory {} KiB", peak_resident_kib()));
    // The contexts stay until the process ends: their queues still hold objects of several
    // threads at once, and destroying the contexts one after another would let one context's
    // teardown release objects of another that is already gone.
    static const auto* const kept = new std::vector<std::unique_ptr<asio::io_context>>(std::move(ios));
    (void)kept;
    return 0;
}
