// The server's settings helper as README's self-host steps run it: the file it writes, fresh or
// merged into an existing one, is one the program's own settings loader takes at start.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temp_home.h"
#include "profile/settings_store.h"
#include "records/settings.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

int run_tool(const fs::path& file, const std::vector<std::string>& values) {
    std::string command = std::string("'") + QM_SERVER_PROGRAM + "' --set-client-settings '" + file.string() + "'";
    for (const auto& v : values) command += " '" + v + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::vector<std::string> kServerValues = {"public_relay=127.0.0.1:44330", "relay_certificate=/tmp/ca.pem",
                                                "server_name=127.0.0.1", "russia_health=127.0.0.1:44331"};

void expect_server_values(const Settings& s) {
    EXPECT_EQ(s.public_relay, "127.0.0.1:44330");
    EXPECT_EQ(s.relay_certificate, "/tmp/ca.pem");
    EXPECT_EQ(s.server_name, "127.0.0.1");
    EXPECT_EQ(s.russia_health, "127.0.0.1:44331");
}

TEST(SettingsTool, FreshFileHoldsTheStartValuesAndLoads) {
    test::TempFolder home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_DATA_HOME", (home.path() / "data").string());
    const fs::path file = home.path() / "data/Quillmarch/settings.json";
    ASSERT_EQ(run_tool(file, kServerValues), 0);

    const auto loaded = load_settings(file);
    ASSERT_TRUE(loaded.has_value()) << read_text(file);
    expect_server_values(*loaded);
    // Everything not given is what a first start would have written.
    Settings expected = default_settings();
    expected.public_relay = loaded->public_relay;
    expected.relay_certificate = loaded->relay_certificate;
    expected.server_name = loaded->server_name;
    expected.russia_health = loaded->russia_health;
    EXPECT_EQ(*loaded, expected);
    EXPECT_TRUE(loaded->allow_control);
}

TEST(SettingsTool, MergesIntoExistingFilesAndKeepsWhatTheyHold) {
    struct Case {
        const char* name;
        std::string before;
        bool dark_mode;
        bool allow_control;
        std::string remote_name;
    };
    const std::vector<Case> cases = {
        // What earlier versions of the helper left: the four members only, which no start accepted.
        {"four members", R"({"public_relay": "198.51.100.1:1", "relay_certificate": "", "server_name": "x",
                            "russia_health": ""})",
         false, true, "Второй компьютер"},
        // A user's file: their own choices stay, an unknown member is carried along.
        {"user file", R"({"germany_health": "", "russia_health": "", "remote_name": "Мой ноутбук",
                         "incoming_folder": "Входящие", "dark_mode": true, "allow_control": false,
                         "later_member": [1, {"a": null}]})",
         true, false, "Мой ноутбук"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder home;
        test::ScopedEnv env;
        env.set("HOME", home.path().string());
        env.set("XDG_DATA_HOME", (home.path() / "data").string());
        const fs::path file = home.path() / "settings.json";
        write_text(file, c.before);
        ASSERT_EQ(run_tool(file, kServerValues), 0);
        const auto loaded = load_settings(file);
        ASSERT_TRUE(loaded.has_value()) << read_text(file);
        expect_server_values(*loaded);
        EXPECT_EQ(loaded->dark_mode, c.dark_mode);
        EXPECT_EQ(loaded->allow_control, c.allow_control);
        EXPECT_EQ(loaded->remote_name, c.remote_name);
        if (c.before.find("later_member") != std::string::npos) {
            EXPECT_NE(read_text(file).find("later_member"), std::string::npos);
        }
    }
}

TEST(SettingsTool, RefusesAFileThatIsNoObjectAndLeavesIt) {
    test::TempFolder home;
    const fs::path file = home.path() / "settings.json";
    write_text(file, "[1, 2]");
    EXPECT_NE(run_tool(file, kServerValues), 0);
    EXPECT_EQ(read_text(file), "[1, 2]");
}

}  // namespace
}  // namespace qm
