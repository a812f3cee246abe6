// The apply-update mode with stub programs in a program folder of the test's own and a manifest
// signed by a key made for the test: what is refused before anything changes, the swap, the
// start watch and the ways back to the previous version.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/temp_home.h"
#include "update_test_kit.h"
#include "updater/apply_update.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

void install(const fs::path& path, ByteView bytes, mode_t mode) {
    test::write_bytes(path, bytes);
    ::chmod(path.c_str(), mode);
}

class ApplyUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("QM_STUB_LOG", (root_.path() / "starts.log").string());
        fs::create_directories(app());
        fs::create_directories(staged());
        old_build_ = test::stub_build("old", "run=20000");
        install(program(), old_build_, 0755);
        stage(test::stub_build("new", "run=20000"));
        settings_.public_key = signer_.public_key();
        settings_.own_executable = staged_build();
        settings_.timings.retry_window = 600ms;
        settings_.timings.retry_pause = 50ms;
    }

    // Every stub still running or uncollected is one of this test's children: end and collect it.
    void TearDown() override {
        for (const auto& start : test::stub_starts(root_.path() / "starts.log")) {
            const pid_t pid = static_cast<pid_t>(std::stol(start.at(1)));
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    fs::path app() const { return root_.path() / "app"; }
    fs::path program() const { return app() / "quillmarch"; }
    fs::path staged() const { return root_.path() / "staged"; }
    fs::path staged_build() const { return staged() / "quillmarch-1.0.55"; }
    fs::path manifest() const { return staged() / "manifest.json"; }

    // The staged new build and its signed manifest, as the install leaves them.
    void stage(Bytes build) {
        new_build_ = std::move(build);
        install(staged_build(), new_build_, 0755);
        test::write_bytes(manifest(), signer_.manifest(Catalog{{test::release_of(new_build_)}}));
    }

    // The old program, started as the user would have it and ending after `hold_ms`; returns once
    // it has logged its start.
    ChildProcess start_old(int hold_ms) {
        const std::size_t before = starts().size();
        auto child = spawn_process(program(), std::vector<std::string>{"hold", std::to_string(hold_ms)});
        EXPECT_TRUE(child.has_value()) << child.error().text;
        if (!child) return ChildProcess{};
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (starts().size() == before && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
        EXPECT_GT(starts().size(), before);
        return std::move(*child);
    }

    std::vector<std::string> arguments(const std::string& pid) const {
        return {staged_build().string(), "--apply-update", program().string(), pid, manifest().string()};
    }
    Result<void> apply(const ChildProcess& old) { return apply_update_mode(arguments(std::to_string(old.pid())), settings_); }

    // Which builds started, in order: the label and the arguments.
    std::vector<std::string> starts() const {
        std::vector<std::string> out;
        for (const auto& start : test::stub_starts(root_.path() / "starts.log")) {
            std::string line = start.at(0);
            for (std::size_t i = 4; i < start.size(); ++i) line += " " + start[i];
            out.push_back(line);
        }
        return out;
    }
    std::string folder_of_start(std::size_t index) const { return test::stub_starts(root_.path() / "starts.log").at(index).at(3); }

    test::TempFolder root_;
    test::ScopedEnv env_;
    test::TestSigner signer_;
    ApplyUpdateSettings settings_;
    Bytes old_build_;
    Bytes new_build_;
};

TEST_F(ApplyUpdate, RefusalsBeforeTheOldProcessEndsChangeNothing) {
    ChildProcess old = start_old(60000);
    const std::string pid = std::to_string(old.pid());
    const std::string exe = staged_build().string();
    const std::string flag = "--apply-update";
    const std::string path = program().string();
    const std::string good = manifest().string();

    fs::create_directories(root_.path() / "other");
    const fs::path other = root_.path() / "other/quillmarch";
    install(other, old_build_, 0755);
    const fs::path big = staged() / "big.json";
    test::write_bytes(big, Bytes(65537, ' '));
    const fs::path tampered = staged() / "tampered.json";
    {
        std::string text(as_text(test::read_bytes(manifest())));
        text[text.find("1.0.55")] = '9';
        test::write_bytes(tampered, as_bytes(text));
    }

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string text;
        std::chrono::milliseconds old_process_limit = 60000ms;
    };
    const std::vector<Case> cases = {
        {"four arguments", {exe, flag, path, pid}, kBadUpdateArgumentsText},
        {"six arguments", {exe, flag, path, pid, good, "extra"}, kBadUpdateArgumentsText},
        {"relative program path", {exe, flag, "app/quillmarch", pid, good}, kBadProgramPathText},
        {"another program name", {exe, flag, (app() / "quillmarch.exe").string(), pid, good}, kBadProgramPathText},
        {"a folder as the program", {exe, flag, path + "/", pid, good}, kBadProgramPathText},
        {"not what the old process runs", {exe, flag, other.string(), pid, good}, kBadProgramPathText},
        {"no manifest", {exe, flag, path, pid, (staged() / "none.json").string()}, "No such file or directory"},
        {"manifest over the limit", {exe, flag, path, pid, big.string()}, kManifestTooLargeText},
        {"tampered manifest", {exe, flag, path, pid, tampered.string()}, kBadSignatureText},
        {"PID with a letter", {exe, flag, path, pid + "a", good}, kBadPidText},
        {"PID above 32 bits", {exe, flag, path, "4294967296", good}, kBadPidText},
        {"negative PID", {exe, flag, path, "-1", good}, kBadPidText},
        {"empty PID", {exe, flag, path, "", good}, kBadPidText},
        {"old process keeps running", {exe, flag, path, pid, good}, kOldProgramStillRunsText, 300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.timings.old_process_limit = c.old_process_limit;
        auto result = apply_update_mode(c.arguments, settings_);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.text);
        EXPECT_EQ(test::folder_names(app()), Names{"quillmarch"});
        EXPECT_EQ(test::read_bytes(program()), old_build_);
        EXPECT_EQ(test::read_bytes(other), old_build_);
    }
    EXPECT_FALSE(old.wait_for_exit(0ms).value().has_value());
    EXPECT_EQ(starts(), std::vector<std::string>{"old hold 60000"});
}

TEST_F(ApplyUpdate, AStagedBuildWhoseBytesDifferStopsBeforeWaitingAndTouchesNothing) {
    ChildProcess old = start_old(60000);
    Bytes flipped = new_build_;
    flipped[flipped.size() / 2] ^= 0x01;
    Bytes longer = new_build_;
    longer.push_back('\n');
    for (const Bytes& own : {flipped, longer}) {
        install(staged_build(), own, 0755);
        const auto before = std::chrono::steady_clock::now();
        auto result = apply(old);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, kFileCheckFailedText);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    }
    EXPECT_FALSE(old.wait_for_exit(0ms).value().has_value());
    EXPECT_EQ(test::folder_names(app()), Names{"quillmarch"});
    EXPECT_EQ(test::read_bytes(program()), old_build_);
    EXPECT_EQ(mode_of(program()), 0755u);
    EXPECT_EQ(starts(), std::vector<std::string>{"old hold 60000"});
}

