#include "records/settings.h"

#include <gtest/gtest.h>

#include "profile/fake_protector.h"

namespace qm {
namespace {

using test::FakeProtector;

Settings full_settings() {
    Settings s;
    s.germany_health = "198.51.100.7:44331";
    s.russia_health = "192.0.2.10:44331";
    s.remote_name = "Второй компьютер";
    s.incoming_folder = "/home/u/Documents/Quillmarch Incoming";
    s.sync_folder = "/home/u/Sync \"A\"\tB";
    s.access_id = "4821";
    s.device_id = "pc-123456789";
    s.access_key = test::stored();
    s.access_enabled = true;
    s.allow_control = true;
    s.allow_audio = false;
    s.dark_mode = true;
    s.share_clipboard = false;
    s.turbo_requested = true;
    s.vpn_relay = "10.8.0.1:44330";
    s.public_relay = "192.0.2.10:44330";
    s.public_bridge = "";
    s.relay_certificate = "/etc/quillmarch/ca.pem";
    s.server_name = "192.0.2.10";
    return s;
}

// The whole file, byte for byte: indented, keys in table order, no line feed at the end.
const std::string golden_file = R"json({
  "germany_health": "198.51.100.7:44331",
  "russia_health": "192.0.2.10:44331",
  "remote_name": "Второй компьютер",
  "incoming_folder": "/home/u/Documents/Quillmarch Incoming",
  "sync_folder": "/home/u/Sync \"A\"\tB",
  "access_id": "4821",
  "device_id": "pc-123456789",
  "access_key": {
    "dpapi_v1": [
      250,
      0,
      1,
      2,
      3,
      4,
      5,
      6,
      7,
      8,
      9,
      10,
      11,
      12,
      13,
      14,
      15,
      16,
      17,
      18,
      19,
      20,
      21,
      22,
      23,
      24,
      25,
      26,
      27,
      28,
      29,
      30,
      31,
      251
    ]
  },
  "access_enabled": true,
  "allow_control": true,
  "allow_audio": false,
  "dark_mode": true,
  "share_clipboard": false,
  "turbo_requested": true,
  "vpn_relay": "10.8.0.1:44330",
  "public_relay": "192.0.2.10:44330",
  "public_bridge": "",
  "relay_certificate": "/etc/quillmarch/ca.pem",
  "server_name": "192.0.2.10"
})json";

TEST(Settings, GoldenFileBytesAndRoundTrip) {
    FakeProtector protector;
    auto bytes = serialize_settings(full_settings(), protector);
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(as_text(*bytes), golden_file);

    auto back = parse_settings(as_bytes(golden_file), protector);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, full_settings());

    // A file without a key writes it as null.
    Settings no_key = full_settings();
    no_key.access_key = {};
    auto keyless = serialize_settings(no_key, protector);
    ASSERT_TRUE(keyless);
    EXPECT_NE(as_text(*keyless).find("\n  \"access_key\": null,\n"), std::string::npos);
}

const std::string required_four =
    R"("germany_health": "g", "russia_health": "r", "remote_name": "n", "incoming_folder": "i")";

