// Headless frames of the application object's update with fake ports: the background jobs on
// their timers, the shortcuts and the consumed Escape, files dropped on the window and on the
// remote picture, and the clipboard step that never echoes the program's own write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "main/client_app.h"
#include "runtime/event_queue.h"
#include "ui_harness.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

class FakeClipboard final : public ClipboardPort {
public:
    bool available() const override { return true; }
    std::uint32_t sequence() const override { return sequence_; }
    std::uint32_t own_sequence() const override { return own_; }
    bool write_text(std::string_view utf8) override {
        if (fail_writes) return false;
        text = std::string(utf8);
        own_ = ++sequence_;
        return true;
    }
    bool write_files(const std::vector<std::filesystem::path>& paths) override {
        files = paths;
        own_ = ++sequence_;
        return true;
    }
    std::optional<ClipboardTextSample> read_text() override {
        ++reads;
        return ClipboardTextSample{sequence_, text};
    }
    // The user copies something.
    void user_copies(std::string t) {
        text = std::move(t);
        ++sequence_;
    }

    std::optional<std::string> text;
    std::vector<std::filesystem::path> files;
    bool fail_writes = false;
    int reads = 0;

private:
    std::uint32_t sequence_ = 1;
    std::uint32_t own_ = 0;
};

struct FakeConnection {
    EventSender<SessionEvent> events;
    Receiver<SessionCommand> commands;
};

ConnectionHandle fake_handle(FakeConnection& side) {
    auto queue = make_event_queue<SessionEvent>(8);
    auto [tx, rx] = make_unbounded_channel<SessionCommand>();
    side.events = std::move(queue.sender);
    side.commands = std::move(rx);
    return ConnectionHandle{std::move(queue.receiver), std::move(tx), std::make_shared<SessionShared>(false)};
}

std::vector<SessionCommand> sent(FakeConnection& side) {
    std::vector<SessionCommand> out;
    while (auto got = side.commands.try_receive()) out.push_back(std::move(*got));
    return out;
}

class FrameLoop : public ::testing::Test {
protected:
    FrameLoop() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-frame-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        app = std::make_unique<ClientApp>(ui.gui());
        app->settings_path = dir / "settings.json";
        app->auto_connect_pending = false;
        auto v = std::make_unique<RecordingViewport>();
        viewport = v.get();
        app->frame_ports.viewport = std::move(v);
        auto c = std::make_unique<FakeClipboard>();
        clipboard = c.get();
        app->frame_ports.clipboard = std::move(c);
        app->frame_ports.clock = [this] { return now; };
        app->frame_ports.pointer = [this] { return pointer; };
        app->frame_ports.start_update_check = [this] {
            ++update_checks;
            auto [tx, rx] = make_unbounded_channel<UpdateEvent>();
            update_sender = std::move(tx);
            return std::move(rx);
        };
        app->frame_ports.start_relay_probe = [this](std::string target) {
            probe_targets.push_back(std::move(target));
            auto [tx, rx] = make_unbounded_channel<RelayProbeReport>();
            probe_sender = std::move(tx);
            return std::move(rx);
        };
        app->frame_ports.start_presence = [this](PresenceCheckInput input) {
            presence_inputs.push_back(std::move(input));
            auto [tx, rx] = make_unbounded_channel<PresenceReport>();
            presence_sender = std::move(tx);
            return std::move(rx);
        };
    }
    ~FrameLoop() override {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void frame(FrameInput input = {}) {
        ui.frame([&](GuiContext& gui) { app->update(gui, input); });
    }

    test::HeadlessUi ui;
    std::filesystem::path dir;
    std::unique_ptr<ClientApp> app;
    RecordingViewport* viewport = nullptr;
    FakeClipboard* clipboard = nullptr;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    std::optional<ImVec2> pointer;
    int update_checks = 0;
    Sender<UpdateEvent> update_sender;
    std::vector<std::string> probe_targets;
    Sender<RelayProbeReport> probe_sender;
    std::vector<PresenceCheckInput> presence_inputs;
    Sender<PresenceReport> presence_sender;
};

