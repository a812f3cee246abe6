// The window's per-frame update: one frame of the program in a fixed order. Nothing here waits:
// job channels are read without blocking and commands go on unbounded channels.

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "interface/about.h"
#include "interface/color.h"
#include "interface/layout.h"
#include "interface/theme.h"
#include "interface/widgets.h"
#include "interface/window_modes.h"
#include "main/client_app.h"
#include "main/frame_jobs.h"
#include "main/update_trust.h"
#include "platform/opener.h"
#include "relay_network/server_endpoints.h"

namespace qm {
namespace {

constexpr const char* kDropNeedsControlText = "Для сброса в удалённое окно нужен доступ к управлению";
constexpr const char* kDropBesidePictureText = "Перетащите файл на изображение рабочего стола или окна файлового менеджера";
constexpr const char* kConnectionLostText = "Соединение прервано";

ImVec4 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Rgba8::rgb(r, g, b).straight(); }

}  // namespace

std::chrono::steady_clock::time_point ClientApp::frame_now() const {
    return frame_ports.clock ? frame_ports.clock() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point ClientApp::wall_now() const {
    return frame_ports.wall_clock ? frame_ports.wall_clock() : std::chrono::system_clock::now();
}

void ClientApp::prepare_frame_ports(GuiContext& gui) {
    if (!frame_ports.viewport) frame_ports.viewport = std::make_unique<SdlViewport>(gui);
    if (!frame_ports.clipboard) {
        // Without a window there is no desktop whose clipboard could be shared.
        if (gui.window() != nullptr) {
            frame_ports.clipboard = make_system_clipboard();
        } else {
            frame_ports.clipboard = std::make_unique<NoClipboard>();
        }
    }
    if (!frame_ports.clock) frame_ports.clock = [] { return std::chrono::steady_clock::now(); };
    if (!frame_ports.pointer) frame_ports.pointer = [&gui] { return cursor_in_viewport(gui); };
    if (!frame_ports.start_update_check)
        frame_ports.start_update_check = [] { return start_update_check(program_update_settings()); };
    if (!frame_ports.start_update_install) frame_ports.start_update_install = [](const Release& offered) {
        return start_update_install(offered, program_update_settings());
    };
    if (!frame_ports.start_presence) frame_ports.start_presence = [](PresenceCheckInput input) {
        return start_presence_thread(std::move(input));
    };
    if (!frame_ports.start_relay_probe) frame_ports.start_relay_probe = [](std::string target) {
        return start_server_probe(std::move(target));
    };
}

const ConnectionHandle* ClientApp::active_connection() const {
    if (viewer_session_active) return viewer_connection ? &*viewer_connection : nullptr;
    if (host_session_active) return host_connection ? &*host_connection : nullptr;
    return nullptr;
}

FrameJobState ClientApp::frame_job_state(bool presence_wanted) const {
    FrameJobState s;
    s.update_running = update_receiver.has_value();
    s.last_update_check = last_update_check;
    s.connect_page_shown = connection_page == 0;
    s.presence_running = presence_receiver.has_value();
    s.last_presence_job = last_presence_job;
    s.presence_queries_wanted = presence_wanted;
    s.access_enabled = settings.access_enabled;
    s.number_change_pending = pending_access_id.has_value();
    s.access_key_present = settings.access_key.present();
    s.host_connection_present = host_connection.has_value();
    s.last_host_registration = host_opened_at;
    s.relay_probe_running = relay_probe_receiver.has_value();
    s.last_relay_probe = last_relay_probe;
    return s;
}

void ClientApp::set_remote_window_mode(bool enter) {
    std::optional<ImVec2> size;
    if (remote_picture) size = ImVec2{remote_picture->width, remote_picture->height};
    if (frame_ports.viewport) qm::set_remote_window_mode(window_mode, *frame_ports.viewport, enter, size, remote_is_phone);
}

void ClientApp::set_full_screen(bool on) {
    window_mode.full_screen = on;
    if (frame_ports.viewport) frame_ports.viewport->set_fullscreen(on);
}

void ClientApp::run_window_shortcuts() {
    const WindowShortcuts keys = poll_window_shortcuts(frame_input);
    if (keys.ctrl_f11 && viewer_session_active) {
        connection_page = 2;
        set_full_screen(true);
    }
    if (!window_mode.saved) {
        if (keys.ctrl_f12 || (keys.escape && window_mode.full_screen)) {
            set_full_screen(false);
            connection_page = 0;
        }
        return;
    }
    if (!keys.ctrl_f12 && !keys.escape) return;
    set_remote_window_mode(false);
    if (keys.escape) {
        // No widget of this frame sees the Escape that left the compact window.
        consume_escape(frame_input);
        if (ImGui::GetCurrentContext() != nullptr) {
            ImGuiIO& io = ImGui::GetIO();
            const int key = io.KeyMap[ImGuiKey_Escape];
            if (key >= 0 && key < IM_ARRAYSIZE(io.KeysDown)) {
                io.KeysDown[key] = false;
                io.KeysDownDuration[key] = -1.0f;
            }
        }
    }
}

void ClientApp::apply_update_poll() {
    auto polled = poll_job(update_receiver);
    using Kind = JobPoll<UpdateEvent>::Kind;
    if (polled.kind == Kind::Nothing) return;
    if (polled.kind == Kind::Ended) {
        update_status = "Не удалось проверить обновления";
        return;
    }
    std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, UpdateEvent::Available>) {
                update_status = "Доступно обновление";
                offered_release = std::move(v.release);
            } else if constexpr (std::is_same_v<V, UpdateEvent::UpToDate>) {
                update_status = "Установлена последняя версия";
                offered_release.reset();
            } else if constexpr (std::is_same_v<V, UpdateEvent::Failed>) {
                update_status = "Обновление: " + v.text;
            } else if constexpr (std::is_same_v<V, UpdateEvent::InstallLaunched>) {
                if (frame_ports.viewport) frame_ports.viewport->close();
            }
        },
        polled.value->value);
}

