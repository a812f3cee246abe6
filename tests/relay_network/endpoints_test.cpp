// The endpoint list, the built-in endpoint test and the trust roots read from PEM text.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/builtin_servers.h"
#include "relay_network/server_endpoints.h"
#include "support/test_certs.h"

namespace qm {
namespace {

const std::string M(builtin_main_server);
const std::string S(builtin_second_server);

std::vector<ServerEndpoint> main_list() {
    return {{"Интернет", M + ":44330"},
            {"Резерв TLS/TCP", "tls://" + M + ":18446"},
            {"Казань · резерв", S + ":44330"},
            {"Казань · резерв TLS/TCP", "tls://" + S + ":18446"}};
}

TEST(ServerEndpoints, ListTable) {
    struct Case {
        const char* name;
        std::string public_relay;
        std::string vpn_relay;
        std::vector<ServerEndpoint> expected;
    };
    const std::vector<Case> cases = {
        {"defaults: four entries, vpn ignored", M + ":44330", "10.8.0.1:44330", main_list()},
        {"built-in after trimming (tab, no-break space, ideographic space)",
         "\t\u00a0" + M + ":44330 \u3000\n", "", main_list()},
        {"second server: no main fallback",
         S + ":44330",
         "",
         {{"Интернет", S + ":44330"}, {"Казань · резерв TLS/TCP", "tls://" + S + ":18446"}}},
        {"custom with vpn first",
         "203.0.113.5:5000",
         " 10.8.0.1:44330 ",
         {{"VPN", "10.8.0.1:44330"}, {"Интернет", "203.0.113.5:5000"}}},
        {"both empty", "", "", {}},
        {"only spaces", "  ", "\u2003", {}},
        {"vpn only", "", "10.8.0.1:44330", {{"VPN", "10.8.0.1:44330"}}},
        {"main server on another port is custom", M + ":443", "", {{"Интернет", M + ":443"}}},
        {"main server with the tunnel prefix is custom",
         "tls://" + M + ":18446",
         "",
         {{"Интернет", "tls://" + M + ":18446"}}},
        {"main server written differently is custom",
         M + ":044330",
         "",
         {{"Интернет", M + ":044330"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerSettings settings;
        settings.public_relay = c.public_relay;
        settings.vpn_relay = c.vpn_relay;
        EXPECT_EQ(server_endpoints(settings), c.expected);
    }
}

TEST(ServerEndpoints, BuiltinHostAndTrustRule) {
    struct Case {
        std::string endpoint;
        std::optional<std::string> host;
        bool second;
    };
    const std::vector<Case> cases = {
        {"tls://" + M + ":18446", M, false},
        {M + ":44330", M, false},
        {S + ":44330", S, true},
        {"tls://" + S + ":18446", S, true},
        {M + ":443", std::nullopt, false},
        {"tls://" + S + ":44330", std::nullopt, false},
        {" " + M + ":44330", std::nullopt, false},
        {"203.0.113.5:44330", std::nullopt, false},
    };
    ServerSettings settings;
    settings.server_name = "relay.example";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(builtin_server_host(c.endpoint), c.host);
        EXPECT_EQ(is_second_server_endpoint(c.endpoint), c.second);
        EXPECT_EQ(endpoint_server_name(c.endpoint, settings), c.second ? S : "relay.example");
    }
    const auto address = [](const std::string& a) { return asio::ip::make_address(a); };
    EXPECT_TRUE(is_builtin_server_address(address(M), 44330));
    EXPECT_TRUE(is_builtin_server_address(address(S), 18446));
    EXPECT_FALSE(is_builtin_server_address(address(M), 443));
    EXPECT_FALSE(is_builtin_server_address(address("203.0.113.5"), 44330));
    EXPECT_FALSE(is_builtin_server_address(address("::ffff:" + M), 44330));
}

class TrustRoots : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& text) {
        auto path = pki.dir() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string key_pem() {
        std::ifstream in(pki.server().private_key, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    test::TestPki pki = [] {
        auto p = test::TestPki::create();
        if (!p) throw std::runtime_error(p.error().text);
        return std::move(*p);
    }();
};

TEST_F(TrustRoots, PemTable) {
    const std::string ca = pki.ca_pem();
    const std::string key = key_pem();
    struct Case {
        const char* name;
        std::string pem;
        std::optional<ErrorKind> error;
        std::string text;  // the error text, or a part of it
    };
    const std::vector<Case> cases = {
        {"built-in private CA", std::string(builtin_private_ca_pem()), {}, ""},
        {"second-server CA", std::string(second_server_ca_pem()), {}, ""},
        {"a CA between a key and other text", "notes\n" + key + ca + "more\n", {}, ""},
        {"two CAs", ca + std::string(builtin_private_ca_pem()), {}, ""},
        {"only a private key", key, ErrorKind::InvalidData, "сертификат пуст"},
        {"empty text", "", ErrorKind::InvalidData, "сертификат пуст"},
        {"no END line", ca.substr(0, ca.size() - 10), ErrorKind::InvalidData, "malformed PEM"},
        {"bad base64", "-----BEGIN CERTIFICATE-----\nA*B=\n-----END CERTIFICATE-----\n",
         ErrorKind::InvalidData, "malformed PEM"},
        {"not a certificate inside",
         "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n", ErrorKind::Other,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = root_store_from_pem(c.pem);
        if (!c.error) {
            ASSERT_TRUE(config.has_value()) << config.error().text;
            ASSERT_TRUE((*config)->trust);
            EXPECT_EQ((*config)->transport.keep_alive_interval, std::chrono::seconds(10));
            EXPECT_EQ((*config)->transport.max_idle_timeout, std::chrono::seconds(30));
        } else {
            ASSERT_FALSE(config.has_value());
            EXPECT_EQ(config.error().kind, *c.error) << config.error().text;
            EXPECT_NE(config.error().text.find(c.text), std::string::npos) << config.error().text;
        }
    }
}

TEST_F(TrustRoots, RelayCertificateFileAndTunnelTrust) {
    const auto ca_file = pki.ca_file().string();
    const auto key_file = write("key-only.pem", key_pem()).string();
    const auto latin1 = write("latin1.pem", "\xe9t\xe9\n" + pki.ca_pem()).string();
    const auto missing = (pki.dir() / "missing.pem").string();

    EXPECT_TRUE(private_ca_roots(""));
    EXPECT_TRUE(private_ca_roots(ca_file));
    auto key_only = private_ca_roots(key_file);
    ASSERT_FALSE(key_only);
    EXPECT_EQ(key_only.error(), (Error{ErrorKind::InvalidData, "сертификат пуст"}));
    auto absent = private_ca_roots(missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text, "No such file or directory");
    EXPECT_EQ(private_ca_roots(latin1).error().kind, ErrorKind::InvalidData);
    // The path is used as given, spaces and all.
    EXPECT_FALSE(private_ca_roots(" " + ca_file));

    // The tunnel reads the file again for each attempt, except for the second server's
    // endpoints, which trust only their pinned CA.
    ServerSettings settings;
    settings.relay_certificate = missing;
    EXPECT_FALSE(tunnel_trust("tls://" + M + ":18446", settings));
    EXPECT_FALSE(tunnel_trust("tls://203.0.113.5:443", settings));
    EXPECT_TRUE(tunnel_trust("tls://" + S + ":18446", settings));
    settings.relay_certificate.clear();
    EXPECT_TRUE(tunnel_trust("tls://203.0.113.5:443", settings));
}

}  // namespace
}  // namespace qm
