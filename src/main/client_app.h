#pragma once
// The application object: the one object the window owns and updates once per frame. It holds
// the settings, the saved PCs, the handles of the running connections and the status texts,
// and its actions turn the user's clicks into connections. GUI thread only; connections reach
// it only through their handles.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/connection_config.h"
#include "connection/connection_handle.h"
#include "connection/connection_thread.h"
#include "interface/panels/file_panels.h"
#include "interface/window_shell.h"
#include "main/entry.h"
#include "main/frame_jobs.h"
#include "main/window_state.h"
#include "presence/relay_route_health.h"
#include "records/peer_book.h"
#include "records/settings.h"
#include "runtime/channel.h"

namespace qm {

struct RemoteViewState;

// The program's own version text.
inline constexpr std::string_view kProgramVersion = "1.0.54";

// The text shown for a version on the settings and about pages.
std::string display_version(std::string_view version);

// A file dropped or chosen for sending; the window adds them, queue_files_for_sending hands the
// ready ones to the running session.
struct PendingFile {
    bool ready = false;
    std::string path;
    std::uint8_t flag = 0;
    // The size read once when the file was listed (a regular file); the dock shows it without
    // asking the disk every frame.
    std::optional<std::uint64_t> size;
};

// Sends every ready entry, in list order, as SendFile on `commands`; each sent entry is counted
// and removed. Entries not ready, and entries refused by a closed channel, stay.
void dispatch_pending_files(std::vector<PendingFile>& pending, const Sender<SessionCommand>& commands,
                            std::size_t& counter);

// A further host-side connection serving an additional viewer; the flag and the text are the
// window's (its session state and the viewer's number label).
struct ExtraHostConnection {
    ConnectionHandle handle;
    bool active = false;
    std::optional<std::string> label;
};

// What the object takes from outside, replaceable in tests.
struct ClientAppPorts {
    // The body of every connection thread this object starts. Empty: default_connect_server
    // (main/default_connect.h).
    ConnectServer connect_server;
    // Fills the bytes from the system random generator; false when it failed. Empty: the system
    // generator.
    std::function<bool(std::span<std::uint8_t>)> random_bytes;
};

// Status texts of the actions.
// How long closing the window waits for the connections to close on the network.
inline constexpr std::chrono::seconds kExitCloseLimit{3};
inline constexpr const char* kAccessHintWithKey = "Нажмите «Открыть доступ», чтобы этот ПК появился в сети";
inline constexpr const char* kAccessHintWithoutKey = "Задайте пароль, чтобы открыть доступ к этому ПК";
inline constexpr const char* kPasswordTooShortText = "Пароль должен содержать минимум 8 символов";
inline constexpr const char* kPasswordTooLongText = "Пароль должен быть не длиннее 256 байт";
inline constexpr const char* kPasswordNotUtf8Text = "Пароль должен быть текстом в кодировке UTF-8";
inline constexpr const char* kKeyDerivationFailedText =
    "Не удалось вычислить ключ доступа. Повторите попытку.";
inline constexpr const char* kPendingNeedsPasswordText =
    "Задайте пароль для выбранного номера, чтобы проверить его и открыть доступ";
inline constexpr const char* kNoPasswordText = "Сначала задайте пароль";
inline constexpr const char* kRandomFailedText = "Не удалось создать защищённый доступ. Повторите попытку.";
inline constexpr const char* kConnectingHostText = "Подключаем этот ПК к серверу…";
inline constexpr const char* kOwnNumberText = "Это номер вашего компьютера";
inline constexpr const char* kNoSessionForFilesText = "Сначала подключите второй ПК";
inline constexpr const char* kFilesQueuedPrefix = "Поставлено в очередь отправки: ";
inline constexpr const char* kNewNumberFailedText = "Не удалось создать новый номер";
inline constexpr const char* kCurrentNumberText = "Используется текущий номер";
inline constexpr const char* kChosenNumberText = "Задайте пароль и откройте доступ, чтобы сохранить выбранный номер";
inline constexpr const char* kAudioOffText = "Звук выключен";

class ClientApp : public WindowApp {
public:
    // The object with every field at its initial value and nothing read; create() builds the
    // real one. Fixtures use this directly.
    ClientApp(GuiContext& gui, ClientAppPorts ports = {});
    // Ends every connection and waits a moment for each to close on the network, so that the
    // other PC and the server see this one leave when its window closes.
    ~ClientApp() override;

    // The application constructor: reads the saved PCs, takes the settings of the start-up check
    // (defaults when there were none), repairs them, saves them once, sets the theme and reopens
    // host access when it was open at the last exit. Never fails.
    static std::unique_ptr<ClientApp> create(GuiContext& gui, StartupSettings startup,
                                             ClientAppPorts ports = {});

