// The connection view: its pure decisions (number filter, field widths, grid columns, tile
// states from the presence answer's age, the card's texts), and headless frames of the real
// application object: the access switch, connecting with typed inputs, the own-number chooser,
// the saved PCs' tiles, and closing access.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_app_kit.h"
#include "interface/connection_model.h"
#include "interface/panels/connection_panels.h"
#include "profile/settings_store.h"
#include "secure_session/access_key.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using app_test::AppHome;

// ---- Pure decisions ----

TEST(ConnectionModel, NumberFilterKeepsAtMostFourAsciiDigits) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"12a34", "1234"},
        {"123456", "1234"},
        {"", ""},
        {" 4 8-2_1 ", "4821"},
        {"\u0661\u0662\u0663\u0664", ""},  // Arabic-Indic digits go like letters
        {"\uff11\uff12\uff13\uff14", ""},  // and so do full-width ones
        {"0\uff1197", "097"},
    };
    for (auto [in, out] : cases) {
        std::string text = in;
        filter_device_number_input(text);
        EXPECT_EQ(text, out) << in;
    }
}

TEST(ConnectionModel, FieldWidthsAndGridColumns) {
    EXPECT_FLOAT_EQ(connect_field_width(200), 136);  // 120 raised to 180, then limited by 200 - 64
    EXPECT_FLOAT_EQ(connect_field_width(500), 300);
    EXPECT_FLOAT_EQ(connect_field_width(400), 240);
    EXPECT_FLOAT_EQ(connect_field_width(100), 80);  // never below 80 unless the column is narrower
    EXPECT_FLOAT_EQ(connect_field_width(50), 50);
    EXPECT_TRUE(std::isnan(connect_field_width(std::nanf(""))));

    EXPECT_EQ(saved_peer_columns(600), 2);  // floor(616 / 212)
    EXPECT_EQ(saved_peer_columns(100), 1);
    EXPECT_EQ(saved_peer_columns(408), 2);
    EXPECT_EQ(saved_peer_columns(407), 1);
}

TEST(ConnectionModel, TileStateFollowsTheSessionThenTheAnswerAge) {
    using S = SavedPeerState;
    struct Case {
        bool current, connected;
        std::optional<std::uint8_t> status;
        std::chrono::milliseconds age;
        S expected;
    };
    const std::vector<Case> cases = {
        {true, true, 0, 0ms, S::Connected},
        {true, false, 0, 0ms, S::Connecting},
        {true, false, std::nullopt, 0ms, S::Connecting},
        {false, true, 0, 1s, S::Online},  // a session to another PC does not count for this one
        {false, false, 1, 5s, S::NotVisible},
        {false, false, 2, 5s, S::NoAnswer},
        {false, false, 0, 29900ms, S::Online},  // 29 whole seconds still count
        {false, false, 0, 30000ms, S::Checking},
        {false, false, std::nullopt, 0ms, S::Checking},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saved_peer_state(c.current, c.connected, c.status, c.age), c.expected)
            << c.current << c.connected << (c.status ? int(*c.status) : -1) << " " << c.age.count();
    }
}

