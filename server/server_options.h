#pragma once
// The server's command line: listening addresses, certificate files and limits, and the help
// text that documents every option.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/error.h"

namespace qm::server {

inline constexpr std::uint16_t kDefaultQuicPort = 44330;
inline constexpr std::uint16_t kDefaultTunnelPort = 18446;
inline constexpr std::uint16_t kDefaultPingPort = 44331;

// What one server holds at most and how long it waits. A limit of 0 on a counted attempt
// turns that count off.
struct ServerLimits {
    std::size_t max_connections = 4096;
    std::size_t max_connections_per_source = 32;
    std::size_t max_tunnels = 1024;
    // Tunnels from one source (IPv4 address or IPv6 /64), counted from the TCP accept on.
    std::size_t max_tunnels_per_source = 32;
    // QUIC connections whose handshake is not done yet, from one source.
    std::size_t max_handshakes_per_source = 16;
    // Beyond this many QUIC handshakes under way, a client must prove its address first
    // (a Retry round trip); 0 asks every client.
    std::size_t retry_above_handshakes = 256;
    // From the end of the QUIC handshake to a complete first request.
    std::chrono::milliseconds request_timeout{10'000};
    // Failed pairing attempts (an unknown number or a wrong proof) within one attempt window.
    std::size_t failed_attempts_per_source = 10;
    std::size_t failed_attempts_per_number = 30;
    std::chrono::milliseconds attempt_window{60'000};
    // Listing queries from one source within one attempt window.
    std::size_t presence_queries_per_source = 600;
    // Registrations of numbers that a source does not hold (nor held within the attempt
    // window), per window, and the distinct numbers that one source holds at once.
    std::size_t new_numbers_per_source = 6;
    std::size_t numbers_per_source = 16;
    // Bytes in flight towards one client over all its streams; forwarding waits above it.
    std::uint64_t send_window = 2 * 1024 * 1024;
    // Bytes a client may send on one stream ahead of the server's reading.
    std::uint64_t stream_window = 1'250'000;
    std::chrono::milliseconds idle_timeout{30'000};
    // Registered hosts and paired viewers are pinged after this much silence; one that has
    // answered nothing for silence_limit is taken for dead and closed.
    std::chrono::milliseconds keep_alive_interval{1'000};
    std::chrono::milliseconds silence_limit{5'000};
    bool operator==(const ServerLimits&) const = default;
};

struct ServerOptions {
    asio::ip::udp::endpoint quic{asio::ip::address_v4::any(), kDefaultQuicPort};
    std::optional<asio::ip::tcp::endpoint> tunnel =
        asio::ip::tcp::endpoint{asio::ip::address_v4::any(), kDefaultTunnelPort};
    std::optional<asio::ip::udp::endpoint> ping =
        asio::ip::udp::endpoint{asio::ip::address_v4::any(), kDefaultPingPort};
    std::filesystem::path certificate;  // PEM chain, the server certificate first
    std::filesystem::path private_key;  // PEM
    ServerLimits limits;
    // Threads that serve QUIC, each with its own endpoint on the address; 0: one per core.
    std::size_t threads = 0;
    bool quiet = false;  // log warnings only
};

// The helper mode that points a program's settings file at a server: the named string members
// are set (the file is created when missing), every other member is kept.
struct SettingsUpdate {
    std::filesystem::path file;
    std::vector<std::pair<std::string, std::string>> values;
};

struct ServerCommand {
    enum class Kind { Serve, Help, UpdateSettings };
    Kind kind = Kind::Serve;
    ServerOptions options;
    SettingsUpdate settings;
};

// Reads the arguments after the program name. Options take their value as the next argument
// or after "="; a wrong option or value fails with a text that names it.
Result<ServerCommand> parse_server_command_line(std::span<const std::string_view> args);

// The text of --help.
std::string server_help_text();

}  // namespace qm::server
