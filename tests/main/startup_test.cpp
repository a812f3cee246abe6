// The start-up order and its early exits, with the window and the message box replaced by
// recorders and everything else real: files, key protection, the apply-update check.
#include "main/entry.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/key_protection.h"
#include "platform/temp_home.h"
#include "profile/settings_store.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct ShownMessage {
    std::string caption;
    std::string text;
    MessageBoxIcon icon;
    bool operator==(const ShownMessage&) const = default;
};

class RecordingMessageBox final : public MessageBoxPort {
public:
    void show(std::string_view caption, std::string_view text, MessageBoxIcon icon) override {
        shown.push_back({std::string(caption), std::string(text), icon});
    }
    std::vector<ShownMessage> shown;
};

class NullApp final : public WindowApp {
public:
    void update(GuiContext&, const FrameInput&) override {}
};

std::string json_bytes(ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
    return out + "]";
}

// A settings file as the program writes it; the key, when given, as its protected blob.
std::string settings_file(std::optional<Bytes> protected_key) {
    return "{\n"
           "  \"germany_health\": \"\",\n"
           "  \"russia_health\": \"192.0.2.10:44331\",\n"
           "  \"remote_name\": \"Кабинет\",\n"
           "  \"incoming_folder\": \"/srv/incoming\",\n"
           "  \"access_id\": \"4821\",\n"
           "  \"access_key\": " +
           (protected_key ? "{\"dpapi_v1\": " + json_bytes(*protected_key) + "}" : std::string("null")) +
           "\n}";
}

Bytes sample_key() { return Bytes(32, 0x5A); }

const ShownMessage kUnreadable{"Quillmarch", kSettingsUnreadableText, MessageBoxIcon::Error};

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("LOCALAPPDATA", (root_.path() / "local").string());
        env_.set("HOME", (root_.path() / "home").string());
        env_.set("XDG_DATA_HOME", (root_.path() / "home/.local/share").string());
        env_.set("XDG_CONFIG_HOME", (root_.path() / "home/.config").string());
        env_.set("XDG_CACHE_HOME", (root_.path() / "cache").string());
        fs::create_directories(root_.path() / "local");
        fs::create_directories(root_.path() / "home");
    }

    fs::path program_folder() const { return root_.path() / "local/Quillmarch"; }
    fs::path settings_path() const { return program_folder() / "settings.json"; }

    void write_settings(const std::string& contents) {
        fs::create_directories(program_folder());
        test::write_text(settings_path(), contents);
    }

    // Runs the start-up with the given command line.
    Result<void> start(std::vector<std::string> arguments = {"quillmarch"}) {
        StartupPorts ports;
        ports.apply_update = [arguments] { return apply_update_main(arguments); };
        ports.message_box = &box_;
        ports.run_window = [this](const WindowOptions& options, const AppConstructor& construct) -> Result<void> {
            ++windows_;
            options_ = options;
            GuiContext gui(nullptr, nullptr, FontSet{});
            EXPECT_NE(construct(gui), nullptr);
            return {};
        };
        ports.construct_app = [this](GuiContext&, StartupSettings settings) -> std::unique_ptr<WindowApp> {
            ++constructed_;
            handed_on_ = std::move(settings);
            return std::make_unique<NullApp>();
        };
        return run_client(ports);
    }

    test::TempFolder root_;
    test::ScopedEnv env_;
    RecordingMessageBox box_;
    int windows_ = 0;
    int constructed_ = 0;
    WindowOptions options_;
    std::optional<StartupSettings> handed_on_;
};