    // ---- Actions (GUI thread; outcome only through the fields and texts) ----
    void open_host_access();
    void connect_to_peer(const SavedPeer& peer);
    void disconnect_all_sessions();
    void queue_files_for_sending();
    void create_device_number();
    void apply_chosen_device_number(std::string_view number);
    // Saves the saved-PC list beside the settings (never over a file that failed to read).
    void save_peer_list();
    // Saves the settings and shows the outcome in status_text.
    void save_settings_and_report();

    // The connect body this object hands to its connection threads.
    const ConnectServer& connect_server() const { return connect_server_; }
    void set_connect_server(ConnectServer connect);

    // ---- Fields shared with the window ----
    Settings settings;
    std::filesystem::path settings_path;
    PeerBook peer_book;
    std::optional<std::string> peer_list_notice;
    bool peer_list_read_failed = false;  // "peers.json" is then never written in this run
    std::string status_text = "Перетащите файлы в окно для добавления в очередь";
    std::string access_status;
    std::string connect_status = "Введите номер и пароль другого ПК";
    std::string audio_status = kAudioOffText;
    std::string presence_status = "ожидание первой проверки";
    std::string host_password;
    std::optional<std::string> pending_access_id;
    std::optional<ConnectionHandle> host_connection;
    std::optional<ConnectionConfig> host_config;
    std::optional<std::chrono::steady_clock::time_point> host_opened_at;
    std::vector<ExtraHostConnection> extra_host_connections;
    bool extra_hosts_started = false;
    std::optional<std::chrono::steady_clock::time_point> extra_host_timer;
    bool host_session_active = false;
    std::optional<std::string> host_viewer_number;
    std::optional<ConnectionHandle> viewer_connection;
    bool viewer_session_active = false;
    std::optional<SavedPeer> viewer_target;
    std::optional<std::string> remote_peer_id;
    bool remote_is_phone = false;
    std::vector<PendingFile> pending_files;
    RelayRouteHealth relay_route_health;
    bool gpu_upload = true;
    bool turbo = false;
    GuiContext* gui_context = nullptr;

private:
    // Fills `out` from the random port; false when the generator failed.
    bool random_fill(std::span<std::uint8_t> out) const;
    // A draw of the device number: 2 random bytes, v mod 9000 + 1000.
    std::optional<std::string> draw_device_number() const;
    // Releases the window's view of a previous remote session before a new viewer connection
    // (remote texture and picture, a running local recording told to stop, the remote-view
    // notices). That state is the frame loop's, so it defines this in client_app_update.cpp.
    void reset_remote_view();

    ClientAppPorts ports_;
    ConnectServer connect_server_;

public:
    // Window state (frame loop)
    // One frame of the window, in its fixed order (client_app_update.cpp).
    void update(GuiContext& gui, const FrameInput& input) override;

    // The connections' events applied to the window's state (session_events.cpp); the steps of
    // draw_remote_screen, which runs them around the remote picture's upload.
    void draw_remote_screen(GuiContext& gui);
    void apply_session_events();
    void poll_local_recording();
    void apply_saved_peer_updates();
    // The two further host connections of the current registration, stopped and started anew.
    void start_extra_host_connections();
    // A copy of host_config for further host slot 1 or 2: view only, no clipboard, no desktop.
    std::optional<ConnectionConfig> make_extra_host_config(std::uint8_t slot) const;

    // Enters or leaves the compact remote window (sized to remote_picture); full screen on or off.
    void set_remote_window_mode(bool enter);
    void set_full_screen(bool on);
    // The connection of the current role: the viewer's while it is connected, else the host's
    // while a viewer is connected to it; null when there is none.
    const ConnectionHandle* active_connection() const;

    // Panels the frame draws; the stand-ins in window_panels.cpp give way to the real panels.
    void draw_remote_picture(GuiContext& gui);
    std::optional<bool> recording_consent_dialog(GuiContext& gui);  // true: allow once
    void draw_stop_recording_button(GuiContext& gui);
    void draw_main_toolbar(GuiContext& gui);
    void draw_file_transfer_dock(GuiContext& gui, float extra_height);
    void draw_remote_canvas(GuiContext& gui);
    void draw_fullscreen_tools(GuiContext& gui);
    void draw_fullscreen_file_progress(GuiContext& gui);
    void draw_audio_toggle(GuiContext& gui, bool compact);
    void draw_control_status(GuiContext& gui, bool compact);
    void draw_remote_window(GuiContext& gui);
    void draw_window_mode_menu(GuiContext& gui);

