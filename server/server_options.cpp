#include "server/server_options.h"

#include <charconv>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "records/socket_address.h"

namespace qm::server {
namespace {

template <class Endpoint>
Result<Endpoint> parse_endpoint(std::string_view option, std::string_view text) {
    auto parsed = parse_socket_address(text);
    if (!parsed)
        return fail(ErrorKind::InvalidInput,
                    fmt::format("{}: \"{}\" is not ADDRESS:PORT (an IPv4 address, or an IPv6 "
                                "address in brackets)",
                                option, text));
    return std::visit(
        [](const auto& a) -> Endpoint {
            using A = std::remove_cvref_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Ipv4SocketAddress>) {
                return Endpoint(asio::ip::address_v4(a.octets), a.port);
            } else {
                return Endpoint(asio::ip::address_v6(a.octets, a.scope_id), a.port);
            }
        },
        *parsed);
}

Result<std::uint64_t> parse_number(std::string_view option, std::string_view text,
                                   std::uint64_t min, std::uint64_t max) {
    std::uint64_t v = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc{} || ptr != end || v < min || v > max)
        return fail(
            ErrorKind::InvalidInput,
            fmt::format("{}: \"{}\" is not a whole number from {} to {}", option, text, min, max));
    return v;
}

struct OptionInfo {
    std::string_view name;
    std::string_view value;  // empty for a flag
    std::string_view help;
};

// Every option in the order --help lists them.
constexpr OptionInfo kOptions[] = {
    {"--certificate", "FILE",
     "PEM certificate chain of the server, its own certificate first (required). The program "
     "checks it against its trusted CA and the server name of its settings."},
    {"--key", "FILE", "PEM private key of that certificate (required)."},
    {"--listen", "ADDRESS",
     "Address of all three listeners at once, keeping their ports; a later --quic, --tunnel "
     "or --ping overrides it. Default 0.0.0.0 (every IPv4 address of this machine)."},
    {"--quic", "ADDRESS:PORT", "QUIC over UDP. Default 0.0.0.0:44330."},
    {"--tunnel", "ADDRESS:PORT|off",
     "QUIC carried through TLS over TCP, for networks that block UDP. Default 0.0.0.0:18446."},
    {"--ping", "ADDRESS:PORT|off",
     "UDP relay ping: \"QMR1PING\" and 8 bytes are answered with \"QMR1PONG\" and the same 8 "
     "bytes, from the address that was pinged. Default 0.0.0.0:44331."},
    {"--max-connections", "N",
     "QUIC connections held at once (new handshakes beyond are "
     "dropped). Default 4096."},
    {"--max-connections-per-source", "N",
     "Connections from one IP address (an IPv6 /64), tunnelled ones counted by their TCP "
     "address; more are closed at once. Default 32."},
    {"--max-tunnels", "N", "TLS tunnels held at once. Default 1024."},
    {"--max-tunnels-per-source", "N",
     "TLS tunnels from one IP address (an IPv6 /64), counted from the TCP accept on; more are "
     "closed at once. Default 32."},
    {"--max-handshakes-per-source", "N",
     "QUIC handshakes under way from one IP address (an IPv6 /64), tunnelled ones counted by "
     "their TCP address; further first packets are dropped. Default 16."},
    {"--retry-above-handshakes", "N",
     "Beyond this many QUIC handshakes under way in all, a new client first proves its address "
     "with a Retry round trip, which costs the server no memory; 0: always. Default 256."},
    {"--request-timeout", "MS",
     "Time a client has after its QUIC handshake to send its first request, and a tunnel "
     "after its TLS handshake to carry its first packet. Default 10000."},
    {"--failed-attempts-per-source", "N",
     "Failed viewer attempts (unknown number or wrong password) from one source in one "
     "attempt window before the source is answered \"RateLimited\"; 0: no limit. Default 10."},
    {"--failed-attempts-per-number", "N",
     "Failed viewer attempts for one number in one attempt window before that number is "
     "answered \"RateLimited\"; 0: no limit. Default 30."},
    {"--attempt-window", "MS", "Length of the attempt window. Default 60000."},
    {"--presence-queries-per-source", "N",
     "Listing queries from one source in one attempt window; 0: no limit. A listing of a "
     "registered number with a wrong proof counts as a failed attempt (a repeat of the same "
     "proof once per window). Default 600."},
    {"--new-numbers-per-source", "N",
     "Registrations from one source of numbers it does not hold (and did not hold within the "
     "attempt window) in one attempt window before it is answered \"RateLimited\"; 0: no "
     "limit. Default 6."},
    {"--numbers-per-source", "N",
     "Distinct numbers one source holds at once; a registration of a further number is "
     "answered \"RateLimited\"; 0: no limit. Default 16."},
    {"--send-window", "BYTES",
     "Bytes in flight towards one client over all its streams (its control stream may go 1 MiB "
     "beyond); forwarding from its peer waits above it, which holds the peer back. Default "
     "2097152."},
    {"--stream-window", "BYTES",
     "Bytes a client may send on one stream before the server has read them. With "
     "--send-window it bounds what the server holds for one direction of a pair. Default "
     "1250000."},
    {"--idle-timeout", "MS", "A connection silent for this long is closed. Default 30000."},
    {"--keep-alive", "MS",
     "Registered hosts and paired viewers are pinged after this much silence. Default 1000."},
    {"--silence-limit", "MS",
     "A registered host or paired viewer that has answered nothing for this long is taken "
     "for gone: its pairing ends and its number is free. Default 5000."},
    {"--threads", "N",
     "Threads that serve QUIC clients, each with its own endpoint on the QUIC address (the "
     "kernel spreads the clients over them); a host and its viewer may be on different "
     "threads. Default: one per core."},
    {"--quiet", "", "Log warnings only (no line per registration, pairing or refusal)."},
    {"--set-client-settings", "FILE KEY=VALUE...",
     "Helper mode: sets the named text members of a Quillmarch settings file (creating it "
     "when missing), keeps every other member, and exits. For example: public_relay, "
     "relay_certificate, server_name, russia_health."},
    {"--help", "", "This text."},
};

