// The server's command line and help, its settings helper, and how it names client addresses.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/client_address.h"
#include "server/server_options.h"
#include "server/settings_tool.h"

namespace qm::server {
namespace {

Result<ServerCommand> parse(std::vector<std::string_view> args) {
    return parse_server_command_line(args);
}

TEST(ServerOptions, DefaultsAndEveryOption) {
    auto d = parse({"--certificate", "c.pem", "--key", "k.pem"});
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->kind, ServerCommand::Kind::Serve);
    EXPECT_EQ(d->options.quic, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 44330));
    EXPECT_EQ(d->options.tunnel, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 18446));
    EXPECT_EQ(d->options.ping, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 44331));
    EXPECT_EQ(d->options.limits, ServerLimits{});
    EXPECT_EQ(d->options.threads, 0u);

    auto all = parse({"--certificate=c.pem",
                      "--key",
                      "k.pem",
                      "--listen",
                      "127.0.0.1",
                      "--ping",
                      "off",
                      "--quic",
                      "[::1]:0",
                      "--max-connections",
                      "10",
                      "--max-connections-per-source=3",
                      "--max-tunnels",
                      "4",
                      "--request-timeout",
                      "500",
                      "--failed-attempts-per-source",
                      "0",
                      "--failed-attempts-per-number",
                      "7",
                      "--attempt-window",
                      "1000",
                      "--presence-queries-per-source",
                      "9",
                      "--send-window",
                      "65536",
                      "--stream-window",
                      "20000",
                      "--idle-timeout",
                      "5000",
                      "--max-tunnels-per-source=5",
                      "--max-handshakes-per-source",
                      "6",
                      "--retry-above-handshakes",
                      "0",
                      "--new-numbers-per-source",
                      "2",
                      "--numbers-per-source",
                      "3",
                      "--keep-alive",
                      "250",
                      "--silence-limit",
                      "1500",
                      "--threads",
                      "3",
                      "--quiet"});
    ASSERT_TRUE(all) << all.error().text;
    const ServerOptions& o = all->options;
    EXPECT_EQ(o.certificate, "c.pem");
    EXPECT_EQ(o.quic, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
    EXPECT_EQ(o.tunnel, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 18446));
    EXPECT_FALSE(o.ping);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.threads, 3u);
    ServerLimits want;
    want.max_connections = 10;
    want.max_connections_per_source = 3;
    want.max_tunnels = 4;
    want.request_timeout = std::chrono::milliseconds(500);
    want.failed_attempts_per_source = 0;
    want.failed_attempts_per_number = 7;
    want.attempt_window = std::chrono::milliseconds(1000);
    want.presence_queries_per_source = 9;
    want.send_window = 65536;
    want.stream_window = 20000;
    want.idle_timeout = std::chrono::milliseconds(5000);
    want.max_tunnels_per_source = 5;
    want.max_handshakes_per_source = 6;
    want.retry_above_handshakes = 0;
    want.new_numbers_per_source = 2;
    want.numbers_per_source = 3;
    want.keep_alive_interval = std::chrono::milliseconds(250);
    want.silence_limit = std::chrono::milliseconds(1500);
    EXPECT_EQ(o.limits, want);

    EXPECT_EQ(parse({"--help"})->kind, ServerCommand::Kind::Help);
}

TEST(ServerOptions, WrongArgumentsAreNamed) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    } cases[] = {
        {{"--key", "k"}, "--certificate and --key are required (see --help)"},
        {{"--certificate", "c", "--key", "k", "--bogus"}, "unknown option \"--bogus\""},
        {{"--certificate", "c", "--key"}, "--key needs a value"},
        {{"--certificate", "c", "--key", "k", "--quic", "localhost:44330"},
         "--quic: \"localhost:44330\" is not ADDRESS:PORT (an IPv4 address, or an IPv6 address "
         "in brackets)"},
        {{"--certificate", "c", "--key", "k", "--tunnel", "1.2.3.4:70000"},
         "--tunnel: \"1.2.3.4:70000\" is not ADDRESS:PORT (an IPv4 address, or an IPv6 address "
         "in brackets)"},
        {{"--certificate", "c", "--key", "k", "--max-connections", "0"},
         "--max-connections: \"0\" is not a whole number from 1 to 1000000"},
        {{"--certificate", "c", "--key", "k", "--request-timeout", "-5"},
         "--request-timeout: \"-5\" is not a whole number from 1 to 86400000"},
        {{"--certificate", "c", "--key", "k", "--send-window", "1000"},
         "--send-window: \"1000\" is not a whole number from 65536 to 4294967296"},
        {{"--certificate", "c", "--key", "k", "--listen", "nowhere"},
         "--listen: \"nowhere\" is not an IP address"},
        {{"--certificate", "c", "--key", "k", "--quiet=yes"}, "--quiet takes no value"},
        {{"--set-client-settings"}, "--set-client-settings needs a FILE"},
        {{"--set-client-settings", "f", "novalue"},
         "--set-client-settings: \"novalue\" is not KEY=VALUE"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text, c.error);
    }
}