TEST(ConnectionModel, CardTextsFollowTheSessions) {
    ConnectionFacts idle;
    idle.access_id = "4821";
    idle.seats = {{false, std::nullopt}};
    ConnectionSummary s = summarize_connection(idle);
    EXPECT_EQ(s.state, ConnectionViewState::Idle);
    EXPECT_FALSE(s.host_mode);
    EXPECT_EQ(s.access_text, "Доступ закрыт");
    EXPECT_EQ(s.status_text, "Ожидание сеанса");
    EXPECT_EQ(s.remote_title, "Другое устройство");
    EXPECT_EQ(s.this_pc_text, "Этот ПК · 4821");
    EXPECT_EQ(node_number_text(s.remote_title), "—");
    EXPECT_EQ(node_number_text(s.this_pc_text), "4821");

    ConnectionFacts host = idle;
    host.host_connection = true;
    host.seats = {{true, "5555"}, {true, std::nullopt}, {false, std::nullopt}};
    s = summarize_connection(host);
    EXPECT_EQ(s.state, ConnectionViewState::Active);
    EXPECT_TRUE(s.host_mode);
    EXPECT_EQ(s.access_text, "Доступ открыт · ПК доступен");  // viewers count as reachable
    EXPECT_EQ(s.status_text, "Подключение к этому ПК");
    EXPECT_EQ(s.list_text, "Устройства · 2/3 ▾");
    EXPECT_EQ(s.remote_title, s.list_text);
    EXPECT_EQ(node_number_text(s.list_text), "—");  // "2/3" is no four-digit run

    ConnectionFacts waiting = idle;
    waiting.host_connection = true;
    EXPECT_EQ(summarize_connection(waiting).access_text, "Доступ открыт · ожидаем сервер");
    EXPECT_FALSE(summarize_connection(waiting).this_pc_highlighted);

    ConnectionFacts viewer = idle;
    viewer.host_connection = true;
    viewer.viewer_connection = true;
    viewer.viewing_id = "7312";
    viewer.peer_is_phone = true;
    s = summarize_connection(viewer);
    EXPECT_EQ(s.state, ConnectionViewState::Connecting);
    EXPECT_FALSE(s.host_mode);
    EXPECT_EQ(s.status_text, "Подключаемся…");
    EXPECT_EQ(s.remote_title, "Телефон · 7312");
    EXPECT_EQ(s.remote_icon, Icon::phone);
    viewer.viewer_connected = true;
    EXPECT_EQ(summarize_connection(viewer).status_text, "Ожидаем первый кадр");
    viewer.remote_picture = true;
    EXPECT_EQ(summarize_connection(viewer).status_text, "Удалённый экран");

    EXPECT_EQ(node_number_text("12345 678 9012"), "9012");

    const auto items = link_stat_items(37, 1.234, 0.5, 59.6);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].value, "37 мс");
    EXPECT_EQ(items[1].value, "1.23 Мбит/с");
    EXPECT_EQ(items[2].value, "0.50 Мбит/с");
    EXPECT_EQ(items[3].value, "60 FPS");
    EXPECT_EQ(link_stat_items(std::nullopt, 0, 0, 0)[0].value, "— мс");
}

// ---- Headless frames of the application object ----

// A handle whose other ends the test keeps: what the window sends can be read back.
struct FakeConnection {
    std::optional<ConnectionHandle> handle;
    std::shared_ptr<SessionShared> shared;
    Receiver<SessionCommand> commands;
    Sender<SessionEvent> events;

    explicit FakeConnection(bool allow_control = false) {
        auto [command_tx, command_rx] = make_unbounded_channel<SessionCommand>();
        auto [event_tx, event_rx] = make_channel<SessionEvent>(8);
        shared = std::make_shared<SessionShared>(allow_control);
        handle = ConnectionHandle{std::move(event_rx), std::move(command_tx), shared};
        commands = std::move(command_rx);
        events = std::move(event_tx);
    }
    ConnectionHandle take() { return std::move(*handle); }

    // The commands sent so far, by kind index.
    std::vector<std::size_t> taken() {
        std::vector<std::size_t> kinds;
        for (;;) {
            auto r = commands.try_receive();
            if (!r) break;
            kinds.push_back(r->value.index());
        }
        return kinds;
    }
};

constexpr std::size_t kControlChanged = 2;  // SessionCommand::ControlPermissionChanged
constexpr std::size_t kSetAudio = 0;        // SessionCommand::SetAudioAllowed

class ConnectionViewFrames : public AppHome {
protected:
    void SetUp() override {
        AppHome::SetUp();
        Settings settings;
        settings.access_id = "4821";
        app = make_app(settings);
        ASSERT_NE(app, nullptr);
    }
    void TearDown() override {
        app_test::stop_and_wait(app->viewer_connection);
        app_test::stop_and_wait(app->host_connection);
    }