void ClientApp::show_late_opener_failures() {
    Opener& opener = file_opener != nullptr ? *file_opener : system_opener();
    while (auto late = opener.take_late_failure()) {
        const std::string target = late->target.string();
        if (last_recording && last_recording->path == late->target) {
            recording_status = "Не удалось показать файл · " + late->text;
        } else if (std::error_code ec; std::filesystem::is_regular_file(late->target, ec)) {
            // A received file's "open folder and select it": shown beside that file.
            file_action_error.emplace(target, "Не удалось открыть папку: " + late->text);
        } else {
            status_text = fmt::format("Не удалось открыть папку: {}", late->text);
        }
    }
}

void ClientApp::run_clipboard_step() {
    const auto drop_all = [this] {
        clipboard_sequence.reset();
        incoming_clipboard.reset();
    };
    if (!settings.share_clipboard) return drop_all();
    const ConnectionHandle* active = active_connection();
    if (active == nullptr) return drop_all();
    ClipboardPort& clipboard = *frame_ports.clipboard;

    if (incoming_clipboard) {
        ClipboardPayload payload = std::move(*incoming_clipboard);
        incoming_clipboard.reset();
        bool written = false;
        if (auto* text = std::get_if<ClipboardPayload::Text>(&payload.value)) {
            written = clipboard.write_text(text->text);
        } else if (auto* files = std::get_if<ClipboardPayload::Files>(&payload.value)) {
            written = clipboard.write_files(files->paths);
        }
        clipboard_sequence = clipboard.sequence();
        if (!written) incoming_clipboard = std::move(payload);  // tried again on the next frame
        return;
    }

    const bool peer_shares = viewer_session_active ? viewer_peer_clipboard_on : host_peer_clipboard_on;
    if (!peer_shares) {
        clipboard_sequence.reset();
        return;
    }
    const std::uint32_t s = clipboard.sequence();
    const std::uint32_t own = clipboard.own_sequence();
    if (!clipboard_sequence || *clipboard_sequence == s || (s != 0 && s == own)) {
        clipboard_sequence = s;
        return;
    }
    auto read = clipboard.read_text();
    if (!read) return;  // read again on the next frame
    clipboard_sequence = read->sequence;
    // What the program wrote itself is not sent back to the other PC.
    if ((read->sequence == 0 || read->sequence != own) && read->text) {
        (void)active->commands.try_send(SessionCommand{SessionCommand::SendClipboardText{std::move(*read->text)}});
    }
}