TEST(Settings, LoadTable) {
    FakeProtector protector;
    Settings minimal;
    minimal.germany_health = "g";
    minimal.russia_health = "r";
    minimal.remote_name = "n";
    minimal.incoming_folder = "i";

    struct Case {
        std::string file;
        std::optional<Settings> expected;  // none: fails with
        std::string error;
    };
    Settings flags = minimal;
    flags.dark_mode = true;
    flags.allow_control = true;
    flags.share_clipboard = false;
    Settings keyed = minimal;
    keyed.access_key = test::stored(5);
    Settings as_array = minimal;
    as_array.sync_folder = "s";
    const std::string blob5 = [] {
        Key32 k = test::test_key(5);
        Bytes blob{250};
        blob.insert(blob.end(), k.data(), k.data() + 32);
        blob.push_back(251);
        return test::number_array(blob);
    }();
    const Case cases[] = {
        // Only the required keys: routes of the main server, clipboard on, every other flag off.
        {"{" + required_four + "}", minimal, ""},
        {" \r\n\t{" + required_four + "}\r\n ", minimal, ""},
        {"{" + required_four + R"(, "access_key": null})", minimal, ""},
        {"{" + required_four +
             R"(, "dark_mode": true, "allow_control": true, "share_clipboard": false})",
         flags, ""},
        {"{" + required_four + R"(, "access_key": {"dpapi_v1": )" + blob5 + "}}", keyed, ""},
        // Unknown keys of any kind are skipped, also when they repeat.
        {R"({"zz": {"a": [1, {"b": null}]}, "zz": 5, )" + required_four + R"(, "Dark_mode": "x"})",
         minimal, ""},
        // The array form: the four required values, the rest may be cut short.
        {R"(["g", "r", "n", "i"])", minimal, ""},
        {R"(["g", "r", "n", "i", "s"])", as_array, ""},
        {R"(["g", "r", "n"])", std::nullopt,
         "invalid length 3, expected struct Settings with 19 elements at line 1 column 15"},
        {R"({"germany_health": "g", "remote_name": "n", "incoming_folder": "i"})", std::nullopt,
         "missing field `russia_health` at line 1 column "},
        {"{" + required_four + R"(, "dark_mode": true, "dark_mode": true})", std::nullopt,
         "duplicate field `dark_mode`"},
        {"{" + required_four + R"(, "dark_mode": "yes"})", std::nullopt,
         "invalid type: string \"yes\", expected a boolean"},
        {"{" + required_four + R"(, "access_key": [1, 2]})", std::nullopt,
         "data did not match any variant of untagged enum StoredKey"},
        {"{" + required_four + R"(, "access_key": {"dpapi_v1": [9, 9]}})", std::nullopt,
         "fake blob cannot be opened"},
        {"{" + required_four + "} x", std::nullopt, "trailing characters"},
        {"{" + required_four + "}{}", std::nullopt, "trailing characters"},
        {"", std::nullopt, "EOF while parsing a value"},
        {"{" + required_four, std::nullopt, "EOF while parsing an object"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected struct Settings"},
    };
    for (const auto& c : cases) {
        auto read = parse_settings(as_bytes(c.file), protector);
        if (c.expected) {
            ASSERT_TRUE(read) << c.file << ": " << read.error().text;
            EXPECT_EQ(*read, *c.expected) << c.file;
        } else {
            ASSERT_FALSE(read) << c.file;
            EXPECT_TRUE(read.error().text.starts_with(c.error))
                << c.file << ": " << read.error().text;
        }
    }
    EXPECT_EQ(minimal.public_relay, default_public_relay());
    EXPECT_EQ(minimal.server_name, default_server_name());
    EXPECT_TRUE(minimal.share_clipboard);
    EXPECT_FALSE(minimal.allow_control);
}

TEST(Settings, SaveDropsUnknownKeysAndRestoresTableOrder) {
    FakeProtector protector;
    const std::string shuffled = R"({"server_name": "s", "extra": [1, 2], "incoming_folder": "i",
        "access_key": )" + test::number_array(Bytes(32, 3)) +
                                 R"(, "remote_name": "n",
        "russia_health": "r", "other": {"k": 1}, "germany_health": "g", "allow_audio": true})";
    auto read = parse_settings(as_bytes(shuffled), protector);
    ASSERT_TRUE(read) << read.error().text;
    auto written = serialize_settings(*read, protector);
    ASSERT_TRUE(written);
    const std::string text(as_text(*written));
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("other"), std::string::npos);
    std::size_t last = 0;
    for (std::string_view key : settings_keys) {
        std::size_t at = text.find("\n  \"" + std::string(key) + "\": ");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    // The plain key went out protected, and reads back the same.
    EXPECT_NE(text.find("\"dpapi_v1\": [\n      250,\n      3,"), std::string::npos);
    auto again = parse_settings(*written, protector);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);

    // A key that cannot be protected fails the whole serialisation.
    protector.fail_protect = true;
    auto refused = serialize_settings(*read, protector);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "fake protection refused");
}

TEST(Settings, FieldIndexAndStartDefaults) {
    EXPECT_EQ(settings_field_index("germany_health"), 0u);
    EXPECT_EQ(settings_field_index("access_key"), 7u);
    EXPECT_EQ(settings_field_index("server_name"), 18u);
    for (std::string_view unknown : {"", "Server_name", "server_name ", "dpapi_v1"})
        EXPECT_EQ(settings_field_index(unknown), settings_unknown_field) << unknown;

    const Settings d = default_settings();
    const std::string main_server(builtin_main_server);
    EXPECT_EQ(d.germany_health, "");
    EXPECT_EQ(d.russia_health, main_server + ":44331");
    EXPECT_EQ(d.remote_name, "Второй компьютер");
    EXPECT_EQ(d.incoming_folder, "Quillmarch Incoming");
    EXPECT_EQ(d.public_relay, main_server + ":44330");
    EXPECT_EQ(d.server_name, main_server);
    EXPECT_TRUE(d.allow_control);
    EXPECT_TRUE(d.share_clipboard);
    EXPECT_FALSE(d.access_enabled || d.allow_audio || d.dark_mode || d.turbo_requested);
    EXPECT_TRUE(d.sync_folder.empty() && d.access_id.empty() && d.device_id.empty() &&
                d.vpn_relay.empty() && d.public_bridge.empty() && d.relay_certificate.empty());
    EXPECT_FALSE(d.access_key.present());
}

}  // namespace
}  // namespace qm
