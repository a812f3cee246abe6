// Files in the window: the dock's texts and checks as tables, and headless frames of the dock,
// its transfer rows against hand-made transfer records, the received-file actions, the
// settings' mends and the in-window folder chooser on a real temporary folder.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_app_kit.h"
#include "interface/panels/connection_panels.h"
#include "interface/panels/file_panels.h"
#include "platform/opener.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using app_test::AppHome;

TEST(FileTexts, SizeTextFractionLabelsAndChecks) {
    const std::vector<std::pair<std::uint64_t, std::string>> sizes{
        {0, "0.0 Б"},           {100, "100.0 Б"},    {1023, "1023.0 Б"},
        {1024, "1.0 КБ"},       {1536, "1.5 КБ"},    {1048576, "1.0 МБ"},
        {5ull << 30, "5.0 ГБ"}, {5ull << 40, "5120.0 ГБ"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;

    TransferStatus s;
    EXPECT_EQ(transfer_fraction(s), 0.0f);  // an empty file while it runs: an empty bar
    s.finish_text = "Сохранён";
    EXPECT_EQ(transfer_fraction(s), 1.0f);
    s.total = 400;
    s.done = 100;
    EXPECT_FLOAT_EQ(transfer_fraction(s), 0.25f);

    EXPECT_EQ(transfer_peer_label(true, true, std::string("1234"), "4821"), "ПК 1234");
    EXPECT_EQ(transfer_peer_label(true, true, std::nullopt, "4821"), "Другой ПК");
    EXPECT_EQ(transfer_peer_label(true, false, std::string("1234"), "4821"), "Другой ПК");
    EXPECT_EQ(transfer_peer_label(false, true, std::string("1234"), "4821"), "Этот ПК · 4821");

    EXPECT_TRUE(dock_shows_status("Не удалось открыть папку: x"));
    EXPECT_TRUE(dock_shows_status("Укажите полный путь к папке"));
    EXPECT_FALSE(dock_shows_status("Поставлено в очередь отправки: 2"));

    EXPECT_EQ(incoming_folder_refusal(""), kNeedFullPathText);
    EXPECT_EQ(incoming_folder_refusal("Documents/in"), kNeedFullPathText);
    EXPECT_EQ(incoming_folder_refusal("/home/u/in"), std::nullopt);
    EXPECT_EQ(file_display_name("/a/b/отчёт.pdf"), "отчёт.pdf");
}

// Records what it was asked to open.
struct RecordingOpener final : Opener {
    std::vector<std::string> calls;
    Result<void> open_file(const fs::path& f) override { return note("file " + f.string()); }
    Result<void> open_folder(const fs::path& f) override { return note("folder " + f.string()); }
    Result<void> open_url(std::string_view u) override { return note("url " + std::string(u)); }
    Result<void> reveal_file(const fs::path& f) override { return note("reveal " + f.string()); }
    Result<void> note(std::string c) {
        calls.push_back(std::move(c));
        return {};
    }
};

TEST(FileTexts, RevealFallsBackToTheFolderThenFails) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "a file.txt";
    std::ofstream(file) << "x";
    RecordingOpener opener;
    EXPECT_TRUE(reveal_in_file_manager(opener, file));
    EXPECT_TRUE(reveal_in_file_manager(opener, dir.path() / "gone.txt"));
    auto r = reveal_in_file_manager(opener, dir.path() / "gone" / "gone.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kFolderGoneText);
    EXPECT_EQ(opener.calls, (std::vector<std::string>{"reveal " + file.string(), "folder " + dir.path().string()}));
}

TEST(FileTexts, ChooserListsFoldersAndRefusesWhatIsNoFolder) {
    test::TempFolder dir;
    fs::create_directory(dir.path() / "b");
    fs::create_directory(dir.path() / "a");
    fs::create_directory(dir.path() / ".hidden");
    std::ofstream(dir.path() / "file.txt") << "x";
    FolderChooser c = open_folder_chooser(dir.path());
    EXPECT_EQ(c.subfolders, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(chooser_choice(c));
    EXPECT_EQ(*chooser_choice(c), dir.path());
    for (const std::string& bad :
         std::vector<std::string>{"relative/x", (dir.path() / "file.txt").string(), (dir.path() / "none").string()}) {
        c.path_input = bad;
        auto r = chooser_choice(c);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text, kPlainFolderText);
    }
    // A start that is no folder opens somewhere that is.
    EXPECT_TRUE(fs::is_directory(open_folder_chooser("relative").current));
}

// ---- headless frames -------------------------------------------------------------------------

struct FakeConnection {
    std::optional<ConnectionHandle> handle;
    std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>(false);
    Receiver<SessionCommand> commands;
    Sender<SessionEvent> events;

    FakeConnection() {
        auto [command_tx, command_rx] = make_unbounded_channel<SessionCommand>();
        auto [event_tx, event_rx] = make_channel<SessionEvent>(8);
        handle = ConnectionHandle{std::move(event_rx), std::move(command_tx), shared};
        commands = std::move(command_rx);
        events = std::move(event_tx);
    }
    std::vector<SessionCommand> taken() {
        std::vector<SessionCommand> out;
        while (auto r = commands.try_receive()) out.push_back(std::move(*r));
        return out;
    }
};

class DockFrames : public AppHome {
protected:
    void SetUp() override {
        AppHome::SetUp();
        Settings settings;
        settings.access_id = "4821";
        app = make_app(settings);
        ASSERT_NE(app, nullptr);
        app->file_opener = &opener;
    }
    void TearDown() override {
        app->viewer_connection.reset();
        app->host_connection.reset();
    }

    void draw(float extra = 100.0f) {
        ui_.frame([&](GuiContext& gui) { draw_file_transfer_dock(gui, *app, extra); });
    }
    const ProbedWidget* find(const std::string& label) { return ui_.probe().find(label); }
    bool shown(const std::string& label) { return find(label) != nullptr; }
    void click(const std::string& label, float extra = 100.0f) {
        draw(extra);
        draw(extra);  // the first frame of a new layout only measures
        const ProbedWidget* w = find(label);
        ASSERT_NE(w, nullptr) << label;
        ui_.move_mouse({(w->min.x + w->max.x) * 0.5f, (w->min.y + w->max.y) * 0.5f});
        draw(extra);
        ui_.mouse_down(true);
        draw(extra);
        ui_.mouse_down(false);
        draw(extra);
        ui_.set_frame_time(0.5f);
        draw(extra);
        ui_.set_frame_time(1.0f / 60.0f);
        ui_.move_mouse({-100.0f, -100.0f});
    }

    std::unique_ptr<ClientApp> app;
    RecordingOpener opener;
    test::TempFolder files;
};

TEST_F(DockFrames, SendListRowsAndButtonsFollowTheListAndTheConnection) {
    const fs::path file = files.path() / "photo.bin";
    std::ofstream(file) << std::string(1536, 'x');
    app->pending_files = {PendingFile{true, file.string(), 0, 1536}, PendingFile{false, files.path().string(), 0}};
    app->unread_received = 3;
    // The row shows the size taken when the file was listed, not the disk's of every frame.
    std::ofstream(file, std::ios::app) << std::string(1024, 'y');
    draw();
    EXPECT_EQ(app->unread_received, 0u);
    EXPECT_TRUE(shown("1.5 КБ"));
    EXPECT_TRUE(shown("Папка"));
    EXPECT_TRUE(shown("photo.bin"));
    EXPECT_TRUE(shown("Добавить ещё файлы"));
    ASSERT_TRUE(shown("Отправить файлы"));
    EXPECT_FALSE(find("Отправить файлы")->enabled);  // no connection

    draw(0.0f);  // no extra height: no send list, only the buttons and the drop zone
    EXPECT_FALSE(shown("Папка"));
    EXPECT_TRUE(shown("Свернуть панель файлов"));

    FakeConnection viewer;
    app->viewer_connection = std::move(*viewer.handle);
    app->viewer_session_active = true;
    draw();
    EXPECT_TRUE(find("Отправить файлы")->enabled);
    click("Отправить файлы");
    auto sent = viewer.taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get_if<SessionCommand::SendFile>()->path, file);
    ASSERT_EQ(app->pending_files.size(), 1u);  // the folder is never sent

    click("Убрать из очереди");
    EXPECT_TRUE(app->pending_files.empty());
    EXPECT_TRUE(shown("Перетащите файлы или папку"));
    EXPECT_FALSE(find("Отправить файлы")->enabled);  // an empty list, even with a connection

    click("Свернуть панель файлов");
    EXPECT_FALSE(app->file_dock_open);
}

TEST_F(DockFrames, TransferRowsShowRecordsAndCancelThem) {
    FakeConnection viewer, host;
    viewer.shared->outgoing_status.begin("t-out", "photo.bin", 2048);
    viewer.shared->outgoing_status.set_progress(1024);
    host.shared->incoming_status.begin("t-in", "in.txt", 0);
    host.shared->incoming_status.finish("Сохранён");
    app->viewer_connection = std::move(*viewer.handle);
    app->host_connection = std::move(*host.handle);
    app->viewer_session_active = true;
    app->remote_peer_id = "1234";
    draw();
    EXPECT_TRUE(shown("Отправка · photo.bin · ПК 1234"));
    EXPECT_TRUE(shown("progress 1.0 КБ / 2.0 КБ"));
    EXPECT_TRUE(shown("Приём · in.txt · Этот ПК · 4821"));
    EXPECT_TRUE(shown("Сохранён"));
    EXPECT_FALSE(shown("Отменить приём файла"));  // finished: its text instead of the button

    click("Отменить отправку и очередь");
    auto sent = viewer.taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].is<SessionCommand::CancelOutgoing>());

    viewer.shared->incoming_status.begin("t-2", "b.txt", 10);
    click("Отменить приём файла");
    sent = viewer.taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get_if<SessionCommand::CancelIncoming>()->transfer, "t-2");
}