SavedPeer saved(std::string id, bool phone) {
    SavedPeer p;
    p.id = std::move(id);
    p.phone = phone;
    p.key.key = Key32::random();
    return p;
}

TEST_F(FrameLoop, BackgroundJobsRunOnTheirTimers) {
    app->peer_book.entries = {saved("1001", false), saved("1002", true)};
    app->settings.russia_health = "127.0.0.1:9";
    frame();
    EXPECT_EQ(update_checks, 1);
    EXPECT_EQ(probe_targets, (std::vector<std::string>{"127.0.0.1:9"}));
    ASSERT_EQ(presence_inputs.size(), 1u);
    ASSERT_EQ(presence_inputs[0].peers.size(), 2u);
    EXPECT_EQ(presence_inputs[0].peers[0].number, "1002");  // the phone first

    // Nothing starts twice while running, however long it runs.
    now += 1000s;
    frame();
    EXPECT_EQ(update_checks, 1);
    EXPECT_EQ(probe_targets.size(), 1u);
    EXPECT_EQ(presence_inputs.size(), 1u);

    // The update thread ends without an event; the check is due again only 900 s after its start.
    update_sender = Sender<UpdateEvent>();
    frame();
    EXPECT_EQ(app->update_status, "Не удалось проверить обновления");
    EXPECT_EQ(update_checks, 2);  // 1000 s since the first start

    // The probe's report: shown, and the next probe 5 s after the last start.
    ASSERT_TRUE(probe_sender.try_send(RelayProbeReport{std::nullopt, 20ms, now}));
    frame();
    EXPECT_EQ(probe_targets.size(), 2u);  // last start was 1000 s ago
    EXPECT_TRUE(app->last_relay_results);

    // Presence reports land in the cache; once the job ends, fresh entries are not asked again.
    ASSERT_TRUE(presence_sender.try_send(PresenceReport{"1001", PresenceStatus::Listed}));
    ASSERT_TRUE(presence_sender.try_send(PresenceReport{"1002", PresenceStatus::NotListed}));
    presence_sender = Sender<PresenceReport>();
    frame();
    EXPECT_EQ(app->peer_status_cache.at("1002").status, 1);
    EXPECT_EQ(presence_inputs.size(), 1u);
    now += 3s;  // the phone is due again, the other PC not
    frame();
    ASSERT_EQ(presence_inputs.size(), 2u);
    ASSERT_EQ(presence_inputs[1].peers.size(), 1u);
    EXPECT_EQ(presence_inputs[1].peers[0].number, "1002");

    // Update results.
    ASSERT_TRUE(update_sender.try_send(UpdateEvent{UpdateEvent::Failed{"нет сети"}}));
    frame();
    EXPECT_EQ(app->update_status, "Обновление: нет сети");
    EXPECT_EQ(update_checks, 2);  // the last check started 3 s ago
}

InputEvent key(std::string name, bool ctrl) {
    InputEvent e;
    e.kind = InputKind::Key;
    e.key = std::move(name);
    e.pressed = true;
    e.modifiers.ctrl = ctrl;
    return e;
}

FrameInput keys(std::vector<InputEvent> events) {
    FrameInput in;
    for (auto& e : events) in.events.push(std::move(e));
    return in;
}

TEST_F(FrameLoop, ShortcutsSwitchTheModes) {
    // Ctrl+F11 without a connected viewer session and Escape in the normal window do nothing.
    frame(keys({key("F11", true), key("Escape", false)}));
    EXPECT_FALSE(app->window_mode.full_screen);
    for (const auto& c : viewport->commands) EXPECT_NE(c.name, "fullscreen");

    app->viewer_session_active = true;
    frame(keys({key("F11", true)}));
    EXPECT_TRUE(app->window_mode.full_screen);
    EXPECT_EQ(app->connection_page, 2);
    EXPECT_EQ(viewport->commands.back(), (RecordingViewport::Command{"fullscreen", "true"}));

    frame(keys({key("Escape", false)}));
    EXPECT_FALSE(app->window_mode.full_screen);
    EXPECT_EQ(app->connection_page, 0);

    // In the compact window Escape leaves it, and no widget of that frame sees the key.
    app->window_mode.saved = WindowGeometry{false, {0, 0}, {1000, 760}, false, false};
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Escape] = 41;
    bool widget_saw_escape = true;
    ui.frame([&](GuiContext& gui) {
        io.KeysDown[41] = true;
        io.KeysDownDuration[41] = 0.0f;
        app->update(gui, keys({key("Escape", false)}));
        widget_saw_escape = ImGui::IsKeyPressed(41);
    });
    EXPECT_FALSE(app->window_mode.saved);
    EXPECT_FALSE(widget_saw_escape);
    EXPECT_EQ(viewport->commands.back(), (RecordingViewport::Command{"title", "Quillmarch — Квилм ПК"}));
    for (const InputEvent& e : app->frame_input.events()) EXPECT_NE(e.key, "Escape");
}