TEST_F(ApplyUpdate, TheNewBuildReplacesTheOldOneOnceItHasEndedAndRuns) {
    ChildProcess old = start_old(400);
    auto result = apply(old);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(test::read_bytes(program()), new_build_);
    EXPECT_EQ(mode_of(program()), 0755u);
    EXPECT_EQ(test::folder_names(app()), Names{"quillmarch"});  // no update, rollback or previous file
    EXPECT_EQ(starts(), (std::vector<std::string>{"old hold 400", "new"}));
    EXPECT_EQ(folder_of_start(1), app().string());
}

TEST_F(ApplyUpdate, AGoneOldProcessLetsTheInstallStartAtOnceAndAReadOnlyFileEndsWritable) {
    install(program(), old_build_, 0555);
    ChildProcess old = start_old(0);
    ASSERT_TRUE(old.wait_for_exit(20s).value().has_value());
    auto result = apply(old);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(test::read_bytes(program()), new_build_);
    EXPECT_EQ(mode_of(program()), 0755u);
    EXPECT_EQ(test::folder_names(app()), Names{"quillmarch"});
}

class ApplyUpdateRollback : public ApplyUpdate, public ::testing::WithParamInterface<mode_t> {};

TEST_P(ApplyUpdateRollback, ANewBuildThatExitsAtOnceIsReplacedByThePreviousOneWhichRunsAgain) {
    const mode_t mode = GetParam();
    install(program(), old_build_, mode);
    stage(test::stub_build("new", "exit=3"));
    ChildProcess old = start_old(200);
    auto result = apply(old);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text,
              "Новая версия не запустилась. Предыдущая версия восстановлена и открыта. Quillmarch завершился при "
              "запуске (exit code: 3)");
    EXPECT_EQ(test::read_bytes(program()), old_build_);
    EXPECT_EQ(mode_of(program()), mode);  // a read-only file is read-only again
    EXPECT_EQ(test::folder_names(app()), Names{"quillmarch"});
    EXPECT_EQ(starts(), (std::vector<std::string>{"old hold 200", "new", "old"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, ApplyUpdateRollback, ::testing::Values(mode_t{0755}, mode_t{0555}),
                         [](const auto& info) { return std::string(info.param & S_IWUSR ? "Writable" : "ReadOnly"); });

TEST_F(ApplyUpdate, ALinkAsTheProgramIsRefusedAndStartedAgain) {
    fs::create_directories(root_.path() / "real");
    const fs::path real = root_.path() / "real/quillmarch";
    fs::rename(program(), real);
    fs::create_symlink(real, program());
    ChildProcess old = start_old(200);
    auto result = apply(old);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text,
              "Обновление не установлено. Предыдущая версия снова открыта. Для обновления нужен обычный файл quillmarch");
    EXPECT_TRUE(fs::is_symlink(program()));
    EXPECT_EQ(fs::read_symlink(program()), real);
    EXPECT_EQ(test::read_bytes(real), old_build_);
    EXPECT_EQ(test::folder_names(app()), Names{"quillmarch"});
    EXPECT_EQ(starts(), (std::vector<std::string>{"old hold 200", "old"}));
}

// A program file that cannot be replaced in place for as long as it is there.
class BusyProgramFile : public UpdateFiles {
public:
    explicit BusyProgramFile(fs::path program) : program_(std::move(program)) {}
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        std::error_code ignored;
        if (to == program_ && fs::exists(fs::symlink_status(program_, ignored))) {
            ++refused;
            return std::make_error_code(std::errc::device_or_resource_busy);
        }
        return UpdateFiles::rename(from, to);
    }
    int refused = 0;

private:
    fs::path program_;
};