TEST(ServerOptions, HelpDocumentsEveryOption) {
    const std::string help = server_help_text();
    for (const char* name : {"--certificate FILE",
                             "--key FILE",
                             "--listen ADDRESS",
                             "--quic ADDRESS:PORT",
                             "--tunnel ADDRESS:PORT|off",
                             "--ping ADDRESS:PORT|off",
                             "--max-connections N",
                             "--max-connections-per-source N",
                             "--max-tunnels N",
                             "--request-timeout MS",
                             "--failed-attempts-per-source N",
                             "--failed-attempts-per-number N",
                             "--attempt-window MS",
                             "--presence-queries-per-source N",
                             "--send-window BYTES",
                             "--stream-window BYTES",
                             "--idle-timeout MS",
                             "--max-tunnels-per-source N",
                             "--max-handshakes-per-source N",
                             "--retry-above-handshakes N",
                             "--new-numbers-per-source N",
                             "--numbers-per-source N",
                             "--keep-alive MS",
                             "--silence-limit MS",
                             "--quiet",
                             "--set-client-settings FILE",
                             "--help",
                             "44330",
                             "18446",
                             "44331",
                             "SIGTERM"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
    // Every option the parser takes is in the help, and nothing else is taken.
    std::size_t options = 0;
    for (std::size_t at = help.find("\n  --"); at != std::string::npos;
         at = help.find("\n  --", at + 1)) {
        const std::string name = help.substr(at + 3, help.find_first_of(" \n", at + 3) - at - 3);
        ++options;
        auto r = parse({name});
        if (r) continue;
        EXPECT_EQ(r.error().text.find("unknown option"), std::string::npos) << name;
    }
    EXPECT_EQ(options, 28u);
}

TEST(ServerOptions, SettingsHelperSetsMembersAndKeepsTheRest) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qm-server-settings-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto file = dir / "Quillmarch" / "settings.json";
    SettingsUpdate update{file, {{"public_relay", "127.0.0.1:5000"}, {"server_name", "127.0.0.1"}}};
    ASSERT_TRUE(update_settings_file(update));
    auto read = [&] {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // A new file holds every member a first start writes, the given ones set.
    const std::string fresh = read();
    EXPECT_TRUE(fresh.starts_with("{\n  \"germany_health\": \"\",\n")) << fresh;
    EXPECT_NE(fresh.find("\n  \"public_relay\": \"127.0.0.1:5000\",\n"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("\n  \"server_name\": \"127.0.0.1\"\n}"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("\n  \"allow_control\": true,\n"), std::string::npos) << fresh;

    {
        std::ofstream out(file);
        out << R"({"access_id":"4821","access_key":{"dpapi_v1":[1,2,3]},"n":-5,"f":0.5,)"
               R"("public_relay":"192.0.2.10:44330","relay_certificate":"","on":true,"x":null})";
    }
    SettingsUpdate again{
        file,
        {{"public_relay", "127.0.0.1:6000"}, {"relay_certificate", "/run/ca \"quoted\".pem"}}};
    ASSERT_TRUE(update_settings_file(again));
    // What the file held stays as it was, in its order; the members it lacked follow.
    const std::string merged = read();
    EXPECT_TRUE(merged.starts_with(
        "{\n  \"access_id\": \"4821\",\n  \"access_key\": {\n    \"dpapi_v1\": [\n"
        "      1,\n      2,\n      3\n    ]\n  },\n  \"n\": -5,\n  \"f\": 0.5,\n"
        "  \"public_relay\": \"127.0.0.1:6000\",\n"
        "  \"relay_certificate\": \"/run/ca \\\"quoted\\\".pem\",\n"
        "  \"on\": true,\n  \"x\": null,\n  \"germany_health\": \"\",\n"))
        << merged;
    EXPECT_EQ(merged.find("\"access_id\"", 10), std::string::npos) << merged;  // not added twice

    {
        std::ofstream out(file);
        out << "[1]";
    }
    auto bad = update_settings_file(again);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("invalid type: sequence, expected an object"),
              std::string::npos)
        << bad.error().text;
    std::filesystem::remove_all(dir);
}

TEST(ClientAddress, PeerObservedAddressIsNeverIpv6) {
    const auto v4 = asio::ip::make_address("203.0.113.9");
    const auto mapped = asio::ip::make_address("::ffff:203.0.113.9");
    const auto v6 = asio::ip::make_address("2001:db8::7");
    const Ipv4SocketAddress want{{203, 0, 113, 9}, 4000};
    EXPECT_EQ(observed_ipv4_address(v4, 4000), want);
    EXPECT_EQ(observed_ipv4_address(mapped, 4000), want);
    EXPECT_EQ(observed_ipv4_address(v6, 4000), std::nullopt);
    EXPECT_EQ(observed_address(mapped, 4000), SocketAddress(want));
    EXPECT_TRUE(std::holds_alternative<Ipv6SocketAddress>(observed_address(v6, 1)));
    // Per-source limits see one IPv4 client as one source, and one IPv6 site as one.
    EXPECT_EQ(source_key(mapped), "203.0.113.9");
    EXPECT_EQ(source_key(v6), source_key(asio::ip::make_address("2001:db8::1:2:3:4")));
    EXPECT_NE(source_key(v6), source_key(asio::ip::make_address("2001:db8:0:1::7")));
}

}  // namespace
}  // namespace qm::server