    void draw() {
        ui_.frame([this](GuiContext& gui) { draw_connection_view(gui, *app, 900.0f); });
    }
    const ProbedWidget& widget(const std::string& label) {
        const ProbedWidget* w = ui_.probe().find(label);
        if (w == nullptr) {
            ADD_FAILURE() << "no widget " << label;
            static const ProbedWidget none{};
            return none;
        }
        return *w;
    }
    // Presses and releases the primary button over the widget's centre.
    void click(const std::string& label) {
        draw();
        const ProbedWidget& w = widget(label);
        ui_.move_mouse({(w.min.x + w.max.x) * 0.5f, (w.min.y + w.max.y) * 0.5f});
        draw();
        ui_.mouse_down(true);
        draw();
        ui_.mouse_down(false);
        draw();
        // Far enough apart that the next click is no double click.
        ui_.set_frame_time(0.5f);
        draw();
        ui_.set_frame_time(1.0f / 60.0f);
    }
    void type_into(const std::string& field, const std::string& text) {
        click(field);
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        draw();
        draw();
    }
    // The label of this frame's first widget whose label starts with `prefix`.
    std::string widget_label_starting(const std::string& prefix) {
        for (const ProbedWidget& w : ui_.probe().widgets()) {
            if (w.label.starts_with(prefix)) return w.label;
        }
        ADD_FAILURE() << "no widget " << prefix;
        return prefix;
    }
    Settings saved_settings() {
        auto read = load_settings(app->settings_path);
        EXPECT_TRUE(read.has_value());
        return read ? *read : Settings{};
    }

    std::unique_ptr<ClientApp> app;
};

TEST_F(ConnectionViewFrames, ControlSwitchGivesControlOnlyToTheHostConnectionsViewer) {
    FakeConnection host;
    FakeConnection extra1;
    FakeConnection extra2;
    app->host_connection = host.take();
    app->extra_host_connections.push_back({extra1.take(), true, "5555"});
    app->extra_host_connections.push_back({extra2.take(), false, std::nullopt});

    click("Разрешить мышь и клавиатуру");
    EXPECT_TRUE(app->settings.allow_control);
    EXPECT_TRUE(saved_settings().allow_control);
    EXPECT_TRUE(host.shared->allow_control.load());
    EXPECT_EQ(host.taken(), std::vector<std::size_t>{kControlChanged});
    // The further viewers stay view only and hear nothing of it.
    EXPECT_FALSE(extra1.shared->allow_control.load());
    EXPECT_FALSE(extra2.shared->allow_control.load());
    EXPECT_TRUE(extra1.taken().empty());
    EXPECT_TRUE(extra2.taken().empty());

    // Pressing the chosen button again changes and sends nothing.
    click("Разрешить мышь и клавиатуру");
    EXPECT_TRUE(host.taken().empty());

    // A revocation reaches every host-side session, and clears a flag that was wrongly set.
    extra2.shared->allow_control.store(true);
    click("Только просмотр");
    EXPECT_FALSE(app->settings.allow_control);
    EXPECT_FALSE(saved_settings().allow_control);
    EXPECT_FALSE(host.shared->allow_control.load());
    EXPECT_FALSE(extra2.shared->allow_control.load());
    EXPECT_EQ(host.taken(), std::vector<std::size_t>{kControlChanged});
    EXPECT_EQ(extra1.taken(), std::vector<std::size_t>{kControlChanged});
    EXPECT_EQ(extra2.taken(), std::vector<std::size_t>{kControlChanged});
    click("Только просмотр");
    EXPECT_TRUE(host.taken().empty());

    // The sound switch goes to every host-side session.
    click("Передавать системный звук");
    EXPECT_TRUE(app->settings.allow_audio);
    EXPECT_EQ(host.taken(), std::vector<std::size_t>{kSetAudio});
    EXPECT_EQ(extra1.taken(), std::vector<std::size_t>{kSetAudio});
    EXPECT_EQ(extra2.taken(), std::vector<std::size_t>{kSetAudio});
    app->host_connection.reset();
    app->extra_host_connections.clear();
}