TEST_F(DockFrames, TransfersShowInTheWindowWhileTheDockIsClosed) {
    FakeConnection viewer;
    viewer.shared->outgoing_status.begin("t-out", "photo.bin", 2048);
    viewer.shared->outgoing_status.set_progress(1024);
    app->viewer_connection = std::move(*viewer.handle);
    app->viewer_session_active = true;
    app->remote_peer_id = "1234";
    struct Case {
        const char* name;
        std::uint8_t page;
        bool dock_open;
        bool shown_in_window;
    };
    // The connect page, and the remote-screen page under its embedded picture; with the dock
    // open the dock shows the block instead.
    for (const Case c : {Case{"connect page", 0, false, true}, Case{"remote screen", 2, false, true},
                         Case{"dock open", 0, true, false}}) {
        SCOPED_TRACE(c.name);
        app->connection_page = c.page;
        app->file_dock_open = c.dock_open;
        for (int i = 0; i < 3; ++i) ui_.frame([&](GuiContext& gui) { draw_main_toolbar(gui, *app); });
        EXPECT_EQ(shown("Отправка · photo.bin · ПК 1234"), c.shown_in_window);
        EXPECT_EQ(shown("progress 1.0 КБ / 2.0 КБ"), c.shown_in_window);
    }
}

TEST_F(DockFrames, AFinishedRowKeepsItsWordOnOneLineInsideTheFrame) {
    // The finish word sits at the row's right end; the row must leave room for it inside the
    // block's margin, or the word breaks in two against the block's edge. A one-letter word in
    // the other block gives the height of one line.
    FakeConnection viewer, host;
    viewer.shared->outgoing_status.begin("t-out", "big.bin", 4096);
    viewer.shared->outgoing_status.set_progress(4096);
    viewer.shared->outgoing_status.finish("Передано");
    host.shared->incoming_status.begin("t-in", "in.txt", 0);
    host.shared->incoming_status.finish("Я");
    app->viewer_connection = std::move(*viewer.handle);
    app->host_connection = std::move(*host.handle);
    app->viewer_session_active = true;
    app->remote_peer_id = "1234";
    draw();
    draw();
    const ProbedWidget* label = find("Отправка · big.bin · ПК 1234");
    const ProbedWidget* word = find("Передано");
    const ProbedWidget* one_line = find("Я");
    ASSERT_NE(label, nullptr);
    ASSERT_NE(word, nullptr);
    ASSERT_NE(one_line, nullptr);
    EXPECT_FLOAT_EQ(word->max.y - word->min.y, one_line->max.y - one_line->min.y) << "the word wrapped";
    EXPECT_GT(word->min.x, label->max.x);
    EXPECT_LT(word->min.y, label->max.y);  // level with the label's row, not pushed below it
}

