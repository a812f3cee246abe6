// The application object's start and its actions on real files and key protection; the
// connections it starts are held open without contacting anybody (the end-to-end test in
// client_session_test.cpp runs them through our relay).

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main/client_app_kit.h"
#include "presence/host_presence_id.h"
#include "secure_session/access_key.h"

namespace qm::app_test {
namespace {

Settings loaded(std::function<void(Settings&)> change = {}) {
    Settings s = default_settings();
    s.access_id = "4821";
    s.device_id = "pc-77";
    s.incoming_folder = "/srv/incoming";
    s.sync_folder = "/srv/sync";
    if (change) change(s);
    return s;
}

Key32 key_of(std::uint8_t seed) {
    Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

// The file's bytes; empty when it is not there.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_decimal(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

using Start = AppHome;

TEST_F(Start, FirstStartDrawsNumberAndIdAndSavesOnce) {
    random_.bytes = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 1, 2};
    auto app = make_app(std::nullopt);
    const Settings& s = app->settings;
    EXPECT_EQ(s.access_id, "3535");  // 65535 mod 9000 + 1000
    EXPECT_EQ(s.device_id, "pc-258");
    EXPECT_EQ(s.incoming_folder, (documents() / "Quillmarch Incoming").string());
    EXPECT_EQ(s.sync_folder, s.incoming_folder);
    EXPECT_TRUE(s.allow_control);
    EXPECT_TRUE(s.share_clipboard);
    auto saved = load_settings(app->settings_path);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, s);