void ClientApp::handle_dropped_files(const std::vector<std::string>& dropped) {
    if (dropped.empty()) return;
    const auto now = frame_now();
    const std::optional<ImVec2> pointer = frame_ports.pointer();
    const bool over_dock = pointer && file_dock_rect && file_dock_rect->contains(*pointer);
    const bool remote_view = !over_dock && (connection_page == 2 || window_mode.full_screen) &&
                             viewer_session_active && viewer_connection.has_value();
    if (remote_view) {
        if (control_permission != ControlPermission::Allowed) {
            file_receipt_notice = TimedNotice{kDropNeedsControlText, now};
            return;
        }
        canvas_focus_request = true;
        const std::uint8_t held = std::exchange(held_buttons, 0);
        for (std::uint8_t button = 0; button < 3; ++button) {
            if ((held & (1u << button)) != 0) {
                viewer_connection->send_pointer(last_pointer_pos.x, last_pointer_pos.y, button, false);
            }
        }
        std::vector<std::filesystem::path> paths(dropped.begin(), dropped.end());
        const auto point = remote_drop_point(pointer, canvas_rect_valid, canvas_rect);
        if (!point) {
            file_receipt_notice = TimedNotice{kDropBesidePictureText, now};
            return;
        }
        SessionCommand drop{SessionCommand::DropFiles{std::move(paths), point->first, point->second}};
        if (viewer_connection->commands.try_send(std::move(drop))) {
            file_receipt_notice.reset();
        } else {
            file_receipt_notice = TimedNotice{kConnectionLostText, now};
        }
        return;
    }

    // Dropped on this PC's own window: listed for sending, regular files sent at once.
    std::vector<std::string> new_files;
    for (const std::string& path : dropped) {
        const bool listed = std::any_of(pending_files.begin(), pending_files.end(),
                                        [&](const PendingFile& f) { return f.path == path; });
        if (listed) continue;
        const std::optional<std::uint64_t> size = sendable_file_size(path);
        const bool regular = size.has_value();
        pending_files.push_back(PendingFile{regular, path, 0, size});
        if (regular) new_files.push_back(path);
    }
    const ConnectionHandle* active = active_connection();
    if (!new_files.empty()) {
        file_send_target.reset();
        if (active != nullptr) file_send_target = FileSendTarget{active->commands, active->shared};
    }
    if (active != nullptr) {
        for (const std::string& path : new_files) {
            if (!active->commands.try_send(SessionCommand{SessionCommand::SendFile{path}})) continue;
            std::erase_if(pending_files, [&](const PendingFile& f) { return f.path == path; });
            status_text = "Отправка: " + path;
        }
    } else if (!pending_files.empty()) {
        status_text = fmt::format("В очереди: {}", pending_files.size());
    }
}

void ClientApp::run_send_target_step() {
    if (!file_send_target) return;
    const FileSendTarget target = std::move(*file_send_target);
    file_send_target.reset();
    const ConnectionHandle* active = active_connection();
    if (active == nullptr || target.connection.expired() || target.connection.lock() != active->shared) return;
    const bool any_ready =
        std::any_of(pending_files.begin(), pending_files.end(), [](const PendingFile& f) { return f.ready; });
    if (any_ready) queue_files_for_sending();
}

void ClientApp::start_presence_job(std::chrono::steady_clock::time_point now) {
    if (connection_page != 0 || peer_book.entries.empty()) return;
    std::vector<PresenceQuery> queries = presence_queries(peer_status_cache, peer_book, now);
    if (!decide_frame_jobs(frame_job_state(!queries.empty()), now).presence_job) return;
    last_presence_job = now;
    PresenceCheckInput input;
    input.servers = server_settings_from(settings);
    for (PresenceQuery& q : queries) input.peers.push_back(PresencePeer{std::move(q.id), std::move(q.key)});
    presence_receiver = frame_ports.start_presence(std::move(input));
}

