// Self-update as a user meets it: the program, installed in a program folder of the test's own,
// finds a newer release on an update service on 127.0.0.1 (TLS with a CA made for this run, the
// manifest signed with a key made for this run), shows the offer; the user clicks it and then
// "Обновить и перезапустить" in the window. The download is checked and staged, the staged build
// starts in the apply-update mode, the window closes, the new build takes the program's place and
// runs. Every server the program would reach otherwise is a closed port of 127.0.0.1. A new
// build that fails its start-up watch is replaced by the previous program again,
// which opens its window anew.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temp_home.h"
#include "quic/config.h"
#include "support/test_certs.h"
#include "update_test_kit.h"
#include "update_test_server.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "interface/process_kit.h"
#include "interface/x11_window_kit.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;
using test::read_text;
using test::Rect;
using test::run;

class UpdateRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        if (run({"sh", "-c", "command -v xdotool"}) != 0) GTEST_SKIP() << "needs xdotool";
        ASSERT_TRUE(pki_.has_value()) << pki_.error().text;
        auto identity = server_identity_from_files(pki_->server().certificate, pki_->server().private_key);
        ASSERT_TRUE(identity.has_value()) << identity.error().text;
        server_ = std::make_unique<test::TestUpdateServer>(*identity);

        // The install keeps a copy of the program beside it while it swaps the files.
        const std::uintmax_t needed = 2 * fs::file_size(QM_TRIAL_PROGRAM) + (256u << 20);
        if (fs::space(root_.path()).available < needed)
            GTEST_SKIP() << "needs " << (needed >> 20) << " MiB free for the program's backup copy";
        program_folder = root_.path() / "app";
        fs::create_directories(program_folder);
        program = program_folder / "quillmarch";
        // The installed program: a link to the built one keeps the test from copying it; the
        // update replaces the folder's entry, never the built file.
        std::error_code ec;
        fs::create_hard_link(QM_TRIAL_PROGRAM, program, ec);
        if (ec) fs::copy_file(QM_TRIAL_PROGRAM, program);
        old_bytes_size = fs::file_size(program);

        // Every server the program would reach is on this machine's loopback, and closed.
        fs::create_directories(root_.path() / "local/Quillmarch");
        test::write_text(root_.path() / "local/Quillmarch/settings.json",
                         R"({"germany_health": "", "russia_health": "127.0.0.1:9", "remote_name": "Второй компьютер",
                             "incoming_folder": "Quillmarch Incoming", "vpn_relay": "", "public_relay": "127.0.0.1:9",
                             "public_bridge": "", "server_name": "127.0.0.1"})");
        fs::create_directories(root_.path() / "home");
        env_.set("LOCALAPPDATA", (root_.path() / "local").string());
        env_.set("HOME", (root_.path() / "home").string());
        env_.set("XDG_CACHE_HOME", (root_.path() / "cache").string());
        env_.set("LIBGL_ALWAYS_SOFTWARE", "1");
        env_.set("QUILLMARCH_ANIMATIONS", "0");
        env_.set("QM_TRIAL_UPDATE_ENDPOINT", server_->endpoint());
        env_.set("QM_TRIAL_UPDATE_CA", pki_->ca_file().string());
        env_.set("QM_TRIAL_UPDATE_KEY", hex_lower(signer_.public_key()));
        env_.set("QM_TRIAL_LOG", log_path().string());
        env_.set("QM_TRIAL_RECTS", rects_path().string());
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        // Only the processes this test started or that its builds started, each by its id.
        for (const auto& start : test::stub_starts(log_path())) {
            if (start.size() >= 2 && start[0] != "outcome" && start[0] != "message") {
                const pid_t pid = static_cast<pid_t>(std::atol(start[1].c_str()));
                if (pid > 0) kill(pid, SIGTERM);
            }
        }
        if (first_ > 0) {
            int status = 0;
            waitpid(first_, &status, 0);
        }
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    fs::path log_path() const { return root_.path() / "starts.log"; }
    fs::path rects_path() const { return root_.path() / "rects.txt"; }

    // Publishes `build` as release 1.0.55.
    void publish(const Bytes& build) {
        const Release release = test::release_of(build, "1.0.55", "quillmarch-1.0.55");
        server_->set("/manifest.json", signer_.manifest(Catalog{{release}}));
        server_->set("/quillmarch-1.0.55", build);
    }

    std::optional<Rect> widget(const std::string& prefix) {
        for (const auto& [label, r] : test::read_rects(rects_path()))
            if (label.starts_with(prefix)) return r;
        return std::nullopt;
    }

    // The mapped program window of the process.
    std::optional<Window> window_of(pid_t pid) { return test::mapped_window_of(display_, pid); }

    void click(Window w, const Rect& r) {
        const std::string id = std::to_string(w);
        ASSERT_EQ(run({"xdotool", "windowraise", id, "windowfocus", "--sync", id}), 0);
        ASSERT_EQ(run({"xdotool", "mousemove", "--window", id, std::to_string(r.cx()), std::to_string(r.cy()),
                       "sleep", "0.2", "click", "1", "sleep", "0.3"}),
                  0);
    }

    // The starts logged so far whose first field is `label`.
    std::vector<std::vector<std::string>> starts_of(const std::string& label) {
        std::vector<std::vector<std::string>> found;
        for (auto& start : test::stub_starts(log_path()))
            if (!start.empty() && start[0] == label) found.push_back(std::move(start));
        return found;
    }

    // Starts the installed program and takes the offer through its window up to the click on
    // "Обновить и перезапустить".
    void install_from_the_window() {
        first_ = test::spawn({program.string()});
        ASSERT_GT(first_, 0);
        std::optional<Window> window;
        ASSERT_TRUE(eventually([&] { return (window = window_of(first_)).has_value(); }, 40s))
            << read_text(log_path());
        // The check of the first frame finds the newer release: the toolbar offers it.
        std::optional<Rect> offer;
        ASSERT_TRUE(eventually([&] { return (offer = widget("Доступно обновление ")).has_value(); }, 40s))
            << server_->requests().size() << " requests";
        click(*window, *offer);
        std::optional<Rect> install;
        ASSERT_TRUE(eventually(
            [&] {
                install = widget("Обновить и перезапустить");
                if (!install) click(*window, *offer);  // a click the window took before it had focus
                return install.has_value();
            },
            20s));
        click(*window, *install);
        // The window closes itself once the staged build runs in the apply-update mode.
        int status = 0;
        ASSERT_TRUE(eventually([&] { return waitpid(first_, &status, WNOHANG) == first_; }, 60s))
            << read_text(log_path());
        first_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The staged folder: updates/1.0.55/.tmpXXXXXX with the download and the manifest.
    std::optional<fs::path> staged_folder() {
        const fs::path versions = root_.path() / "local/Quillmarch/updates/1.0.55";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(versions, ec))
            if (entry.path().filename().string().starts_with(".tmp")) return entry.path();
        return std::nullopt;
    }

    test::TempFolder root_;
    test::ScopedEnv env_;
    test::TestSigner signer_;
    Result<test::TestPki> pki_ = test::TestPki::create();
    std::unique_ptr<test::TestUpdateServer> server_;
    Display* display_ = nullptr;
    fs::path program_folder;
    fs::path program;
    std::uintmax_t old_bytes_size = 0;
    pid_t first_ = -1;
};