TEST_F(ConnectionViewFrames, TypedNumberAndPasswordConnectWithTheDerivedKey) {
    // Wrong inputs first: a short number, then a short password.
    type_into("remote-number", "48");
    click("Подключиться к другому устройству");
    EXPECT_EQ(app->connect_status, "Введите четырёхзначный номер ПК");

    type_into("remote-number", "a7.3");  // the field now holds 48 and 73: letters vanish
    EXPECT_EQ(app->remote_number_input, "4873");
    type_into("remote-number", "9");  // a fifth digit is dropped
    EXPECT_EQ(app->remote_number_input, "4873");

    type_into("remote-password", "seven77");
    click("Подключиться к другому устройству");
    EXPECT_EQ(app->connect_status, "Введите пароль (минимум 8 символов)");
    EXPECT_EQ(app->remote_password_input, "seven77");  // stays for correction
    EXPECT_FALSE(app->viewer_connection);

    type_into("remote-password", "8");
    click("Подключиться к другому устройству");
    ASSERT_TRUE(app->viewer_connection);
    EXPECT_TRUE(app->remote_password_input.empty());
    const auto expected = derive_access_key("seven778", "4873");
    ASSERT_TRUE(expected);
    ASSERT_TRUE(app->viewer_target);
    EXPECT_EQ(app->viewer_target->id, "4873");
    ASSERT_TRUE(app->viewer_target->key.present());
    EXPECT_TRUE(*app->viewer_target->key.key == *expected);
    EXPECT_FALSE(app->viewer_target->phone);
    // Typed, not yet confirmed by a session: not among the saved PCs.
    EXPECT_TRUE(app->peer_book.entries.empty());

    // While the session runs the connect button is disabled, and ending it is offered.
    draw();
    EXPECT_FALSE(widget("Подключиться к другому устройству").enabled);
    EXPECT_EQ(ui_.probe().find("Открыть удалённый экран"), nullptr);
    click("Отключиться от другого ПК");
    EXPECT_FALSE(app->viewer_connection);
    EXPECT_FALSE(app->remote_peer_id);
    EXPECT_EQ(app->connect_status, "Соединение закрыто");
}

TEST_F(ConnectionViewFrames, OwnNumberChooserEnablesOnlyUsableNumbers) {
    app->number_input = "0123";  // a leading zero is a valid number, but not one for this PC
    click("Выбрать номер");
    EXPECT_FALSE(widget("Использовать номер").enabled);
    EXPECT_TRUE(widget("Случайный номер").enabled);
    EXPECT_EQ(ui_.probe().find("Вернуться к текущему номеру"), nullptr);
    ui_.move_mouse({900.0f, 700.0f});  // a click outside closes the popup
    ui_.mouse_down(true);
    draw();
    ui_.mouse_down(false);
    draw();
    EXPECT_EQ(ui_.probe().find("Использовать номер"), nullptr);

    app->number_input.clear();
    click("Выбрать номер");
    type_into("own-number", "10005");
    EXPECT_EQ(app->number_input, "1000");  // at most four characters
    EXPECT_TRUE(widget("Использовать номер").enabled);
    click("Использовать номер");
    EXPECT_EQ(app->pending_access_id, std::optional<std::string>("1000"));
    EXPECT_EQ(app->access_status, kChosenNumberText);
    EXPECT_EQ(ui_.probe().find("Использовать номер"), nullptr);  // the popup closed

    click("Выбрать номер");
    ASSERT_NE(ui_.probe().find("Вернуться к текущему номеру"), nullptr);
    click("Вернуться к текущему номеру");
    EXPECT_FALSE(app->pending_access_id);
    EXPECT_TRUE(app->number_input.empty());
    EXPECT_EQ(app->access_status, kCurrentNumberText);

    // With access open the chooser cannot be opened.
    FakeConnection host;
    app->host_connection = host.take();
    draw();
    EXPECT_FALSE(widget("Выбрать номер").enabled);
    app->host_connection.reset();
}