    FramePorts frame_ports;
    InputFrame frame_input;  // this frame's input events, without the ones a step consumed

    WindowModeState window_mode;  // saved geometry (the compact window), full screen, compact used
    std::uint8_t connection_page = 0;  // 0 the connection view, 2 the remote view
    std::uint8_t about_tab = 255;      // 255: the about window is closed
    std::string about_notice;
    bool auto_connect_pending = true;  // one-shot: connect to the newest saved PC on the first frame
    bool file_dock_open = false;
    std::string number_input;
    // The other PC's number (ASCII digits only, at most 4) and password, typed in the connect panel.
    std::string remote_number_input;
    std::string remote_password_input;

    // Host side, from the host connection's events.
    bool host_registered = false;
    std::optional<StatsSnapshot> host_link_stats;
    bool host_peer_clipboard_on = false;
    bool confirm_source_recording = false;
    bool source_recording_active = false;

    // Viewer side, from the viewer connection's events.
    std::optional<StatsSnapshot> viewer_link_stats;
    bool viewer_peer_clipboard_on = false;
    ControlPermission control_permission = ControlPermission::Unknown;
    bool remember_peer_on_connect = false;  // viewer_target is remembered once the session is up
    std::optional<RemotePicture> remote_picture;
    std::shared_ptr<const PublishedFrame> current_frame;
    std::optional<std::string> remote_screen_notice;
    std::optional<TimedNotice> file_receipt_notice;
    bool audio_on = false;
    bool source_recording_supported = false;
    bool source_recording_running = false;
    std::string source_recording_status;
    std::optional<RecordingHandle> local_recording;
    std::string recording_status;
    std::optional<FinishedRecording> last_recording;

    // The remote canvas's pointer state.
    bool canvas_rect_valid = false;
    PtRect canvas_rect;
    // Where the file dock lay in the last frame; none when it was not shown. Files dropped over
    // it are for the dock, even while the remote screen is shown above it.
    std::optional<PtRect> file_dock_rect;
    bool canvas_focus_request = false;
    std::uint8_t held_buttons = 0;  // bits 0 to 2: primary, secondary, middle
    PointerPosition last_pointer_pos;
    // The remote view's own state (interface/panels/remote_view.h), made on its first use.
    std::shared_ptr<RemoteViewState> remote_view;

    // Clipboard and files.
    std::optional<ClipboardPayload> incoming_clipboard;
    std::optional<std::uint32_t> clipboard_sequence;
    std::optional<FileSendTarget> file_send_target;
    std::vector<HistoryEntry> transfer_history;  // newest first, at most 20
    std::uint64_t unread_received = 0;

    // Background jobs.
    std::optional<Receiver<PresenceReport>> presence_receiver;
    PeerStatusCache peer_status_cache;
    std::optional<std::chrono::steady_clock::time_point> last_presence_job;
    std::optional<Receiver<RelayProbeReport>> relay_probe_receiver;
    RelayRouteState relay_route_state = RelayRouteState::NotMeasured;
    std::string relay_route_text;
    std::optional<RelayProbeReport> last_relay_results;
    std::optional<std::chrono::steady_clock::time_point> last_relay_probe;
    std::optional<UpdateEventReceiver> update_receiver;
    std::string update_status;
    std::optional<Release> offered_release;
    std::optional<std::chrono::steady_clock::time_point> last_update_check;

    // Files in the window
    // The folder chooser of the sync folder, while it is open.
    std::optional<FolderChooser> folder_chooser;
    // The last failed action on a received file (its path and the text), shown under that
    // file's buttons until the next action.
    std::optional<std::pair<std::string, std::string>> file_action_error;
    // Where files and folders are opened and shown; null: the desktop's opener.
    Opener* file_opener = nullptr;

private:
    std::chrono::steady_clock::time_point frame_now() const;
    std::chrono::system_clock::time_point wall_now() const;
    void prepare_frame_ports(GuiContext& gui);
    FrameJobState frame_job_state(bool presence_wanted) const;
    void run_window_shortcuts();
    void apply_update_poll();
    // Shows what the opener found only after a click returned (no program for the target).
    void show_late_opener_failures();
    void run_clipboard_step();
    void handle_dropped_files(const std::vector<std::string>& dropped);
    void run_send_target_step();
    void start_presence_job(std::chrono::steady_clock::time_point now);
    void draw_host_dialogs(GuiContext& gui);
    void draw_window_panels(GuiContext& gui);
    void apply_event(const SessionEvent& event, bool from_host, SessionEventFrame& frame);
    void reset_viewer_session_view();
    void confirm_pending_number();
    void end_host_side();

    std::optional<SessionEventFrame> event_frame;
};

}  // namespace qm