TEST_F(Startup, WithoutASettingsFileTheWindowOpensWithDefaultsAndNothingIsWritten) {
    ASSERT_TRUE(start().has_value());
    EXPECT_TRUE(box_.shown.empty());
    ASSERT_EQ(windows_, 1);
    EXPECT_EQ(constructed_, 1);
    ASSERT_TRUE(handed_on_.has_value());
    EXPECT_EQ(handed_on_->source, StartupSettings::Source::NoFile);
    EXPECT_FALSE(handed_on_->record.has_value());
    EXPECT_EQ(handed_on_->path, settings_path());
    EXPECT_TRUE(fs::is_directory(program_folder()));
    EXPECT_TRUE(test::folder_names(program_folder()).empty());

    EXPECT_EQ(options_.title, "Quillmarch — Квилм ПК");
    EXPECT_EQ(options_.inner_width, 980);
    EXPECT_EQ(options_.inner_height, 720);
    EXPECT_EQ(options_.min_inner_width, 980);
    EXPECT_EQ(options_.min_inner_height, 720);
    ASSERT_TRUE(options_.icon.has_value());
    EXPECT_EQ(options_.icon->width, 256);
    EXPECT_EQ(options_.icon->height, 256);
    EXPECT_TRUE(options_.accept_dropped_files);
}

TEST_F(Startup, AGoodSettingsFileIsReadOnceAndHandedToTheApplication) {
    auto blob = protect_key(sample_key(), true);
    ASSERT_TRUE(blob.has_value()) << blob.error().text;
    const std::string contents = settings_file(*blob);
    write_settings(contents);

    ASSERT_TRUE(start().has_value());
    EXPECT_TRUE(box_.shown.empty());
    ASSERT_EQ(windows_, 1);
    ASSERT_TRUE(handed_on_.has_value());
    EXPECT_EQ(handed_on_->source, StartupSettings::Source::Loaded);
    ASSERT_TRUE(handed_on_->record.has_value());
    EXPECT_EQ(handed_on_->record->remote_name, "Кабинет");
    EXPECT_EQ(handed_on_->record->access_id, "4821");
    EXPECT_TRUE(handed_on_->record->access_key.present());
    EXPECT_EQ(test::read_text(settings_path()), contents);
}

// A file that is there but does not load stops the start before the window, and stays as it was.
TEST_F(Startup, AnUnreadableSettingsFileStopsTheStartAndStaysByteForByte) {
    const std::string good = settings_file(std::nullopt);
    // A key sealed for another account on another machine: its master key is not ours.
    UserKeyProtection other({root_.path() / "other-account-keys", ::getuid() + 1, "another-machine"});
    auto foreign = other.protect(sample_key());
    ASSERT_TRUE(foreign.has_value()) << foreign.error().text;

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"required key missing", "{\"germany_health\": \"\", \"remote_name\": \"\", \"incoming_folder\": \"\"}"},
        {"text after the object", good + " x"},
        {"key of another account", settings_file(*foreign)},
    };
    for (const auto& [name, contents] : cases) {
        SCOPED_TRACE(name);
        write_settings(contents);
        box_.shown.clear();
        windows_ = 0;

        ASSERT_TRUE(start().has_value());
        EXPECT_EQ(box_.shown, std::vector<ShownMessage>{kUnreadable});
        EXPECT_EQ(windows_, 0);
        EXPECT_EQ(test::read_text(settings_path()), contents);
        EXPECT_EQ(test::folder_names(program_folder()), std::vector<std::string>{"settings.json"});
    }
}

// A file that cannot even be looked at is no reason to stop, but it must never be overwritten.
TEST_F(Startup, ASettingsFileThatCannotBeReachedOpensTheWindowMarkedUnreachable) {
    fs::create_directories(program_folder());
    fs::create_symlink("settings.json", settings_path());  // a loop: its metadata cannot be read

    ASSERT_TRUE(start().has_value());
    EXPECT_TRUE(box_.shown.empty());
    ASSERT_EQ(windows_, 1);
    ASSERT_TRUE(handed_on_.has_value());
    EXPECT_EQ(handed_on_->source, StartupSettings::Source::Unreachable);
    EXPECT_FALSE(handed_on_->record.has_value());
    EXPECT_TRUE(fs::is_symlink(settings_path()));
}