TEST_F(ConnectionViewFrames, TilesOfTheSessionsPcAndTheOthers) {
    Key32 key;
    std::fill(key.data(), key.data() + key.size(), std::uint8_t{7});
    app->peer_book.entries = {SavedPeer{"4822", StoredKey{key}, false}, SavedPeer{"5555", StoredKey{key}, true},
                              SavedPeer{"6666", StoredKey{key}, false}};
    const auto now = std::chrono::steady_clock::now();
    app->frame_ports.clock = [now] { return now; };
    app->peer_status_cache["5555"] = PeerStatus{0, now - 29900ms};
    app->peer_status_cache["6666"] = PeerStatus{0, now - 30s};
    FakeConnection viewer;
    app->viewer_connection = viewer.take();
    app->remote_peer_id = "4822";

    draw();
    const auto tile = [&](const std::string& title, const std::string& state) {
        return widget(title + " · " + state);
    };
    EXPECT_TRUE(tile("Устройство 4822", "Подключаемся…").enabled);
    EXPECT_FALSE(tile("Телефон 5555", "В сети").enabled);  // a session to another PC runs
    EXPECT_FALSE(tile("Устройство 6666", "Проверяем…").enabled);
    std::vector<bool> remove_enabled;
    for (const ProbedWidget& w : ui_.probe().widgets()) {
        if (w.label == "Удалить из сохранённых") remove_enabled.push_back(w.enabled);
    }
    EXPECT_EQ(remove_enabled, (std::vector<bool>{false, true, true}));

    // Connected: a click on its tile shows the remote screen instead of connecting again.
    app->viewer_session_active = true;
    click("Устройство 4822 · Подключён");
    EXPECT_EQ(app->connection_page, 2);

    // Removing a PC forgets its presence answer and frees the status job at once.
    app->last_presence_job = now;
    std::vector<const ProbedWidget*> removes;
    draw();
    for (const ProbedWidget& w : ui_.probe().widgets()) {
        if (w.label == "Удалить из сохранённых") removes.push_back(&w);
    }
    ASSERT_EQ(removes.size(), 3u);
    const ImVec2 centre{(removes[1]->min.x + removes[1]->max.x) * 0.5f, (removes[1]->min.y + removes[1]->max.y) * 0.5f};
    ui_.move_mouse(centre);
    draw();
    ui_.mouse_down(true);
    draw();
    ui_.mouse_down(false);
    draw();
    ASSERT_EQ(app->peer_book.entries.size(), 2u);
    EXPECT_EQ(app->peer_book.entries[1].id, "6666");
    EXPECT_FALSE(app->peer_status_cache.contains("5555"));
    EXPECT_FALSE(app->last_presence_job);
    app->viewer_connection.reset();
}

