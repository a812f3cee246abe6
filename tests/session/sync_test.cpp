// Folder sync: the scan of a real temporary folder against the ledger, and two session loops
// through our relay on 127.0.0.1 keeping their folders in step.

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "connection/session_sync.h"
#include "file_transfer/test_files.h"
#include "runtime/runtime.h"
#include "session/session_test_kit.h"
#include "tunnel/time_limit.h"

namespace qm::session_test {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

SyncLedgerEntry entry_of(const fs::path& p) {
    return SyncLedgerEntry{fs::file_size(p), fs::last_write_time(p)};
}

TEST(SyncScan, ListsNewAndChangedFilesAndSkipsPartialsFoldersAndLinks) {
    TempFolder dir;
    const fs::path root = dir.path();
    test::write_file(root / "new.txt", test::pattern_bytes(10, 1));
    test::write_file(root / "same.txt", test::pattern_bytes(20, 2));
    test::write_file(root / "grown.txt", test::pattern_bytes(30, 3));
    test::write_file(root / "touched.txt", test::pattern_bytes(40, 4));
    test::write_file(root / ".sync-0011223344556677.quillmarch-part", test::pattern_bytes(5, 5));
    test::write_file(root / "UPPER.QUILLMARCH-PART", test::pattern_bytes(5, 6));
    fs::create_directory(root / "folder");
    test::write_file(root / "folder" / "inner.txt", test::pattern_bytes(5, 7));
    fs::create_symlink(root / "same.txt", root / "link.txt");
    fs::create_directory_symlink(root / "folder", root / "folder-link");

    SyncLedger ledger;
    EXPECT_EQ(names(scan_sync_folder(root, ledger)),
              (std::vector<std::string>{"grown.txt", "new.txt", "same.txt", "touched.txt"}));

    for (const char* n : {"same.txt", "grown.txt", "touched.txt"}) ledger.put(root / n, entry_of(root / n));
    test::write_file(root / "grown.txt", test::pattern_bytes(31, 3));
    fs::last_write_time(root / "touched.txt", fs::last_write_time(root / "touched.txt") + std::chrono::seconds(3));
    EXPECT_EQ(names(scan_sync_folder(root, ledger)),
              (std::vector<std::string>{"grown.txt", "new.txt", "touched.txt"}));

    // A ledger entry without a time matches only a file whose time cannot be read, so a file
    // recorded that way is sent again rather than silently kept back.
    ledger.put(root / "new.txt", SyncLedgerEntry{10, std::nullopt});
    EXPECT_EQ(names(scan_sync_folder(root, ledger)).size(), 3u);

    EXPECT_TRUE(scan_sync_folder(root / "missing", ledger).empty());
    EXPECT_TRUE(scan_sync_folder(fs::path(), ledger).empty());
}

TEST(SyncScan, PartialFileNames) {
    EXPECT_FALSE(is_partial_file_path(std::nullopt));
    EXPECT_TRUE(is_partial_file_path(fs::path("/x/.id.quillmarch-part")));
    EXPECT_TRUE(is_partial_file_path(fs::path("/x/a.Quillmarch-Part")));
    EXPECT_FALSE(is_partial_file_path(fs::path("/x/a.quillmarch-part.txt")));
    EXPECT_FALSE(is_partial_file_path(fs::path("quillmarch-part")));
}

TEST(SyncState, ScanOnlyWhileBothSidesAllowAndNothingRuns) {
    FolderSyncState s;
    s.folder = "/tmp";
    EXPECT_FALSE(s.scanning());
    s.enabled = true;
    EXPECT_FALSE(s.scanning());
    s.peer_allowed = true;
    EXPECT_TRUE(s.scanning());
    EXPECT_TRUE(s.accepts_incoming());
    s.running = true;
    EXPECT_FALSE(s.scanning());
    s.running = false;
    s.auto_copy_allowed = false;
    EXPECT_FALSE(s.scanning());
    s.reset_pairing();
    EXPECT_FALSE(s.enabled);
    EXPECT_TRUE(s.auto_copy_allowed);
    EXPECT_EQ(s.folder, fs::path("/tmp"));
    s.enabled = s.peer_allowed = true;
    s.folder = "relative";
    EXPECT_FALSE(s.accepts_incoming());
}

// ---- two loops -----------------------------------------------------------------------------

class Sync : public ::testing::Test {
public:
    void SetUp() override {
        setenv("QUILLMARCH_DISABLE_H264", "1", 1);
        host = std::make_unique<Side>(side_config(SessionRole::Host, server->quic(), test_key(1)), quic);
        viewer = std::make_unique<Side>(side_config(SessionRole::Viewer, server->quic(), test_key(1)), quic);
        host->config.incoming_folder = host_home.path() / "incoming";
        viewer->config.incoming_folder = viewer_home.path() / "incoming";
        host->config.sync_folder = host_sync();
        viewer->config.sync_folder = viewer_sync();
        fs::create_directories(host_sync());
        fs::create_directories(viewer_sync());
    }