TEST_F(FrameLoop, FilesDroppedOnTheOwnWindow) {
    const auto file = dir / "a.txt";
    std::ofstream(file) << "abc";
    std::filesystem::create_directory(dir / "folder");
    FrameInput drop;
    drop.dropped_files = {file.string(), file.string(), (dir / "folder").string()};

    // No connection: listed once each, the folder not ready.
    frame(drop);
    ASSERT_EQ(app->pending_files.size(), 2u);
    EXPECT_TRUE(app->pending_files[0].ready);
    EXPECT_FALSE(app->pending_files[1].ready);
    EXPECT_EQ(app->status_text, "В очереди: 2");

    // A viewer connected to this PC's host session: the new file goes at once, the folder stays.
    FakeConnection host;
    app->host_connection = fake_handle(host);
    app->host_session_active = true;
    const auto other = dir / "b.txt";
    std::ofstream(other) << "x";
    FrameInput second;
    second.dropped_files = {other.string(), (dir / "folder").string()};
    frame(second);
    auto commands = sent(host);
    // b.txt went with the drop; a.txt, still listed, followed through the send target.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].get_if<SessionCommand::SendFile>()->path, other);
    EXPECT_EQ(commands[1].get_if<SessionCommand::SendFile>()->path, file);
    ASSERT_EQ(app->pending_files.size(), 1u);
    EXPECT_FALSE(app->pending_files[0].ready);
    EXPECT_EQ(app->status_text, "Поставлено в очередь отправки: 1");
    EXPECT_FALSE(app->file_send_target);
}

TEST_F(FrameLoop, FilesDroppedOnTheRemotePicture) {
    FakeConnection viewer;
    app->viewer_connection = fake_handle(viewer);
    app->viewer_session_active = true;
    app->connection_page = 2;
    const auto file = dir / "a.txt";
    std::ofstream(file) << "abc";
    FrameInput drop;
    drop.dropped_files = {file.string()};

    frame(drop);  // control not allowed
    ASSERT_TRUE(app->file_receipt_notice);
    EXPECT_EQ(app->file_receipt_notice->text, "Для сброса в удалённое окно нужен доступ к управлению");
    EXPECT_TRUE(sent(viewer).empty());

    app->control_permission = ControlPermission::Allowed;
    app->canvas_rect_valid = true;
    app->canvas_rect = PtRect{{10, 40}, {650, 400}};
    app->held_buttons = 0b101;
    app->last_pointer_pos = PointerPosition{0.5f, 0.25f};
    pointer = ImVec2{700, 100};  // beside the picture
    frame(drop);
    EXPECT_EQ(app->file_receipt_notice->text, "Перетащите файл на изображение рабочего стола или окна файлового менеджера");
    auto released = sent(viewer);
    ASSERT_EQ(released.size(), 2u);  // held buttons 0 and 2 released first
    EXPECT_EQ(std::get<ButtonInput>(released[1].get_if<SessionCommand::Input>()->input),
              (ButtonInput{0.5f, 0.25f, 2, false}));
    EXPECT_EQ(app->held_buttons, 0);
    EXPECT_TRUE(app->canvas_focus_request);
    EXPECT_TRUE(app->pending_files.empty());

    pointer = ImVec2{650, 400};  // the picture's bottom-right corner
    // The canvas of the previous frame had no picture to place, so the rectangle is set again.
    app->canvas_rect_valid = true;
    app->canvas_rect = PtRect{{10, 40}, {650, 400}};
    frame(drop);
    auto drops = sent(viewer);
    ASSERT_EQ(drops.size(), 1u);
    const auto* d = drops[0].get_if<SessionCommand::DropFiles>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->x, 65535);
    EXPECT_EQ(d->y, 65535);
    EXPECT_EQ(d->paths, (std::vector<std::filesystem::path>{file}));
    EXPECT_FALSE(app->file_receipt_notice);

    viewer.commands = Receiver<SessionCommand>();  // the session ended
    app->canvas_rect_valid = true;
    frame(drop);
    EXPECT_EQ(app->file_receipt_notice->text, "Соединение прервано");
}