TEST_F(ApplyUpdate, ABusyProgramFileIsMovedAsideAndReplaced) {
    BusyProgramFile files(program());
    settings_.files = &files;
    ChildProcess old = start_old(200);
    auto result = apply(old);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_GT(files.refused, 1);  // retried for the whole window first
    EXPECT_EQ(test::read_bytes(program()), new_build_);
    EXPECT_EQ(mode_of(program()), 0755u);
    EXPECT_EQ(test::folder_names(app()), Names{"quillmarch"});  // the previous file is removed
    EXPECT_EQ(starts(), (std::vector<std::string>{"old hold 200", "new"}));
}

// The update never gets onto the busy program path; putting the previous file back may fail too.
class StuckSwap : public UpdateFiles {
public:
    StuckSwap(fs::path program, bool restore_fails) : program_(std::move(program)), restore_fails_(restore_fails) {}
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        const std::string name = from.filename().string();
        if (to == program_ && name.starts_with("quillmarch-update-"))
            return std::make_error_code(std::errc::device_or_resource_busy);
        if (restore_fails_ && name.starts_with("quillmarch-previous-")) return std::make_error_code(std::errc::io_error);
        return UpdateFiles::rename(from, to);
    }

private:
    fs::path program_;
    bool restore_fails_;
};

TEST_F(ApplyUpdate, AFailureInTheMiddleOfTheSwapNamesWhereThePreviousFileIs) {
    StuckSwap files(program(), true);
    settings_.files = &files;
    ChildProcess old = start_old(200);
    auto result = apply(old);
    ASSERT_FALSE(result.has_value());

    const Names left = test::folder_names(app());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].starts_with("quillmarch-previous-") && left[0].ends_with(".exe")) << left[0];
    const fs::path previous = app() / left[0];
    EXPECT_EQ(result.error().text, "Обновление не установлено: Замена файла: Device or resource busy. Предыдущий файл "
                                   "сохранён в " + previous.string() +
                                       ". Восстановление: Input/output error. Не удалось открыть предыдущую версию: "
                                       "No such file or directory");
    EXPECT_EQ(test::read_bytes(previous), old_build_);
    EXPECT_EQ(mode_of(previous), 0755u);
    EXPECT_EQ(starts(), std::vector<std::string>{"old hold 200"});
}

TEST_F(ApplyUpdate, ASwapThatPutsThePreviousFileBackReopensIt) {
    StuckSwap files(program(), false);
    settings_.files = &files;
    ChildProcess old = start_old(200);
    auto result = apply(old);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text,
              "Обновление не установлено. Предыдущая версия снова открыта. Замена файла не выполнена; предыдущий файл "
              "восстановлен: Device or resource busy");
    EXPECT_EQ(test::read_bytes(program()), old_build_);
    EXPECT_EQ(test::folder_names(app()), Names{"quillmarch"});
    EXPECT_EQ(starts(), (std::vector<std::string>{"old hold 200", "old"}));
}

}  // namespace
}  // namespace qm