const OptionInfo* find_option(std::string_view name) {
    for (const auto& o : kOptions)
        if (o.name == name) return &o;
    return nullptr;
}

}  // namespace

Result<ServerCommand> parse_server_command_line(std::span<const std::string_view> args) {
    ServerCommand cmd;
    ServerOptions& o = cmd.options;
    ServerLimits& l = o.limits;
    constexpr std::uint64_t kMaxCount = 1'000'000;
    constexpr std::uint64_t kMaxMs = 24ull * 3600 * 1000;

    using Setter = std::function<Result<void>(std::string_view name, std::string_view value)>;
    auto count = [](std::size_t& field, std::uint64_t min) -> Setter {
        return [&field, min](std::string_view n, std::string_view v) -> Result<void> {
            auto x = parse_number(n, v, min, kMaxCount);
            if (!x) return fail(x.error());
            field = static_cast<std::size_t>(*x);
            return {};
        };
    };
    auto millis = [](std::chrono::milliseconds& field) -> Setter {
        return [&field](std::string_view n, std::string_view v) -> Result<void> {
            auto x = parse_number(n, v, 1, kMaxMs);
            if (!x) return fail(x.error());
            field = std::chrono::milliseconds(*x);
            return {};
        };
    };
    auto bytes = [](std::uint64_t& field, std::uint64_t min, std::uint64_t max) -> Setter {
        return [&field, min, max](std::string_view n, std::string_view v) -> Result<void> {
            auto x = parse_number(n, v, min, max);
            if (!x) return fail(x.error());
            field = *x;
            return {};
        };
    };
    const std::map<std::string_view, Setter> setters = {
        {"--certificate",
         [&](std::string_view, std::string_view v) -> Result<void> {
             o.certificate = std::string(v);
             return {};
         }},
        {"--key",
         [&](std::string_view, std::string_view v) -> Result<void> {
             o.private_key = std::string(v);
             return {};
         }},
        {"--listen",
         [&](std::string_view n, std::string_view v) -> Result<void> {
             std::error_code ec;
             auto address = asio::ip::make_address(std::string(v), ec);
             if (ec)
                 return fail(ErrorKind::InvalidInput,
                             fmt::format("{}: \"{}\" is not an IP address", n, v));
             o.quic.address(address);
             if (o.tunnel) o.tunnel->address(address);
             if (o.ping) o.ping->address(address);
             return {};
         }},
        {"--quic",
         [&](std::string_view n, std::string_view v) -> Result<void> {
             auto e = parse_endpoint<asio::ip::udp::endpoint>(n, v);
             if (!e) return fail(e.error());
             o.quic = *e;
             return {};
         }},
        {"--tunnel",
         [&](std::string_view n, std::string_view v) -> Result<void> {
             if (v == "off") {
                 o.tunnel.reset();
                 return {};
             }
             auto e = parse_endpoint<asio::ip::tcp::endpoint>(n, v);
             if (!e) return fail(e.error());
             o.tunnel = *e;
             return {};
         }},
        {"--ping",
         [&](std::string_view n, std::string_view v) -> Result<void> {
             if (v == "off") {
                 o.ping.reset();
                 return {};
             }
             auto e = parse_endpoint<asio::ip::udp::endpoint>(n, v);
             if (!e) return fail(e.error());
             o.ping = *e;
             return {};
         }},
        {"--threads", count(o.threads, 1)},
        {"--max-connections", count(l.max_connections, 1)},
        {"--max-connections-per-source", count(l.max_connections_per_source, 1)},
        {"--max-tunnels", count(l.max_tunnels, 1)},
        {"--max-tunnels-per-source", count(l.max_tunnels_per_source, 1)},
        {"--max-handshakes-per-source", count(l.max_handshakes_per_source, 1)},
        {"--retry-above-handshakes", count(l.retry_above_handshakes, 0)},
        {"--new-numbers-per-source", count(l.new_numbers_per_source, 0)},
        {"--numbers-per-source", count(l.numbers_per_source, 0)},
        {"--keep-alive", millis(l.keep_alive_interval)},
        {"--silence-limit", millis(l.silence_limit)},
        {"--request-timeout", millis(l.request_timeout)},
        {"--failed-attempts-per-source", count(l.failed_attempts_per_source, 0)},
        {"--failed-attempts-per-number", count(l.failed_attempts_per_number, 0)},
        {"--attempt-window", millis(l.attempt_window)},
        {"--presence-queries-per-source", count(l.presence_queries_per_source, 0)},
        {"--send-window", bytes(l.send_window, 65'536, std::uint64_t{1} << 32)},
        {"--stream-window", bytes(l.stream_window, 16'384, std::uint64_t{1} << 30)},
        {"--idle-timeout", millis(l.idle_timeout)},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        if (!find_option(name))
            return fail(ErrorKind::InvalidInput, fmt::format("unknown option \"{}\"", arg));
        if (name == "--help") {
            cmd.kind = ServerCommand::Kind::Help;
            return cmd;
        }
        if (name == "--quiet") {
            if (inline_value) return fail(ErrorKind::InvalidInput, "--quiet takes no value");
            o.quiet = true;
            continue;
        }
        if (name == "--set-client-settings") {
            cmd.kind = ServerCommand::Kind::UpdateSettings;
            std::size_t next = i + 1;
            if (inline_value) {
                cmd.settings.file = std::string(*inline_value);
            } else if (next < args.size()) {
                cmd.settings.file = std::string(args[next++]);
            } else {
                return fail(ErrorKind::InvalidInput, "--set-client-settings needs a FILE");
            }
            for (; next < args.size(); ++next) {
                auto eq = args[next].find('=');
                if (eq == std::string_view::npos || eq == 0)
                    return fail(
                        ErrorKind::InvalidInput,
                        fmt::format("--set-client-settings: \"{}\" is not KEY=VALUE", args[next]));
                cmd.settings.values.emplace_back(std::string(args[next].substr(0, eq)),
                                                 std::string(args[next].substr(eq + 1)));
            }
            return cmd;
        }
        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return fail(ErrorKind::InvalidInput, fmt::format("{} needs a value", name));
        }
        if (auto r = setters.at(name)(name, value); !r) return fail(r.error());
    }
    if (o.certificate.empty() || o.private_key.empty())
        return fail(ErrorKind::InvalidInput, "--certificate and --key are required (see --help)");
    return cmd;
}

std::string server_help_text() {
    std::string text =
        "Usage: quillmarch-server --certificate FILE --key FILE [options]\n"
        "\n"
        "The presence and relay server of Quillmarch. Hosts register their number with it, "
        "viewers are paired\nwith a host by number and access proof, and the server forwards "
        "the two PCs' end-to-end encrypted\nsession between them. A port of 0 picks a free "
        "one; the server prints each address it bound\n(\"quic ...\", \"tunnel ...\", \"ping "
        "...\") and then \"ready\" on standard output. SIGTERM or SIGINT\nstops it cleanly.\n"
        "\nOptions:\n";
    for (const auto& o : kOptions) {
        std::string head = std::string(o.name);
        if (!o.value.empty()) head += " " + std::string(o.value);
        text += "  " + head + "\n";
        // Wrap the help at about 90 columns under a six-space indent.
        std::string line = "      ";
        std::string_view rest = o.help;
        while (!rest.empty()) {
            auto space = rest.find(' ');
            std::string_view word = rest.substr(0, space);
            if (line.size() > 6 && line.size() + 1 + word.size() > 92) {
                text += line + "\n";
                line = "      ";
            }
            if (line.size() > 6) line += " ";
            line += word;
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        }
        text += line + "\n";
    }
    return text;
}

}  // namespace qm::server