TEST_F(DockFrames, FailuresStayVisibleAndAreNeverReportedAsSuccess) {
    // The incoming folder is made only from a full path; the refusal shows in the dock.
    app->settings.incoming_folder = "relative/in";
    click("Открыть папку входящих");
    EXPECT_EQ(app->status_text, kNeedFullPathText);
    EXPECT_TRUE(shown(std::string(kNeedFullPathText)));
    EXPECT_TRUE(opener.calls.empty());
    app->settings.incoming_folder = (files.path() / "new" / "in").string();
    click("Открыть папку входящих");
    EXPECT_TRUE(fs::is_directory(files.path() / "new" / "in"));
    EXPECT_EQ(opener.calls, std::vector<std::string>{"folder " + app->settings.incoming_folder});

    save_incoming_folder(*app);
    EXPECT_EQ(app->status_text, kFolderSavedText);
    app->settings_path = files.path() / "missing" / "deeper" / "settings.json";
    std::ofstream(files.path() / "missing") << "a file where the folder should be";
    save_incoming_folder(*app);
    EXPECT_NE(app->status_text, kFolderSavedText);
    EXPECT_FALSE(app->status_text.empty());

    // Sync turned on without a folder: refused with a message, nothing sent.
    FakeConnection viewer;
    app->viewer_connection = std::move(*viewer.handle);
    app->viewer_session_active = true;
    app->settings.sync_folder.clear();
    switch_folder_sync(*app, true);
    EXPECT_EQ(app->status_text, kChooseSyncFolderFirstText);
    EXPECT_TRUE(viewer.taken().empty());
    app->settings.sync_folder = files.path().string();
    switch_folder_sync(*app, true);
    auto sent = viewer.taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].get_if<SessionCommand::SetSyncFolder>()->enabled);

    // A received file whose folder is gone: the failure stays for later frames.
    const std::string gone = (files.path() / "gone" / "x.txt").string();
    const std::string text = "Не удалось открыть папку: " + std::string(kFolderGoneText);
    const auto actions = [&](GuiContext& gui) { draw_received_file_actions(gui, *app, gone); };
    ui_.frame(actions);
    const ProbedWidget* w = ui_.probe().find("Открыть папку и выделить файл");
    ASSERT_NE(w, nullptr);
    ui_.move_mouse({(w->min.x + w->max.x) * 0.5f, (w->min.y + w->max.y) * 0.5f});
    ui_.frame(actions);
    ui_.mouse_down(true);
    ui_.frame(actions);
    ui_.mouse_down(false);
    ui_.frames(3, actions);
    EXPECT_NE(ui_.probe().find(text), nullptr);
}

TEST_F(DockFrames, ChooserTakesTheFolderAndTellsTheSession) {
    fs::create_directory(files.path() / "alpha");
    fs::create_directory(files.path() / "beta");
    FakeConnection host;
    host.shared->sync_enabled.store(true);
    app->host_connection = std::move(*host.handle);
    app->host_session_active = true;
    app->folder_chooser = open_folder_chooser(files.path());
    draw(0.0f);
    EXPECT_TRUE(shown("folder alpha"));
    EXPECT_TRUE(shown("folder beta"));
    click("folder beta", 0.0f);
    ASSERT_TRUE(app->folder_chooser);
    EXPECT_EQ(app->folder_chooser->current, files.path() / "beta");
    click("Выбрать", 0.0f);
    EXPECT_FALSE(app->folder_chooser);
    EXPECT_EQ(app->settings.sync_folder, (files.path() / "beta").string());
    auto sent = host.taken();
    ASSERT_EQ(sent.size(), 1u);
    const auto* set = sent[0].get_if<SessionCommand::SetSyncFolder>();
    EXPECT_EQ(set->path, files.path() / "beta");
    EXPECT_TRUE(set->enabled);  // the state the session shows
}

}  // namespace
}  // namespace qm