TEST_F(ConnectionViewFrames, ToolbarRowSwitchesAndTheUpdateCheck) {
    int checks = 0;
    app->frame_ports.start_update_check = [&checks] {
        ++checks;
        auto [tx, rx] = make_unbounded_channel<UpdateEvent>();
        return std::move(rx);
    };
    const auto row = [this] {
        ui_.frame([this](GuiContext& gui) { draw_toolbar_row(gui, *app, true); });
    };
    const auto press = [&](const std::string& label) {
        row();
        const ProbedWidget* w = ui_.probe().find(label);
        ASSERT_NE(w, nullptr) << label;
        ui_.move_mouse({(w->min.x + w->max.x) * 0.5f, (w->min.y + w->max.y) * 0.5f});
        row();
        ui_.mouse_down(true);
        row();
        ui_.mouse_down(false);
        row();
        ui_.move_mouse({-100.0f, -100.0f});
        ui_.set_frame_time(0.5f);
        row();
        ui_.set_frame_time(1.0f / 60.0f);
    };

    // The check: started from the row, disabled until the frame loop has taken its result.
    row();
    EXPECT_EQ(ui_.probe().find("Версия актуальна"), nullptr);
    press("Проверить обновления");
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(app->update_receiver);
    EXPECT_TRUE(app->last_update_check);
    EXPECT_EQ(app->update_status, "Проверяем обновления…");
    EXPECT_FALSE(widget("Проверить обновления").enabled);
    app->update_receiver.reset();
    app->update_status = "Установлена последняя версия";
    row();
    EXPECT_NE(ui_.probe().find("Версия актуальна"), nullptr);
    EXPECT_TRUE(widget("Проверить обновления").enabled);

    app->offered_release = Release{"1.0.60", "linux-x64", "quillmarch-1.0.60", 1, std::string(64, 'a')};
    row();
    EXPECT_EQ(ui_.probe().find("Проверить обновления"), nullptr);
    EXPECT_TRUE(widget("Доступно обновление " + display_version("1.0.60")).selected);

    // The offer's popup installs exactly the offered release, once, and only while no update
    // job runs.
    std::vector<std::string> installs;
    app->frame_ports.start_update_install = [&installs](const Release& offered) {
        installs.push_back(offered.version + " " + offered.sha256);
        auto [tx, rx] = make_unbounded_channel<UpdateEvent>();
        return std::move(rx);
    };
    press("Доступно обновление " + display_version("1.0.60"));
    ASSERT_NE(ui_.probe().find("Обновить и перезапустить"), nullptr);
    EXPECT_TRUE(widget("Обновить и перезапустить").enabled);
    press("Обновить и перезапустить");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0], "1.0.60 " + std::string(64, 'a'));
    EXPECT_TRUE(app->update_receiver);
    EXPECT_EQ(app->update_status, "Загрузка и проверка обновления…");
    row();
    EXPECT_EQ(ui_.probe().find("Обновить и перезапустить"), nullptr);  // the popup closed
    press("Доступно обновление " + display_version("1.0.60"));
    EXPECT_FALSE(widget("Обновить и перезапустить").enabled);  // the install runs
    app->update_receiver.reset();
    app->offered_release.reset();
    row();

    // The files page clears the unread mark for good; the about button opens its first tab.
    app->unread_received = 3;
    press("Передача файлов");
    EXPECT_TRUE(app->file_dock_open);
    EXPECT_EQ(app->unread_received, 0u);
    press("Передача файлов");
    EXPECT_FALSE(app->file_dock_open);
    EXPECT_EQ(app->unread_received, 0u);
    app->about_tab = 255;
    press("О программе, лицензии и безопасность");
    EXPECT_EQ(app->about_tab, 0);
    press("О программе, лицензии и безопасность");
    EXPECT_EQ(app->about_tab, 255);

    // Turbo and the theme are saved at once.
    press(widget_label_starting("Turbo"));
    EXPECT_TRUE(app->turbo);
    EXPECT_TRUE(app->settings.turbo_requested);
    EXPECT_TRUE(saved_settings().turbo_requested);
    press("Включить тёмную тему");
    EXPECT_TRUE(app->settings.dark_mode);
    EXPECT_TRUE(ui_.gui().theme_dark());
    EXPECT_TRUE(saved_settings().dark_mode);
    row();
    EXPECT_TRUE(widget("Включить светлую тему").selected);
}

TEST_F(ConnectionViewFrames, ClosingAccessEndsEveryHostSessionAndStaysClosed) {
    FakeConnection host;
    FakeConnection extra;
    app->host_connection = host.take();
    app->extra_host_connections.push_back({extra.take(), true, "5555"});
    app->host_session_active = true;
    app->host_registered = true;
    app->settings.access_enabled = true;

    draw();
    // Host mode with two viewers: two remote nodes 76 points apart, each labelled by its device.
    const ProbedWidget& first = widget("device-kind1");
    const ProbedWidget& second = widget("device-kind2");
    EXPECT_FLOAT_EQ(second.min.x - first.min.x, 76.0f);
    EXPECT_NE(ui_.probe().find("Устройство"), nullptr);
    EXPECT_NE(ui_.probe().find("Устройство · 5555"), nullptr);
    EXPECT_NE(ui_.probe().find("Этот ПК · 4821 · Доступ открыт · ПК доступен"), nullptr);

    click("Закрыть доступ — доступ к этому компьютеру по номеру и паролю\n" + app->access_status);
    EXPECT_FALSE(app->host_connection);
    EXPECT_TRUE(app->extra_host_connections.empty());
    EXPECT_TRUE(host.shared->stop.load());
    EXPECT_TRUE(extra.shared->stop.load());
    EXPECT_FALSE(app->host_registered);
    EXPECT_EQ(app->access_status, "Доступ отключён");
    EXPECT_FALSE(saved_settings().access_enabled);
    draw();
    EXPECT_NE(ui_.probe().find("Открыть доступ — доступ к этому компьютеру по номеру и паролю\nДоступ отключён"),
              nullptr);
    EXPECT_NE(ui_.probe().find("Этот ПК · 4821 · Доступ закрыт"), nullptr);
}

}  // namespace
}  // namespace qm