    EXPECT_EQ(app->access_status, kAccessHintWithoutKey);
    EXPECT_EQ(app->status_text, "Перетащите файлы в окно для добавления в очередь");
    EXPECT_EQ(app->connect_status, "Введите номер и пароль другого ПК");
    EXPECT_EQ(app->audio_status, "Звук выключен");
    EXPECT_EQ(app->presence_status, "ожидание первой проверки");
    EXPECT_EQ(app->relay_route_health.state, RelayRouteState::NotMeasured);
    EXPECT_FALSE(app->host_connection.has_value());
    EXPECT_TRUE(app->peer_book.auto_connect);
    EXPECT_TRUE(app->peer_book.entries.empty());
    EXPECT_FALSE(app->peer_list_notice.has_value());
    EXPECT_TRUE(app->gpu_upload);
}

// What the start repairs in a loaded file, and what it leaves.
TEST_F(Start, RepairsTable) {
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        std::function<void(const Settings&)> check;
    };
    const std::string main(builtin_main_server);
    const std::vector<Case> cases = {
        {"0123 is drawn anew", [](Settings& s) { s.access_id = "0123"; },
         [](const Settings& s) { EXPECT_EQ(s.access_id, "1257"); }},  // 0x0101 = 257
        {"123 is drawn anew", [](Settings& s) { s.access_id = "123"; },
         [](const Settings& s) { EXPECT_EQ(s.access_id, "1257"); }},
        {"1234 stays", [](Settings& s) { s.access_id = "1234"; },
         [](const Settings& s) { EXPECT_EQ(s.access_id, "1234"); }},
        {"a relative incoming folder goes under Documents",
         [](Settings& s) {
             s.incoming_folder = "Files";
             s.sync_folder.clear();
         },
         [this](const Settings& s) {
             EXPECT_EQ(s.incoming_folder, (documents() / "Quillmarch Incoming").string());
             EXPECT_EQ(s.sync_folder, s.incoming_folder);
         }},
        {"an empty device id is drawn", [](Settings& s) { s.device_id.clear(); },
         [](const Settings& s) {
             EXPECT_TRUE(s.device_id.starts_with("pc-"));
             EXPECT_TRUE(is_decimal(s.device_id.substr(3)));
         }},
        {"the retired relay moves to the main server",
         [](Settings& s) {
             s.public_relay = std::string(QM_RETIRED_SERVER) + ":44330";
             s.public_bridge = "198.51.100.9:44330";
             s.server_name = QM_RETIRED_SERVER;
         },
         [main](const Settings& s) {
             EXPECT_EQ(s.public_relay, main + ":44330");
             EXPECT_EQ(s.public_bridge, "");
             EXPECT_EQ(s.server_name, main);
         }},
        {"with a relay certificate the retired relay stays",
         [](Settings& s) {
             s.public_relay = std::string(QM_RETIRED_SERVER) + ":44330";
             s.relay_certificate = "/etc/relay.pem";
         },
         [](const Settings& s) { EXPECT_EQ(s.public_relay, std::string(QM_RETIRED_SERVER) + ":44330"); }},
        {"another port of the retired server stays",
         [](Settings& s) { s.public_relay = std::string(QM_RETIRED_SERVER) + ":44331"; },
         [](const Settings& s) { EXPECT_EQ(s.public_relay, std::string(QM_RETIRED_SERVER) + ":44331"); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        random_ = ScriptedRandom{};
        random_.bytes = {1, 1};
        auto app = make_app(loaded(cases[i].change), {}, "case" + std::to_string(i));
        cases[i].check(app->settings);
        auto saved = load_settings(app->settings_path);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(*saved, app->settings);
    }
}

TEST_F(Start, FailedRandomKeepsOldValues) {
    random_.fail = true;
    auto app = make_app(loaded([](Settings& s) {
        s.access_id = "0123";
        s.device_id.clear();
    }));
    EXPECT_EQ(app->settings.access_id, "0123");
    EXPECT_EQ(app->settings.device_id, "");
}

TEST_F(Start, HostAccessReopensOnlyWithAStoredKey) {
    {
        auto app = make_app(loaded([](Settings& s) {
            s.access_enabled = true;
            s.access_key.key = key_of(3);
        }), {}, "with-key");
        ASSERT_TRUE(app->host_connection.has_value());
        EXPECT_EQ(app->access_status, kConnectingHostText);
        ASSERT_TRUE(app->host_config.has_value());
        EXPECT_TRUE(app->host_config->access_key == key_of(3));
        EXPECT_EQ(app->host_config->device_id, host_presence_id(key_of(3), "4821"));
        stop_and_wait(app->host_connection);
    }
    {
        auto app = make_app(loaded([](Settings& s) { s.access_enabled = true; }), {}, "without-key");
        EXPECT_FALSE(app->host_connection.has_value());
        EXPECT_EQ(app->access_status, kAccessHintWithoutKey);
    }
    {
        auto app = make_app(loaded([](Settings& s) { s.access_key.key = key_of(3); }), {}, "closed");
        EXPECT_FALSE(app->host_connection.has_value());
        EXPECT_EQ(app->access_status, kAccessHintWithKey);
    }
}

TEST_F(Start, UnreadablePeerListAndEnvironment) {
    fs::create_directories(settings_path().parent_path());
    test::write_text(settings_path().parent_path() / "peers.json", "{not json");
    env_.set("QUILLMARCH_GPU_UPLOAD", "0");
    auto app = make_app(loaded([](Settings& s) { s.turbo_requested = true; }));
    ASSERT_TRUE(app->peer_list_notice.has_value());
    EXPECT_TRUE(app->peer_list_notice->starts_with("Не удалось прочитать список ПК: "));
    EXPECT_TRUE(app->peer_book.entries.empty());
    EXPECT_TRUE(app->peer_list_read_failed);
    EXPECT_FALSE(app->gpu_upload);
    EXPECT_TRUE(app->turbo);
    for (const char* value : {"00", "false", "", "1"}) {
        SCOPED_TRACE(value);
        env_.set("QUILLMARCH_GPU_UPLOAD", value);
        EXPECT_TRUE(make_app(loaded(), {}, std::string("gpu") + value)->gpu_upload);
    }
}

// ---- actions -----------------------------------------------------------------------------

using Actions = AppHome;

// Refusals leave every other field as it was.
TEST_F(Actions, OpenHostAccessRefusals) {
    struct Case {
        const char* name;
        std::string password;
        std::optional<std::string> pending;
        bool stored_key;
        bool random_fails;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"7 characters", "1234567", std::nullopt, true, false, kPasswordTooShortText},
        {"257 bytes", std::string(257, 'a'), std::nullopt, true, false, kPasswordTooLongText},
        // Long enough in bytes, but no UTF-8 text: said as such, not as too short.
        {"8 bytes, not UTF-8", "pass\xff\xfe\xfd\xfc", std::nullopt, true, false,
         kPasswordNotUtf8Text},
        {"256 bytes, a cut character", std::string(255, 'a') + "\xd0", std::nullopt, true, false,
         kPasswordNotUtf8Text},
        {"7 characters in 13 bytes", "пароль7", std::nullopt, true, false,
         kPasswordTooShortText},
        {"a pending number without password", "", "5555", true, false, kPendingNeedsPasswordText},
        {"no password and no stored key", "", std::nullopt, false, false, kNoPasswordText},
        {"the random generator fails", "", std::nullopt, true, true, kRandomFailedText},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto app = make_app(loaded([&](Settings& s) {
            if (c.stored_key) s.access_key.key = key_of(1);
        }), {}, "case" + std::to_string(i));
        app->host_password = c.password;
        app->pending_access_id = c.pending;
        random_.fail = c.random_fails;
        const Settings before = app->settings;
        app->open_host_access();
        random_.fail = false;
        EXPECT_EQ(app->access_status, c.text);
        EXPECT_FALSE(app->host_connection.has_value());
        EXPECT_FALSE(app->host_config.has_value());
        EXPECT_EQ(app->host_password, c.password);
        EXPECT_EQ(app->settings, before);
    }
}

TEST_F(Actions, OpenHostAccessStoresTheKeyAndReopensWithIt) {
    auto app = make_app(loaded([](Settings& s) { s.allow_audio = true; }));
    app->host_password = "пароль-хоста";  // 12 characters, 23 bytes
    app->open_host_access();
    ASSERT_TRUE(app->host_connection.has_value());
    const auto expected_key = derive_access_key("пароль-хоста", "4821");
    ASSERT_TRUE(expected_key.has_value());
    EXPECT_TRUE(app->settings.access_key.key == *expected_key);
    EXPECT_TRUE(app->settings.access_enabled);
    EXPECT_EQ(app->status_text, "Настройки сохранены в профиле учётной записи");
    EXPECT_EQ(load_settings(app->settings_path), app->settings);
    EXPECT_EQ(app->host_password, "");
    EXPECT_EQ(app->access_status, kConnectingHostText);
    EXPECT_TRUE(app->host_opened_at.has_value());

    const ConnectionConfig& c = *app->host_config;
    EXPECT_EQ(c.role, SessionRole::Host);
    EXPECT_EQ(c.access_id, "4821");
    EXPECT_EQ(c.device_id, host_presence_id(*expected_key, "4821"));
    ASSERT_TRUE(c.host_slot.has_value());
    EXPECT_EQ(c.host_slot->index, 0);
    EXPECT_TRUE(c.access_proof == compute_access_proof(*expected_key, "4821"));
    EXPECT_FALSE(c.viewer_number.has_value());
    EXPECT_TRUE(c.allow_audio);
    EXPECT_EQ(c.incoming_folder, fs::path("/srv/incoming"));
    EXPECT_EQ(c.sync_folder, fs::path("/srv/sync"));
    const auto first_token = c.host_slot->owner_token;

    // Opening again without a password reuses the stored key with a new owner token, and the
    // previous host connection is stopped, not left registered.
    const auto old_shared = app->host_connection->shared;
    app->host_session_active = true;
    app->host_viewer_number = "3100";
    app->open_host_access();
    ASSERT_TRUE(app->host_connection.has_value());
    EXPECT_NE(app->host_connection->shared, old_shared);
    EXPECT_TRUE(old_shared->stop.load());
    EXPECT_TRUE(app->settings.access_key.key == *expected_key);
    EXPECT_NE(app->host_config->host_slot->owner_token, first_token);
    EXPECT_FALSE(app->host_session_active);
    EXPECT_FALSE(app->host_viewer_number.has_value());
    stop_and_wait(app->host_connection);
}

TEST_F(Actions, OpenHostAccessWithAPendingNumberStoresNothing) {
    auto app = make_app(loaded());
    app->pending_access_id = "5555";
    app->host_password = "12345678";
    app->open_host_access();
    ASSERT_TRUE(app->host_connection.has_value());
    EXPECT_EQ(app->host_config->access_id, "5555");
    EXPECT_EQ(app->settings.access_id, "4821");
    EXPECT_FALSE(app->settings.access_key.present());
    EXPECT_FALSE(app->settings.access_enabled);
    EXPECT_EQ(load_settings(app->settings_path), app->settings);
    stop_and_wait(app->host_connection);
}

TEST_F(Actions, ChoosingANumber) {
    auto app = make_app(loaded());
    for (const char* refused : {"0123", "12345", "12a4", ""}) {
        SCOPED_TRACE(refused);
        app->host_password = "typed";
        app->apply_chosen_device_number(refused);
        EXPECT_FALSE(app->pending_access_id.has_value());
        EXPECT_EQ(app->host_password, "typed");
    }
    app->apply_chosen_device_number("5555");
    EXPECT_EQ(app->pending_access_id, "5555");
    EXPECT_EQ(app->access_status, kChosenNumberText);
    EXPECT_EQ(app->host_password, "");
    app->apply_chosen_device_number("4821");
    EXPECT_FALSE(app->pending_access_id.has_value());
    EXPECT_EQ(app->access_status, kCurrentNumberText);

    random_.bytes = {0x00, 0x10};  // 16 → 1016
    app->create_device_number();
    EXPECT_EQ(app->pending_access_id, "1016");
    random_.fail = true;
    app->create_device_number();
    EXPECT_EQ(app->access_status, kNewNumberFailedText);
    EXPECT_EQ(app->pending_access_id, "1016");
    random_.fail = false;

    // While this PC is registered its number stays.
    app->settings.access_key.key = key_of(1);
    app->pending_access_id.reset();
    app->open_host_access();
    ASSERT_TRUE(app->host_connection.has_value());
    app->create_device_number();
    app->apply_chosen_device_number("6666");
    EXPECT_FALSE(app->pending_access_id.has_value());
    stop_and_wait(app->host_connection);
}

TEST_F(Actions, ConnectToPeer) {
    auto app = make_app(loaded([](Settings& s) { s.access_id = "3100"; }));
    app->peer_book.entries.push_back(SavedPeer{"2000", StoredKey{key_of(8)}, false});

    app->connect_to_peer(SavedPeer{"3100", StoredKey{key_of(2)}, false});
    EXPECT_EQ(app->connect_status, kOwnNumberText);
    EXPECT_FALSE(app->viewer_connection.has_value());
    EXPECT_EQ(app->peer_book.entries.size(), 1u);

    app->connect_to_peer(SavedPeer{"4821", StoredKey{}, true});
    EXPECT_FALSE(app->viewer_connection.has_value());

    app->audio_status = "Звук включён";
    const std::string saved_before = file_text(peer_book_path(app->settings_path));
    const SavedPeer phone{"4821", StoredKey{key_of(2)}, true};
    app->connect_to_peer(phone);
    ASSERT_TRUE(app->viewer_connection.has_value());
    // A decoded frame asks this window for a repaint.
    (void)ui_.gui().repaint().take_immediate();
    app->viewer_connection->shared->frame_slot->publish(RemoteFrame{ScreenImage{1, 1, Bytes(3, 0)}, std::nullopt});
    EXPECT_TRUE(ui_.gui().repaint().take_immediate());
    EXPECT_EQ(app->connect_status, "Подключение · Телефон 4821…");
    EXPECT_EQ(app->audio_status, "Звук выключен");
    EXPECT_EQ(app->remote_peer_id, "4821");
    EXPECT_TRUE(app->remote_is_phone);
    EXPECT_FALSE(app->viewer_session_active);
    EXPECT_EQ(app->viewer_target, phone);
    // The saved list waits for the session to come up: an attempt alone changes nothing.
    ASSERT_EQ(app->peer_book.entries.size(), 1u);
    EXPECT_EQ(app->peer_book.entries[0].id, "2000");
    EXPECT_EQ(file_text(peer_book_path(app->settings_path)), saved_before);
    EXPECT_TRUE(app->remember_peer_on_connect);

    // A second connect while one runs does nothing.
    const auto shared = app->viewer_connection->shared;
    app->connect_to_peer(SavedPeer{"2000", StoredKey{key_of(8)}, false});
    EXPECT_EQ(app->viewer_connection->shared, shared);
    EXPECT_EQ(app->remote_peer_id, "4821");
    stop_and_wait(app->viewer_connection);

    app->connect_to_peer(SavedPeer{"2000", StoredKey{key_of(8)}, false});
    EXPECT_EQ(app->connect_status, "Подключение · Устройство 2000…");
    stop_and_wait(app->viewer_connection);
}

// A connection's window ends whose command channel the test reads.
struct OwnHandle {
    OwnHandle() {
        auto [tx, rx] = make_unbounded_channel<SessionCommand>();
        sender = std::move(tx);
        commands = std::move(rx);
    }
    ConnectionHandle handle() const { return ConnectionHandle{Receiver<SessionEvent>(), sender, shared}; }
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto c = commands.try_receive()) {
            if (const auto* f = c->get_if<SessionCommand::SendFile>()) out.push_back("file " + f->path.string());
            else if (c->is<SessionCommand::Close>()) out.push_back("close");
            else out.push_back("other");
        }
        return out;
    }
    Sender<SessionCommand> sender;
    Receiver<SessionCommand> commands;
    std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>(false);
};