TEST_F(FrameLoop, FilesDroppedOnTheDockBelowTheRemoteScreenAreSent) {
    FakeConnection viewer;
    app->viewer_connection = fake_handle(viewer);
    app->viewer_session_active = true;
    app->control_permission = ControlPermission::Allowed;
    app->connection_page = 2;
    app->file_dock_open = true;
    const auto file = dir / "a.txt";
    std::ofstream(file) << "abc";
    FrameInput drop;
    drop.dropped_files = {file.string()};

    frame();  // the dock is laid out along the bottom
    ASSERT_TRUE(app->file_dock_rect);
    const PtRect dock = *app->file_dock_rect;
    EXPECT_GT(dock.min.y, 0.0f);
    pointer = dock.center();
    frame(drop);
    auto commands = sent(viewer);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(commands[0].is<SessionCommand::SendFile>());
    EXPECT_EQ(commands[0].get_if<SessionCommand::SendFile>()->path, file);
    EXPECT_EQ(app->status_text, "Отправка: " + file.string());
    EXPECT_FALSE(app->file_receipt_notice);

    // Above the dock the remote view takes the drop as before.
    pointer = ImVec2{dock.center().x, dock.min.y - 40.0f};
    frame(drop);
    EXPECT_TRUE(sent(viewer).empty());
    ASSERT_TRUE(app->file_receipt_notice);
    EXPECT_TRUE(app->file_receipt_notice->text.starts_with("Перетащите файл на изображение")) << app->file_receipt_notice->text;

    // Without the dock shown nothing is taken for it.
    app->file_dock_open = false;
    frame();
    EXPECT_FALSE(app->file_dock_rect);
}

TEST_F(FrameLoop, ClipboardFollowsTheOtherPcWithoutEcho) {
    FakeConnection viewer;
    app->viewer_connection = fake_handle(viewer);
    app->viewer_session_active = true;
    app->viewer_peer_clipboard_on = true;
    app->settings.share_clipboard = true;

    frame();  // first look: the counter is taken, nothing sent
    EXPECT_TRUE(sent(viewer).empty());

    clipboard->user_copies("привет");
    frame();
    auto commands = sent(viewer);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].get_if<SessionCommand::SendClipboardText>()->text, "привет");

    // Text from the other PC is written, and that write is not sent back.
    app->incoming_clipboard = ClipboardPayload{ClipboardPayload::Text{"от другого ПК"}};
    frame();
    EXPECT_EQ(clipboard->text, "от другого ПК");
    frame();
    frame();
    EXPECT_TRUE(sent(viewer).empty());

    // A failed write stays for the next frame.
    clipboard->fail_writes = true;
    app->incoming_clipboard = ClipboardPayload{ClipboardPayload::Text{"снова"}};
    frame();
    EXPECT_TRUE(app->incoming_clipboard);
    clipboard->fail_writes = false;
    frame();
    EXPECT_FALSE(app->incoming_clipboard);
    EXPECT_EQ(clipboard->text, "снова");

    // Sharing off: nothing kept.
    app->settings.share_clipboard = false;
    app->incoming_clipboard = ClipboardPayload{ClipboardPayload::Text{"x"}};
    frame();
    EXPECT_FALSE(app->incoming_clipboard);
    EXPECT_FALSE(app->clipboard_sequence);
}

}  // namespace
}  // namespace qm
