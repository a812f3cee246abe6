// The desktop opener with stand-ins for xdg-open and gdbus on PATH: arguments arrive exactly as
// given, never through a shell, and unsafe links and paths are refused.
#include "platform/opener.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/temp_home.h"

namespace qm {
namespace {

class DesktopOpener : public ::testing::Test {
protected:
    void SetUp() override {
        bin = folder.path() / "bin";
        std::filesystem::create_directory(bin);
        env.set("PATH", bin.string());
    }
    // A stand-in program that writes its arguments, one a line, to `<name>.args`, then exits
    // with `status`.
    void fake(const std::string& name, int status) {
        const auto script = bin / name;
        test::write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                     (folder.path() / (name + ".args")).string() + "'\nexit " +
                                     std::to_string(status) + "\n");
        ::chmod(script.c_str(), 0755);
    }
    // The arguments the stand-in received, waiting up to 10 s for it to run.
    std::string arguments(const std::string& name) {
        const auto file = folder.path() / (name + ".args");
        for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return test::read_text(file);
    }

    test::TempFolder folder;
    test::ScopedEnv env;
    std::filesystem::path bin;
};

TEST_F(DesktopOpener, PassesPathsAndLinksAsSingleArgumentsWithoutAShell) {
    fake("xdg-open", 0);
    // A shell would run the touch commands in the current folder.
    const auto marker = std::filesystem::current_path() / "qm-opener-marker";
    const auto file = folder.path() / "a b; touch qm-opener-marker $(touch qm-opener-marker) 'q' \"x\".txt";
    test::write_text(file, "x");
    auto opened = system_opener().open_file(file);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(arguments("xdg-open"), file.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));

    std::filesystem::remove(folder.path() / "xdg-open.args");
    ASSERT_TRUE(system_opener().open_url("https://quillmarch.example/requisites.html#seller").has_value());
    EXPECT_EQ(arguments("xdg-open"), "https://quillmarch.example/requisites.html#seller\n");

    std::filesystem::remove(folder.path() / "xdg-open.args");
    ASSERT_TRUE(system_opener().open_folder(folder.path()).has_value());
    EXPECT_EQ(arguments("xdg-open"), folder.path().string() + "\n");
}

TEST_F(DesktopOpener, RefusesWhatIsNotAWebLinkOrAnExistingAbsolutePath) {
    fake("xdg-open", 0);
    for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "-h", "https://", "http:///x",
                                 "https://a b", "https://a\nb", "ftp://host/", ""}) {
        EXPECT_FALSE(system_opener().open_url(url).has_value()) << url;
    }
    EXPECT_FALSE(system_opener().open_file("relative.txt").has_value());
    EXPECT_FALSE(system_opener().open_file(folder.path() / "missing.txt").has_value());
    EXPECT_FALSE(system_opener().open_folder(folder.path() / "missing").has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "xdg-open.args"));
}

TEST_F(DesktopOpener, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
    const auto file = folder.path() / "отчёт 1.txt";
    test::write_text(file, "x");
    fake("gdbus", 0);
    fake("xdg-open", 0);
    ASSERT_TRUE(system_opener().reveal_file(file).has_value());
    const std::string call = arguments("gdbus");
    EXPECT_NE(call.find("org.freedesktop.FileManager1.ShowItems\n"), std::string::npos) << call;
    EXPECT_NE(call.find("['" + file_uri(file) + "']\n"), std::string::npos) << call;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "xdg-open.args"));

    fake("gdbus", 1);  // no file manager on the bus
    ASSERT_TRUE(system_opener().reveal_file(file).has_value());
    EXPECT_EQ(arguments("xdg-open"), folder.path().string() + "\n");

    EXPECT_EQ(file_uri("/a b/ё'\\.txt"), "file:///a%20b/%D1%91%27%5C.txt");
}

// The opener started, but found nothing to open with: the failure comes afterwards, for the
// window to show, naming what was asked for.
TEST_F(DesktopOpener, AnOpenerThatFindsNoProgramIsReportedAfterwards) {
    const auto take = [] {
        std::optional<Opener::LateFailure> late;
        for (int i = 0; i < 2000 && !late; ++i) {
            late = system_opener().take_late_failure();
            if (!late) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return late;
    };
    fake("xdg-open", 3);
    ASSERT_TRUE(system_opener().open_folder(folder.path()).has_value());
    auto late = take();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->target, folder.path());
    EXPECT_EQ(late->text, "нет программы, которая это открывает (xdg-open: код 3)");

    const auto file = folder.path() / "a.txt";
    test::write_text(file, "x");
    fake("gdbus", 1);  // no file manager on the bus: the folder is opened, and that fails too
    ASSERT_TRUE(system_opener().reveal_file(file).has_value());
    late = take();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->target, file);

    // An opener that did its work leaves nothing behind.
    fake("xdg-open", 0);
    std::filesystem::remove(folder.path() / "xdg-open.args");
    ASSERT_TRUE(system_opener().open_folder(folder.path()).has_value());
    EXPECT_EQ(arguments("xdg-open"), folder.path().string() + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(system_opener().take_late_failure().has_value());
}

TEST_F(DesktopOpener, AMissingOpenerIsAnErrorWithTheSystemsText) {
    auto opened = system_opener().open_url("https://quillmarch.example/");
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().text.find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace qm