TEST_F(Actions, QueueFilesForSending) {
    auto app = make_app(loaded());
    auto files = [] {
        return std::vector<PendingFile>{{true, "/a", 0}, {false, "/b", 1}, {true, "/c", 0}, {true, "/d", 2}};
    };
    app->pending_files = files();
    app->queue_files_for_sending();
    EXPECT_EQ(app->status_text, kNoSessionForFilesText);
    EXPECT_EQ(app->pending_files.size(), 4u);

    OwnHandle viewer;
    app->viewer_connection = viewer.handle();
    app->viewer_session_active = true;
    app->queue_files_for_sending();
    EXPECT_EQ(app->status_text, "Поставлено в очередь отправки: 3");
    ASSERT_EQ(app->pending_files.size(), 1u);
    EXPECT_EQ(app->pending_files[0].path, "/b");
    EXPECT_EQ(viewer.sent(), (std::vector<std::string>{"file /a", "file /c", "file /d"}));
    app->queue_files_for_sending();
    EXPECT_EQ(app->status_text, "Поставлено в очередь отправки: 0");

    // The host side's session, with a closed command channel: nothing handed over, nothing lost.
    app->viewer_session_active = false;
    app->viewer_connection.reset();
    OwnHandle host;
    host.commands = Receiver<SessionCommand>();
    app->host_connection = host.handle();
    app->host_session_active = true;
    app->pending_files = files();
    app->queue_files_for_sending();
    EXPECT_EQ(app->status_text, "Поставлено в очередь отправки: 0");
    EXPECT_EQ(app->pending_files.size(), 4u);
    app->host_connection.reset();
}