TEST_F(UpdateRoad, ClickInstallsAndRestartsIntoTheNewVersion) {
    const Bytes next = test::stub_build("next", "run=120000");
    publish(next);
    install_from_the_window();
    if (HasFatalFailure()) return;

    // Staged: the exact download and the manifest beside it; started from there in apply mode
    // with the program's path and the old process's id.
    const auto staged = staged_folder();
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(test::read_bytes(*staged / "quillmarch-1.0.55"), next);
    EXPECT_FALSE(test::read_bytes(*staged / "manifest.json").empty());
    ASSERT_TRUE(eventually([&] { return starts_of("outcome").size() == 1; }, 60s)) << read_text(log_path());
    EXPECT_EQ(starts_of("outcome")[0].at(1), "ok");
    const auto nexts = starts_of("next");
    ASSERT_EQ(nexts.size(), 2u) << read_text(log_path());
    ASSERT_GE(nexts[0].size(), 6u);
    EXPECT_EQ(nexts[0][2], "--apply-update");
    EXPECT_EQ(nexts[0][3], program.string());
    EXPECT_EQ(nexts[0][5], (*staged / "manifest.json").string());

    // The new version is the program now, and it runs.
    EXPECT_EQ(test::read_bytes(program), next);
    EXPECT_EQ(nexts[1].size(), 2u);  // started without arguments
    const pid_t running = static_cast<pid_t>(std::atol(nexts[1][1].c_str()));
    EXPECT_EQ(kill(running, 0), 0);
    EXPECT_EQ(starts_of("program").size(), 1u);  // the old program was not opened again
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(program_folder, ec))
        EXPECT_EQ(entry.path().filename(), "quillmarch") << "left behind: " << entry.path();
}

TEST_F(UpdateRoad, NewVersionThatFailsItsStartIsRolledBack) {
    publish(test::stub_build("broken", "exit=7"));
    install_from_the_window();
    if (HasFatalFailure()) return;

    ASSERT_TRUE(eventually([&] { return starts_of("outcome").size() == 1; }, 90s)) << read_text(log_path());
    EXPECT_EQ(starts_of("outcome")[0].at(1),
              "Новая версия не запустилась. Предыдущая версия восстановлена и открыта. Quillmarch завершился при "
              "запуске (exit code: 7)");
    // The previous program is back in place and open again, with its window.
    EXPECT_EQ(fs::file_size(program), old_bytes_size);
    const auto programs = starts_of("program");
    ASSERT_EQ(programs.size(), 2u) << read_text(log_path());
    EXPECT_EQ(programs[1].size(), 2u);  // reopened without arguments
    const pid_t reopened = static_cast<pid_t>(std::atol(programs[1][1].c_str()));
    EXPECT_TRUE(eventually([&] { return window_of(reopened).has_value(); }, 40s));
}

}  // namespace
}  // namespace qm