void ClientApp::update(GuiContext& gui, const FrameInput& input) {
    prepare_frame_ports(gui);
    frame_input = input.events;
    ViewportPort& viewport = *frame_ports.viewport;
    const auto now = frame_now();

    guard_normal_window_size(window_mode, viewport);
    run_window_shortcuts();

    if (auto probe = poll_job(relay_probe_receiver); probe.value) {
        const RelayRouteUpdate route = relay_route_health.update(probe.value->at, *probe.value);
        relay_route_state = route.state;
        relay_route_text = std::string(route.text);
        last_relay_results = *probe.value;
    }

    apply_update_poll();
    if (decide_frame_jobs(frame_job_state(false), now).update_check) {
        update_receiver = frame_ports.start_update_check();
        last_update_check = now;
    }

    draw_remote_screen(gui);
    draw_host_dialogs(gui);

    for (PresenceReport& report : drain_job(presence_receiver)) {
        peer_status_cache[report.number] = PeerStatus{static_cast<std::uint8_t>(report.status), now};
    }
    start_presence_job(now);

    run_clipboard_step();

    if (std::exchange(auto_connect_pending, false) && peer_book.auto_connect && !peer_book.entries.empty()) {
        const SavedPeer newest = peer_book.entries.front();
        connect_to_peer(newest);
    }

    if (decide_frame_jobs(frame_job_state(false), now).host_registration) open_host_access();

    handle_dropped_files(input.dropped_files);
    run_send_target_step();
    show_late_opener_failures();

    if (decide_frame_jobs(frame_job_state(false), now).relay_probe) {
        relay_probe_receiver = frame_ports.start_relay_probe(settings.russia_health);
        last_relay_probe = now;
    }

    gui.request_repaint_after(next_frame_delay(connection_page == 2 || window_mode.full_screen,
                                               settings.share_clipboard, active_connection() != nullptr));
    draw_window_panels(gui);
}

void ClientApp::draw_remote_screen(GuiContext& gui) {
    apply_session_events();
    // The newest remote picture is taken and uploaded here by the remote-screen drawing.
    draw_remote_picture(gui);
    poll_local_recording();
    apply_saved_peer_updates();
}

void ClientApp::draw_host_dialogs(GuiContext& gui) {
    const bool dark = gui.theme_dark();
    const Rgba8 fill = dark ? Rgba8::rgb(29, 54, 57) : Rgba8::rgb(252, 254, 253);
    const Rgba8 stroke = dark ? Rgba8::rgb(108, 92, 139) : Rgba8::rgb(202, 185, 225);
    if (confirm_source_recording) {
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        const float width = std::clamp(display.x - 48.0f, 120.0f, 406.0f);
        const char* id = "###confirm-source-recording";
        if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
        ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, Rgba8::premultiplied(9, 8, 17, 114).straight());
        ImGui::SetNextWindowPos({display.x * 0.5f, display.y * 0.5f}, ImGuiCond_Always, {0.5f, 0.5f});
        ImGui::SetNextWindowSize({width, 0.0f});
        if (ImGui::BeginPopupModal(id, nullptr,
                                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_AlwaysAutoResize)) {
            begin_frame(FrameStyle{fill, stroke, 1.0f, {16.0f, 16.0f}, 18.0f, 0.0f});
            const std::optional<bool> answer = recording_consent_dialog(gui);
            end_frame();
            if (answer) {
                confirm_source_recording = false;
                if (host_connection) {
                    (void)host_connection->commands.try_send(
                        SessionCommand{SessionCommand::AnswerSourceRecording{*answer}});
                }
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
        ImGui::PopStyleColor();
        return;
    }
    if (!source_recording_active) return;
    ImGui::SetNextWindowPos(anchor_point(Anchor::TopRight, {-12.0f, 40.0f}), ImGuiCond_Always,
                            anchor_pivot(Anchor::TopRight));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.straight());
    ImGui::PushStyleColor(ImGuiCol_Border, stroke.straight());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    if (ImGui::Begin("Идёт запись этого экрана###source-recording-banner", nullptr,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
                         ImGuiWindowFlags_NoSavedSettings)) {
        draw_stop_recording_button(gui);
    }
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
}