TEST_F(Actions, DisconnectAllSessionsStopsEveryFurtherHost) {
    auto app = make_app(loaded());
    OwnHandle one, two;
    app->extra_host_connections.push_back({one.handle(), true, "3100"});
    app->extra_host_connections.push_back({two.handle(), false, std::nullopt});
    two.commands = Receiver<SessionCommand>();  // an ended connection
    app->extra_hosts_started = true;
    app->extra_host_timer = std::chrono::steady_clock::now();
    app->disconnect_all_sessions();
    EXPECT_TRUE(app->extra_host_connections.empty());
    EXPECT_FALSE(app->extra_hosts_started);
    EXPECT_FALSE(app->extra_host_timer.has_value());
    EXPECT_TRUE(one.shared->stop.load());
    EXPECT_TRUE(two.shared->stop.load());
    EXPECT_TRUE(one.shared->stop_signal.try_acquire());
    EXPECT_EQ(one.sent(), (std::vector<std::string>{"close"}));
}

TEST(DisplayVersion, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.0.0", "1.0"},  {"1.0.5", "1.05"},  {"1.0.37", "1.37"}, {"1.0.38", "1.01"},
        {"1.0.53", "1.16"}, {"1.0.54", "1.01"}, {"1.0.x", "1.0x"},  {"1.0.", "1.00"},
        {"2.0.1", "2.0.1"}, {"1.0", "1.0"},     {"1.0.+7", "1.07"}, {"1.0.99999999999", "1.99999999999"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(display_version(in), out) << in;
    EXPECT_EQ(kProgramVersion, "1.0.54");
}

}  // namespace
}  // namespace qm::app_test