    fs::path host_sync() const { return host_home.path() / "sync"; }
    fs::path viewer_sync() const { return viewer_home.path() / "sync"; }

    void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 55s) {
        auto wrapped = [](std::function<asio::awaitable<void>()> b) -> asio::awaitable<Result<void>> {
            co_await b();
            co_return Result<void>{};
        };
        auto main = [&]() -> asio::awaitable<void> {
            auto r = co_await race_time_limit(wrapped(body), limit, ErrorKind::TimedOut, "too long");
            EXPECT_TRUE(r) << "test body did not finish in time";
        };
        auto done = runtime->block_on(main());
        EXPECT_TRUE(done) << (done ? "" : done.error().text);
    }

    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
    TempFolder host_home, viewer_home;
    std::unique_ptr<Side> host, viewer;
    std::unique_ptr<Runtime> runtime = std::move(*Runtime::create(16));
};

asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) co_return false;
        co_await sleep_for(20ms);
    }
    co_return true;
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool holds(const fs::path& file, const Bytes& content) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && test::read_file(file) == content;
}

void set_sync(Side& side, const fs::path& folder, bool on) {
    (void)side.command_tx.try_send(SessionCommand{SessionCommand::SetSyncFolder{folder, on}});
}

TEST_F(Sync, NewAndChangedFilesReachTheOtherPcButPartialFilesDoNot) {
    const Bytes first = test::pattern_bytes(70'000, 1);
    const Bytes changed = test::pattern_bytes(90'000, 2);
    const std::string partial = ".sync-00112233aabbccdd.quillmarch-part";
    test::write_file(viewer_sync() / "notes.txt", first);
    test::write_file(viewer_sync() / partial, test::pattern_bytes(100, 3));
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        start(*host, ex);
        EXPECT_TRUE(co_await wait_for_event(*host, "HostActive true"));
        start(*viewer, ex);
        EXPECT_TRUE(co_await wait_for_event(*viewer, "Connected true"));
        EXPECT_TRUE(co_await wait_for_event(*host, "Connected true"));

        // One side alone switched on sends nothing.
        set_sync(*viewer, viewer_sync(), true);
        EXPECT_TRUE(co_await eventually([&] { return viewer->shared->sync_enabled.load(); }));
        co_await sleep_for(300ms);
        EXPECT_EQ(listing(host_sync()), std::vector<std::string>{});

        set_sync(*host, host_sync(), true);
        EXPECT_TRUE(co_await eventually([&] { return holds(host_sync() / "notes.txt", first); }));

        // A changed file goes again; the receiver never replaces a name, so it arrives beside.
        test::write_file(viewer_sync() / "notes.txt", changed);
        EXPECT_TRUE(co_await eventually([&] { return holds(host_sync() / "notes (2).txt", changed); }));
        EXPECT_EQ(listing(host_sync()), (std::vector<std::string>{"notes (2).txt", "notes.txt"}));

        // Nothing came back: the host's received files are in its ledger.
        EXPECT_EQ(listing(viewer_sync()), (std::vector<std::string>{partial, "notes.txt"}));

        viewer->close();
        EXPECT_TRUE(co_await wait_for_end(*viewer));
        host->close();
        EXPECT_TRUE(co_await wait_for_end(*host));
    });
}

TEST_F(Sync, SwitchingOffStopsTheScanAndRefusesTheirFiles) {
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        start(*host, ex);
        EXPECT_TRUE(co_await wait_for_event(*host, "HostActive true"));
        start(*viewer, ex);
        EXPECT_TRUE(co_await wait_for_event(*viewer, "Connected true"));
        EXPECT_TRUE(co_await wait_for_event(*host, "Connected true"));
        set_sync(*viewer, viewer_sync(), true);
        set_sync(*host, host_sync(), true);
        test::write_file(host_sync() / "a.bin", test::pattern_bytes(5'000, 4));
        EXPECT_TRUE(co_await eventually([&] { return fs::exists(viewer_sync() / "a.bin"); }));

        set_sync(*viewer, viewer_sync(), false);
        EXPECT_TRUE(co_await eventually([&] { return !viewer->shared->sync_enabled.load(); }));
        test::write_file(host_sync() / "b.bin", test::pattern_bytes(5'000, 5));
        // Longer than a scan period: the host no longer scans, and would be refused anyway.
        co_await sleep_for(kSyncScanPeriod + 1s);
        EXPECT_EQ(listing(viewer_sync()), std::vector<std::string>{"a.bin"});

        viewer->close();
        EXPECT_TRUE(co_await wait_for_end(*viewer));
        host->close();
        EXPECT_TRUE(co_await wait_for_end(*host));
    });
}

}  // namespace
}  // namespace qm::session_test