void ClientApp::draw_window_panels(GuiContext& gui) {
    const bool dark = gui.theme_dark();
    file_dock_rect.reset();
    if (window_mode.full_screen) {
        const PanelLayout layout = PanelLayout::of_viewport();
        begin_panel("###remote-fullscreen", layout.rest(), gui.panel_fill(), {0.0f, 0.0f});
        draw_remote_canvas(gui);
        end_panel();
        if (viewer_connection && (viewer_connection->shared->outgoing_status.snapshot() ||
                                  viewer_connection->shared->incoming_status.snapshot())) {
            if (begin_area("###fullscreen-file-progress", Anchor::BottomRight, {-18.0f, -70.0f})) {
                draw_fullscreen_file_progress(gui);
            }
            end_area();
        }
        const auto pointer = ImGui::IsMousePosValid() ? std::optional<ImVec2>(ImGui::GetIO().MousePos) : std::nullopt;
        if (pointer && pointer->y <= layout.rest().min.y + 64.0f) {
            if (begin_area("###remote-fullscreen-tools", Anchor::TopCenter, {0.0f, 6.0f})) draw_fullscreen_tools(gui);
            end_area();
        }
        return;
    }
    if (window_mode.saved) {
        const PanelLayout layout = PanelLayout::of_viewport();
        begin_panel("###remote-window", layout.rest(), dark ? rgb(29, 54, 57) : rgb(252, 254, 253), {6.0f, 6.0f});
        draw_remote_window(gui);
        end_panel();
        return;
    }
    PanelLayout layout = PanelLayout::of_viewport();
    if (file_dock_open) {
        const auto has_snapshot = [](const std::optional<ConnectionHandle>& c) {
            return c && (c->shared->outgoing_status.snapshot() || c->shared->incoming_status.snapshot());
        };
        const bool grow = has_snapshot(viewer_connection) || has_snapshot(host_connection) ||
                          status_text.starts_with("Не удалось") || status_text.starts_with("Укажите") ||
                          !pending_files.empty();
        const float extra = grow ? std::clamp(0.16f * layout.rest().height(), 54.0f, 126.0f) : 0.0f;
        file_dock_rect = layout.cut_bottom(92.0f + extra);
        begin_panel("###file-transfer-dock", *file_dock_rect, gui.window_fill(),
                    ImGui::GetStyle().WindowPadding);
        draw_file_transfer_dock(gui, extra);
        end_panel();
    }
    begin_panel("###connection-view", layout.rest(), dark ? rgb(21, 42, 46) : rgb(238, 243, 241), {20.0f, 20.0f});
    draw_main_toolbar(gui);
    end_panel();
    if (about_tab != kAboutClosed) {
        const std::string version = display_version(kProgramVersion);
        draw_about_window(gui, AboutState{about_tab, about_notice, settings_path, version}, system_opener());
    }
}

void ClientApp::draw_remote_window(GuiContext& gui) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    ImGui::Dummy({avail.x, 0.0f});
    ImGui::SetCursorPos({ImGui::GetCursorPosX(), ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y});
    draw_window_mode_menu(gui);
    ImGui::Dummy({0.0f, 4.0f});
    draw_remote_canvas(gui);
}

void ClientApp::draw_window_mode_menu(GuiContext& gui) {
    if (small_icon_button(gui, Icon::restore, "Обычное окно · Esc или Ctrl+F12", false).clicked()) {
        set_remote_window_mode(false);
    }
    ImGui::SameLine();
    draw_audio_toggle(gui, true);
    ImGui::SameLine();
    const bool dark = settings.dark_mode;
    if (small_icon_button(gui, Icon::theme, dark ? "Включить светлую тему" : "Включить тёмную тему", dark).clicked()) {
        settings.dark_mode = !settings.dark_mode;
        apply_theme(gui, settings.dark_mode);
        save_settings_and_report();
    }
    ImGui::SameLine();
    if (small_icon_button(gui, Icon::expand, "На весь экран · Ctrl+F11", false).clicked()) set_full_screen(true);
    ImGui::SameLine();
    draw_control_status(gui, true);
}

}  // namespace qm
