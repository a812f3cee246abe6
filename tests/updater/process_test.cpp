// The process layer: programs started without a shell, watched children, held processes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/temp_home.h"
#include "update_test_kit.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Process : public ::testing::Test {
protected:
    void SetUp() override { env_.set("QM_STUB_LOG", log().string()); }
    fs::path log() const { return root_.path() / "starts.log"; }
    fs::path install(const std::string& name, std::string_view behaviour) {
        const fs::path path = root_.path() / name;
        test::write_bytes(path, test::stub_build(name, behaviour));
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    test::TempFolder root_;
    test::ScopedEnv env_;
};

TEST_F(Process, ArgumentsReachTheProgramExactlyWithoutAShell) {
    const fs::path program = install("seven", "exit=7");
    const fs::path folder = root_.path() / "work dir";
    fs::create_directory(folder);
    const std::vector<std::string> arguments = {"a b", "$(touch pwned)", "'q'", "", "*", "--apply-update"};

    auto child = spawn_process(program, arguments, SpawnOptions{folder, true});
    ASSERT_TRUE(child.has_value()) << child.error().text;
    auto ended = child->wait_for_exit(20s);
    ASSERT_TRUE(ended.has_value()) << ended.error().text;
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ(describe_exit_status(**ended), "exit code: 7");

    const auto starts = test::stub_starts(log());
    ASSERT_EQ(starts.size(), 1u);
    std::vector<std::string> expected = {"seven", std::to_string(child->pid()), std::to_string(child->pid()),
                                         folder.string()};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(starts[0], expected);  // its session id is its own number: it leads a new session
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    EXPECT_FALSE(fs::exists(root_.path() / "pwned"));
}

TEST_F(Process, AHeldProcessNamesItsExecutableUntilItEnds) {
    const fs::path program = install("old", "run=0");
    auto child = spawn_process(program, std::vector<std::string>{"hold", "300"});
    ASSERT_TRUE(child.has_value()) << child.error().text;
    auto held = open_process(static_cast<std::uint32_t>(child->pid()));
    ASSERT_TRUE(held.has_value() && held->has_value());

    auto running = process_executable(**held);
    ASSERT_TRUE(running.has_value()) << running.error().text;
    ASSERT_TRUE(running->has_value());
    EXPECT_EQ(**running, file_identity(program).value());
    EXPECT_EQ(wait_for_process_end(**held, 0ms).value(), false);

    EXPECT_EQ(wait_for_process_end(**held, 20s).value(), true);
    // Ended but not yet collected: there is nothing left to vouch for.
    EXPECT_FALSE(process_executable(**held).value().has_value());
    ASSERT_TRUE(child->wait_for_exit(1s).value().has_value());

    for (std::uint32_t none : {0u, 4294967295u}) EXPECT_FALSE(open_process(none).value().has_value());
}

TEST_F(Process, AProgramThatCannotStartIsTheError) {
    auto missing = spawn_process(root_.path() / "missing", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "No such file or directory");

    const fs::path not_executable = install("plain", "exit=0");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    auto refused = spawn_process(not_executable, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "Permission denied");

    const fs::path runnable = install("runnable", "exit=0");
    auto bad_folder = spawn_process(runnable, {}, SpawnOptions{root_.path() / "no such folder"});
    ASSERT_FALSE(bad_folder.has_value());
    EXPECT_EQ(bad_folder.error().text, "No such file or directory");
}

}  // namespace
}  // namespace qm