TEST_F(Startup, AFailedApplyUpdateShowsItsTextLogsItAndOpensNoWindow) {
    fs::create_directories(program_folder());
    write_settings(settings_file(std::nullopt));
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"quillmarch", "--apply-update", "/opt/quillmarch/quillmarch", "4242"},
             {"quillmarch", "--apply-update", "/opt/quillmarch/quillmarch", "4242", "manifest.json", "extra"},
         }) {
        SCOPED_TRACE(arguments.size());
        box_.shown.clear();
        ASSERT_TRUE(start(arguments).has_value());
        EXPECT_EQ(box_.shown, (std::vector<ShownMessage>{{"Quillmarch", "Неверные аргументы обновления", MessageBoxIcon::Error}}));
        EXPECT_EQ(windows_, 0);
        EXPECT_EQ(constructed_, 0);
        EXPECT_EQ(test::read_text(program_folder() / "update-error.log"), "Неверные аргументы обновления");
    }
}

TEST_F(Startup, TheUpdateLogNeedsTheProgramFolderAndIsNotWhereItWouldCreateIt) {
    ASSERT_TRUE(start({"quillmarch", "--apply-update"}).has_value());
    EXPECT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(windows_, 0);
    EXPECT_FALSE(fs::exists(program_folder()));
}

TEST_F(Startup, OnlyTheSecondArgumentCanAskForTheApplyUpdateMode) {
    ASSERT_TRUE(start({"quillmarch", "--verbose", "--apply-update", "a", "b"}).has_value());
    EXPECT_TRUE(box_.shown.empty());
    EXPECT_EQ(windows_, 1);
}

// Without LOCALAPPDATA the program's folder is in the user's data folder.
TEST_F(Startup, WithoutLocalAppDataTheSettingsLiveInTheUsersDataFolder) {
    env_.unset("LOCALAPPDATA");
    env_.set("XDG_DATA_HOME", (root_.path() / "data").string());
    const fs::path expected = root_.path() / "data/Quillmarch/settings.json";
    EXPECT_EQ(settings_file_path(), expected);
    EXPECT_TRUE(fs::is_directory(expected.parent_path()));

    test::write_text(expected, "{");
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(box_.shown, std::vector<ShownMessage>{kUnreadable});
    EXPECT_EQ(windows_, 0);

    box_.shown.clear();
    ASSERT_TRUE(start({"quillmarch", "--apply-update", "x"}).has_value());
    EXPECT_EQ(test::read_text(expected.parent_path() / "update-error.log"), "Неверные аргументы обновления");
}

// The start-up save of the application object never puts defaults over a file it did not read.
TEST_F(Startup, TheStartUpSaveReplacesOnlyTheFileThePreCheckRead) {
    Settings repaired = default_settings();
    repaired.access_id = "1234";
    const std::string theirs = settings_file(std::nullopt);

    struct Case {
        const char* name;
        StartupSettings::Source source;
        bool file_before;  // a file is there when the save runs
        bool saved;
    };
    for (const Case& c : {Case{"read at start", StartupSettings::Source::Loaded, true, true},
                          Case{"none at start, none now", StartupSettings::Source::NoFile, false, true},
                          Case{"none at start, one now", StartupSettings::Source::NoFile, true, false},
                          Case{"unreachable at start", StartupSettings::Source::Unreachable, true, false},
                          Case{"unreachable, gone now", StartupSettings::Source::Unreachable, false, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program_folder());
        fs::create_directories(program_folder());
        if (c.file_before) test::write_text(settings_path(), theirs);

        StartupSettings startup{settings_path(), c.source, std::nullopt};
        const auto result = save_startup_settings(startup, repaired);
        EXPECT_EQ(result.has_value(), c.saved);
        if (c.saved) {
            const auto back = load_settings(settings_path());
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, repaired);
        } else if (c.file_before) {
            EXPECT_EQ(test::read_text(settings_path()), theirs);
        } else {
            EXPECT_FALSE(fs::exists(settings_path()));
        }
        EXPECT_TRUE(std::ranges::none_of(test::folder_names(program_folder()),
                                         [](const std::string& n) { return n.starts_with(".tmp"); }));
    }
}

}  // namespace
}  // namespace qm
