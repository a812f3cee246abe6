#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "platform/temp_home.h"

namespace qm {
namespace {

using test::ScopedEnv;
using test::TempFolder;

TEST(KnownFolders, LocalAppDataFollowsTheEnvironmentInOrder) {
    TempFolder home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    env.unset("XDG_DATA_HOME");
    env.unset("LOCALAPPDATA");
    EXPECT_EQ(local_app_data_folder(), home.path() / ".local" / "share");

    env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(local_app_data_folder(), home.path() / ".local" / "share");

    env.set("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(local_app_data_folder(), "/srv/data");
    EXPECT_EQ(user_data_folder(), "/srv/data");

    env.set("LOCALAPPDATA", "");  // empty counts as unset
    EXPECT_EQ(local_app_data_folder(), "/srv/data");

    env.set("LOCALAPPDATA", "/tmp/appdata");
    EXPECT_EQ(local_app_data_folder(), "/tmp/appdata");
    EXPECT_EQ(user_data_folder(), "/srv/data");  // the user's data folder ignores LOCALAPPDATA
}

TEST(KnownFolders, DocumentsAndDesktopFromUserDirs) {
    TempFolder home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    env.unset("XDG_CONFIG_HOME");
    // No user-dirs file: the usual names under the home.
    EXPECT_EQ(documents_folder(), home.path() / "Documents");
    EXPECT_EQ(desktop_folder(), home.path() / "Desktop");

    struct Case {
        std::string line;
        std::filesystem::path documents;
    };
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", home.path() / "Dokumente"},
        {"  XDG_DOCUMENTS_DIR=\"/srv/Документы\"", "/srv/Документы"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"", home.path() / "My \"Docs\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", home.path()},
        {"XDG_DOCUMENTS_DIR=\"relative/docs\"", home.path() / "Documents"},
        {"XDG_DOCUMENTS_DIR=$HOME/unquoted", home.path() / "Documents"},
        {"# XDG_DOCUMENTS_DIR=\"$HOME/commented\"", home.path() / "Documents"},
        {"XDG_DOCUMENTS_DIRX=\"$HOME/other\"", home.path() / "Documents"},
    };
    auto config = home.path() / ".config";
    std::filesystem::create_directories(config);
    for (const auto& c : cases) {
        test::write_text(config / "user-dirs.dirs",
                         "XDG_DESKTOP_DIR=\"$HOME/Arbeitsfläche\"\n" + c.line + "\n");
        EXPECT_EQ(documents_folder(), c.documents) << c.line;
        EXPECT_EQ(desktop_folder(), home.path() / "Arbeitsfläche") << c.line;
    }

    // XDG_CONFIG_HOME moves the file.
    TempFolder other_config;
    env.set("XDG_CONFIG_HOME", other_config.path().string());
    EXPECT_EQ(desktop_folder(), home.path() / "Desktop");
    test::write_text(other_config.path() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
    EXPECT_EQ(desktop_folder(), "/srv/desk");
}

}  // namespace
}  // namespace qm
