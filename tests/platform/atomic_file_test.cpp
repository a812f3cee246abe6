#include "platform/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/temp_home.h"

namespace qm {
namespace {

using test::folder_names;
using test::read_text;
using test::TempFolder;
using test::write_text;

TEST(AtomicFile, CreatesAndReplacesWithPrivateModeAndNoLeftovers) {
    TempFolder dir;
    auto target = dir.path() / "settings.json";

    ASSERT_TRUE(write_file_atomically(target, as_bytes("first")));
    EXPECT_EQ(read_text(target), "first");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string big(300000, 'x');
    ASSERT_TRUE(write_file_atomically(target, as_bytes(big)));
    EXPECT_EQ(read_text(target), big);
    ASSERT_TRUE(write_file_atomically(target, {}));
    EXPECT_EQ(read_text(target), "");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFile, FailuresLeaveTheOldStateAndNoTemporaryFile) {
    TempFolder dir;
    // The target is a folder with a file in it: the rename fails, the folder stays as it was.
    auto folder_target = dir.path() / "peers.json";
    std::filesystem::create_directory(folder_target);
    write_text(folder_target / "inside", "keep");
    auto folder_result = write_file_atomically(folder_target, as_bytes("new"));
    ASSERT_FALSE(folder_result);
    EXPECT_FALSE(folder_result.error().text.empty());
    EXPECT_EQ(read_text(folder_target / "inside"), "keep");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"peers.json"});

    // The folder does not exist: nothing is created anywhere.
    auto missing = dir.path() / "absent" / "settings.json";
    auto missing_result = write_file_atomically(missing, as_bytes("new"));
    ASSERT_FALSE(missing_result);
    EXPECT_EQ(missing_result.error().text, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));

    // A path without a folder or without a file name is refused before touching anything.
    EXPECT_EQ(write_file_atomically("settings.json", as_bytes("x")).error().kind,
              ErrorKind::InvalidInput);
    EXPECT_EQ(write_file_atomically(dir.path() / "", as_bytes("x")).error().kind,
              ErrorKind::InvalidInput);
}

// A write that the kernel cuts short (file size limit, as with a full disk) in a child process.
TEST(AtomicFile, FailedWriteKeepsTheOldFileByteForByte) {
    TempFolder dir;
    auto target = dir.path() / "settings.json";
    const std::string old_text = "{\n  \"old\": true\n}";
    write_text(target, old_text);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string big(100000, 'y');
        auto result = write_file_atomically(target, as_bytes(big));
        ::_exit(!result && result.error().text == "File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(target), old_text);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace qm
