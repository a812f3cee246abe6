// The connections' events applied to the window: a table of events and what each leaves in the
// application object, the further host connections around a registration, the number commit,
// and the resets when a connection's thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "main/client_app.h"
#include "profile/settings_store.h"
#include "runtime/event_queue.h"
#include "ui_harness.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A connection made by hand: the test plays the connection's side of the handle.
struct FakeConnection {
    EventSender<SessionEvent> events;
    Receiver<SessionCommand> commands;
    ConnectionHandle handle;
};

FakeConnection fake_connection() {
    auto queue = make_event_queue<SessionEvent>(64);
    auto [tx, rx] = make_unbounded_channel<SessionCommand>();
    FakeConnection c;
    c.events = std::move(queue.sender);
    c.commands = std::move(rx);
    c.handle = ConnectionHandle{std::move(queue.receiver), std::move(tx), std::make_shared<SessionShared>(false)};
    return c;
}

// The connect body of the further host connections in these tests: it records the slot it was
// started for and runs until its connection is told anything (Close included).
struct StartLog {
    std::mutex mutex;
    std::vector<ConnectionConfig> configs;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return configs.size();
    }
};

ConnectServer recording_connect(std::shared_ptr<StartLog> log) {
    return [log](EventSender<SessionEvent>&, const ConnectionConfig& config, Receiver<SessionCommand>& commands,
                 std::shared_ptr<SessionShared>) -> asio::awaitable<void> {
        {
            std::lock_guard lock(log->mutex);
            log->configs.push_back(config);
        }
        (void)co_await commands.async_receive();
    };
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-events-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class SessionEvents : public ::testing::Test {
protected:
    SessionEvents() {
        ClientAppPorts ports;
        ports.connect_server = recording_connect(starts);
        app = std::make_unique<ClientApp>(ui.gui(), std::move(ports));
        app->settings_path = dir.path() / "settings.json";
        app->settings.share_clipboard = true;
        app->frame_ports.clock = [this] { return now; };
    }

    void frame() {
        app->apply_session_events();
        app->apply_saved_peer_updates();
    }

    test::HeadlessUi ui;
    TempFolder dir;
    std::shared_ptr<StartLog> starts = std::make_shared<StartLog>();
    std::unique_ptr<ClientApp> app;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
};

SessionEvent ev(SessionEvent::Value v) { return SessionEvent{std::move(v)}; }

TEST_F(SessionEvents, EventTable) {
    using E = SessionEvent;
    struct Case {
        const char* name;
        bool host;  // the event comes from the host connection, else from the viewer connection
        std::vector<SessionEvent> events;
        std::function<void(ClientApp&)> before;
        std::function<void(ClientApp&)> check;
    };
    const auto none = [](ClientApp&) {};
    const std::vector<Case> cases = {
        {"host texts go to the access status, the last one stays", true,
         {ev(E::Status{"a"}), ev(E::Established{"b"}), ev(E::Failed{"c"})}, none,
         [](ClientApp& a) {
             EXPECT_EQ(a.access_status, "c");
             EXPECT_EQ(a.connect_status, "Введите номер и пароль другого ПК");
         }},
        {"viewer texts go to the connect status", false, {ev(E::Failed{"нет"})}, none,
         [](ClientApp& a) { EXPECT_EQ(a.connect_status, "нет"); }},
        {"view only clears held buttons", false, {ev(E::ControlAllowed{false})},
         [](ClientApp& a) { a.held_buttons = 5; },
         [](ClientApp& a) {
             EXPECT_EQ(a.control_permission, ControlPermission::ViewOnly);
             EXPECT_EQ(a.held_buttons, 0);
         }},
        {"control from the host connection is ignored", true, {ev(E::ControlAllowed{true})}, none,
         [](ClientApp& a) { EXPECT_EQ(a.control_permission, ControlPermission::Unknown); }},
        {"sound text only while sound is on", false, {ev(E::AudioStatus{"звук"})}, none,
         [](ClientApp& a) { EXPECT_EQ(a.audio_status, "Звук выключен"); }},
        {"sound text while sound is on", false, {ev(E::AudioStatus{"звук"})}, [](ClientApp& a) { a.audio_on = true; },
         [](ClientApp& a) { EXPECT_EQ(a.audio_status, "звук"); }},
        {"screen notices", false, {ev(E::ScreenError{"нет экрана"})}, none,
         [](ClientApp& a) { EXPECT_EQ(a.remote_screen_notice, "нет экрана"); }},
        {"host screen notice in the access status", true, {ev(E::ScreenError{"захват"})}, none,
         [](ClientApp& a) { EXPECT_EQ(a.access_status, "захват"); }},
        {"host viewer gone clears its state", true, {ev(E::Connected{true}), ev(E::Connected{false})},
         [](ClientApp& a) {
             a.host_link_stats = StatsSnapshot{};
             a.host_peer_clipboard_on = a.confirm_source_recording = a.source_recording_active = true;
             a.clipboard_sequence = 3;
         },
         [](ClientApp& a) {
             EXPECT_FALSE(a.host_session_active);
             EXPECT_FALSE(a.host_link_stats);
             EXPECT_FALSE(a.host_peer_clipboard_on || a.confirm_source_recording || a.source_recording_active);
             EXPECT_FALSE(a.clipboard_sequence);
         }},
        {"viewer connected shows the remote view and remembers the peer", false,
         {ev(E::HostIsPhone{}), ev(E::Connected{true})},
         [](ClientApp& a) {
             SavedPeer p;
             p.id = "4821";
             p.key.key = Key32::random();
             a.viewer_target = p;
             a.remember_peer_on_connect = true;
             a.peer_status_cache["4821"] = {0, {}};
             a.last_presence_job = std::chrono::steady_clock::time_point{};
         },
         [](ClientApp& a) {
             EXPECT_TRUE(a.viewer_session_active);
             EXPECT_EQ(a.connection_page, 2);
             EXPECT_TRUE(a.remote_is_phone);
             ASSERT_EQ(a.peer_book.entries.size(), 1u);
             EXPECT_EQ(a.peer_book.entries[0].id, "4821");
             EXPECT_TRUE(a.peer_book.entries[0].phone);
             EXPECT_FALSE(a.peer_status_cache.contains("4821"));
             EXPECT_FALSE(a.last_presence_job);
             EXPECT_FALSE(a.remember_peer_on_connect);
         }},
        {"viewer disconnected resets the remote view", false, {ev(E::Connected{false})},
         [](ClientApp& a) {
             a.viewer_session_active = true;
             a.file_receipt_notice = TimedNotice{"x", {}};
             a.remote_picture = RemotePicture{};
             a.source_recording_supported = a.source_recording_running = true;
             a.source_recording_status = "идёт";
             a.remote_screen_notice = "y";
             a.control_permission = ControlPermission::Allowed;
             a.held_buttons = 1;
             a.viewer_link_stats = StatsSnapshot{};
             a.viewer_peer_clipboard_on = true;
         },
         [](ClientApp& a) {
             EXPECT_FALSE(a.viewer_session_active);
             EXPECT_FALSE(a.file_receipt_notice || a.remote_picture || a.remote_screen_notice || a.viewer_link_stats);
             EXPECT_FALSE(a.source_recording_supported || a.source_recording_running || a.viewer_peer_clipboard_on);
             EXPECT_TRUE(a.source_recording_status.empty());
             EXPECT_EQ(a.control_permission, ControlPermission::Unknown);
             EXPECT_EQ(a.held_buttons, 0);
         }},
        {"viewer number and stats", true, {ev(E::ViewerNumber{"5555"}), ev(E::Stats{StatsSnapshot{12, 1, 2, 30, true}})},
         none,
         [](ClientApp& a) {
             EXPECT_EQ(a.host_viewer_number, "5555");
             EXPECT_EQ(a.host_link_stats, (StatsSnapshot{12, 1, 2, 30, true}));
             EXPECT_FALSE(a.viewer_link_stats);
         }},
        {"host clipboard dropped while this PC views another", true, {ev(E::ClipboardText{"t"})},
         [](ClientApp& a) { a.viewer_session_active = true; },
         [](ClientApp& a) { EXPECT_FALSE(a.incoming_clipboard); }},
        {"host clipboard counts otherwise, the last of the frame wins", true,
         {ev(E::ClipboardText{"t"}), ev(E::ClipboardFiles{{"/tmp/a"}})}, none,
         [](ClientApp& a) {
             ASSERT_TRUE(a.incoming_clipboard);
             EXPECT_TRUE(std::holds_alternative<ClipboardPayload::Files>(a.incoming_clipboard->value));
         }},
        {"clipboard not stored with sharing off", false, {ev(E::ClipboardText{"t"})},
         [](ClientApp& a) { a.settings.share_clipboard = false; },
         [](ClientApp& a) { EXPECT_FALSE(a.incoming_clipboard); }},
        {"a viewer pairing discards the frame's clipboard", false,
         {ev(E::ClipboardText{"t"}), ev(E::Connected{true})}, none,
         [](ClientApp& a) { EXPECT_FALSE(a.incoming_clipboard); }},
        {"peer clipboard flags", false, {ev(E::PeerClipboard{true})}, none,
         [](ClientApp& a) {
             EXPECT_TRUE(a.viewer_peer_clipboard_on);
             EXPECT_FALSE(a.host_peer_clipboard_on);
         }},
        {"canvas notice only from the viewer side", false, {ev(E::Notice{"Сохранено"})}, none,
         [](ClientApp& a) {
             ASSERT_TRUE(a.file_receipt_notice);
             EXPECT_EQ(a.file_receipt_notice->text, "Сохранено");
         }},
        {"recording consent request", true, {ev(E::SourceRecordingRequest{true})}, none,
         [](ClientApp& a) { EXPECT_TRUE(a.confirm_source_recording); }},
        {"host recording state", true, {recording_status(true, "Идёт запись", std::nullopt)}, none,
         [](ClientApp& a) {
             EXPECT_TRUE(a.source_recording_active);
             EXPECT_EQ(a.access_status, "Идёт запись");
         }},
        {"viewer recording state with its file", false,
         {ev(E::SourceRecordingSupported{}), recording_status(false, "Готово", std::filesystem::path("/tmp/r.mp4"))},
         none,
         [](ClientApp& a) {
             EXPECT_TRUE(a.source_recording_supported);
             EXPECT_FALSE(a.source_recording_running);
             EXPECT_EQ(a.source_recording_status, "Готово");
             ASSERT_TRUE(a.last_recording);
             EXPECT_EQ(a.last_recording->path, "/tmp/r.mp4");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientAppPorts ports;
        ports.connect_server = recording_connect(starts);
        app = std::make_unique<ClientApp>(ui.gui(), std::move(ports));
        app->settings_path = dir.path() / "settings.json";
        app->settings.share_clipboard = true;
        app->frame_ports.clock = [this] { return now; };
        FakeConnection conn = fake_connection();
        (c.host ? app->host_connection : app->viewer_connection) = std::move(conn.handle);
        c.before(*app);
        for (const SessionEvent& e : c.events) ASSERT_TRUE(conn.events.offer(e));
        frame();
        c.check(*app);
        // The host connection stays; nothing here starts the further ones.
        EXPECT_TRUE(app->extra_host_connections.empty());
    }
}

TEST_F(SessionEvents, TwentyFiveReceivedFilesLeaveTwentyNewestFirst) {
    FakeConnection host = fake_connection();
    FakeConnection viewer = fake_connection();
    app->host_connection = std::move(host.handle);
    app->viewer_connection = std::move(viewer.handle);
    for (int i = 0; i < 25; ++i) {
        const std::string path = fmt::format("/in/{}", i);
        ASSERT_TRUE((i == 0 ? host : viewer).events.offer(ev(SessionEvent::FileReceived{path})));
        if (i % 8 == 7) frame();
    }
    ASSERT_TRUE(viewer.events.offer(ev(SessionEvent::FileSent{"/out/x"})));
    frame();
    ASSERT_EQ(app->transfer_history.size(), 20u);
    EXPECT_EQ(app->transfer_history[0], (HistoryEntry{"/out/x", std::nullopt, false}));
    EXPECT_EQ(app->transfer_history[1].path, "/in/24");
    EXPECT_EQ(app->transfer_history[19].path, "/in/6");
    EXPECT_TRUE(app->transfer_history[1].received);
    ASSERT_TRUE(app->transfer_history[1].time_text);
    EXPECT_EQ(app->transfer_history[1].time_text->size(), 11u);  // "05.03 09:07"
    EXPECT_EQ(app->unread_received, 25u);
}

ConnectionConfig host_config(std::string number) {
    ConnectionConfig c;
    c.access_id = std::move(number);
    c.role = SessionRole::Host;
    c.host_slot = HostSlot{};
    c.allow_control = c.share_clipboard = true;
    c.desktop_folder = "/home/u/Desktop";
    c.access_key = Key32::random();
    return c;
}

TEST_F(SessionEvents, RegistrationStartsTheFurtherHostConnections) {
    FakeConnection host = fake_connection();
    app->host_connection = std::move(host.handle);
    app->host_config = host_config("4321");

    // True then false in one frame: the last report counts, nothing starts.
    ASSERT_TRUE(host.events.offer(ev(SessionEvent::HostActive{true})));
    ASSERT_TRUE(host.events.offer(ev(SessionEvent::HostActive{false})));
    frame();
    EXPECT_FALSE(app->host_registered);
    EXPECT_TRUE(app->extra_host_connections.empty());

    ASSERT_TRUE(host.events.offer(ev(SessionEvent::HostActive{true})));
    frame();
    ASSERT_EQ(app->extra_host_connections.size(), 2u);
    EXPECT_TRUE(app->extra_hosts_started);
    for (int i = 0; i < 200 && starts->count() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(starts->count(), 2u);
    {
        std::lock_guard lock(starts->mutex);
        std::vector<unsigned> slots;
        for (const ConnectionConfig& c : starts->configs) {
            slots.push_back(c.host_slot->index);
            EXPECT_FALSE(c.allow_control);
            EXPECT_FALSE(c.share_clipboard);
            EXPECT_FALSE(c.desktop_folder);
            EXPECT_EQ(c.access_id, "4321");
        }
        std::sort(slots.begin(), slots.end());
        EXPECT_EQ(slots, (std::vector<unsigned>{1, 2}));
    }

    // A further viewer's state comes from its own connection's events only.
    ASSERT_TRUE(host.events.offer(ev(SessionEvent::Connected{true})));
    frame();
    EXPECT_TRUE(app->host_session_active);
    EXPECT_FALSE(app->extra_host_connections[0].active);

    // The host connection's thread ends: its state goes, and so do the further connections.
    host.events = EventSender<SessionEvent>();
    frame();
    EXPECT_FALSE(app->host_connection);
    EXPECT_FALSE(app->host_session_active || app->host_registered);
    EXPECT_TRUE(app->extra_host_connections.empty());
    EXPECT_FALSE(app->host_config);
}

TEST_F(SessionEvents, EndedFurtherConnectionRestartsAtMostEveryFiveSeconds) {
    FakeConnection host = fake_connection();
    app->host_connection = std::move(host.handle);
    app->host_config = host_config("4321");
    app->host_registered = true;
    frame();  // registered without a new report: started once
    ASSERT_EQ(app->extra_host_connections.size(), 2u);
    for (int i = 0; i < 200 && starts->count() < 2; ++i) std::this_thread::sleep_for(10ms);

    // Ends the connection of slot 1 (its body stops at any command) and waits for the window
    // to see its channel closed.
    const auto end_slot1_and_wait = [&](std::size_t expected_starts) {
        (void)app->extra_host_connections[0].handle.commands.try_send(SessionCommand{SessionCommand::CancelOutgoing{}});
        for (int i = 0; i < 500; ++i) {
            auto got = app->extra_host_connections[0].handle.events.try_receive();
            if (!got && got.error() == ReceiveError::Closed) break;
            std::this_thread::sleep_for(10ms);
        }
        frame();
        for (int i = 0; i < 200 && starts->count() < expected_starts; ++i) std::this_thread::sleep_for(10ms);
    };

    end_slot1_and_wait(3);
    EXPECT_EQ(starts->count(), 3u);  // restarted at once: no restart happened before
    EXPECT_EQ(app->extra_host_timer, now);

    now += 4s;
    end_slot1_and_wait(3);
    EXPECT_EQ(starts->count(), 3u);  // within 5 s: waits
    frame();
    EXPECT_EQ(starts->count(), 3u);

    now += 1s;
    frame();
    for (int i = 0; i < 200 && starts->count() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(starts->count(), 4u);
    {
        std::lock_guard lock(starts->mutex);
        EXPECT_EQ(starts->configs.back().host_slot->index, 1u);
    }
    app->disconnect_all_sessions();
}

TEST_F(SessionEvents, RegisteredNumberIsCommittedOrRolledBack) {
    app->settings.access_id = "1234";
    app->pending_access_id = "4321";
    app->number_input = "4321";
    app->host_config = host_config("4321");
    FakeConnection host = fake_connection();
    app->host_connection = std::move(host.handle);
    ASSERT_TRUE(host.events.offer(ev(SessionEvent::HostActive{true})));
    frame();
    EXPECT_EQ(app->settings.access_id, "4321");
    EXPECT_EQ(app->settings.access_key.key, app->host_config->access_key);
    EXPECT_TRUE(app->settings.access_enabled);
    EXPECT_FALSE(app->pending_access_id);
    EXPECT_TRUE(app->number_input.empty());
    const auto saved = load_settings(app->settings_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->access_id, "4321");
    app->disconnect_all_sessions();

    // A settings file that cannot be written: old values back, the host connection closed.
    app->settings_path = dir.path() / "missing" / "settings.json";
    app->settings.access_id = "1234";
    app->settings.access_key = StoredKey{};
    app->settings.access_enabled = false;
    app->pending_access_id = "4321";
    FakeConnection again = fake_connection();
    app->host_connection = std::move(again.handle);
    ASSERT_TRUE(again.events.offer(ev(SessionEvent::HostActive{true})));
    frame();
    EXPECT_EQ(app->settings.access_id, "1234");
    EXPECT_FALSE(app->settings.access_key.present());
    EXPECT_FALSE(app->settings.access_enabled);
    EXPECT_EQ(app->pending_access_id, "4321");
    EXPECT_FALSE(app->host_connection);
    EXPECT_FALSE(app->host_config);
    EXPECT_TRUE(app->access_status.starts_with("Не удалось сохранить выбранный номер: ")) << app->access_status;
    EXPECT_TRUE(app->extra_host_connections.empty());
    auto close = again.commands.try_receive();
    ASSERT_TRUE(close);
    EXPECT_TRUE(close->is<SessionCommand::Close>());
}

TEST_F(SessionEvents, ViewerThreadEndForgetsThePeer) {
    FakeConnection viewer = fake_connection();
    app->viewer_connection = std::move(viewer.handle);
    app->viewer_session_active = true;
    app->remote_peer_id = "4821";
    app->clipboard_sequence = 9;
    app->incoming_clipboard = ClipboardPayload{ClipboardPayload::Text{"x"}};
    viewer.events = EventSender<SessionEvent>();
    frame();
    EXPECT_FALSE(app->viewer_connection);
    EXPECT_FALSE(app->viewer_session_active);
    EXPECT_FALSE(app->remote_peer_id || app->clipboard_sequence || app->incoming_clipboard);

    // A phone report for the viewed PC marks its saved entry.
    SavedPeer p;
    p.id = "4821";
    p.key.key = Key32::random();
    app->peer_book.entries = {p};
    FakeConnection next = fake_connection();
    app->viewer_connection = std::move(next.handle);
    app->remote_peer_id = "4821";
    ASSERT_TRUE(next.events.offer(ev(SessionEvent::HostIsPhone{})));
    frame();
    EXPECT_TRUE(app->peer_book.entries[0].phone);
}

}  // namespace
}  // namespace qm
