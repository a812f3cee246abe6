// The connections' events in the window: every connection's queue drained each frame without
// waiting, each event applied to the window's state, the further host connections kept running,
// a chosen number committed once the host has registered with it, the end of a local recording
// reported, and the PC the viewer reached remembered.

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "main/client_app.h"
#include "main/frame_jobs.h"
#include "profile/settings_store.h"
#include "recording/recorder.h"

namespace qm {
namespace {

// A connection keeps at most 8 events queued, and the one that waits for room refills it while
// the window drains; the bound only keeps a runaway sender from holding the frame.
constexpr int kEventsPerFrameLimit = 1024;

constexpr const char* kNumberSaveFailedPrefix = "Не удалось сохранить выбранный номер: ";
constexpr const char* kVideoNotSavedPrefix = "Не удалось сохранить видео · ";
constexpr const char* kCodecStoppedText = "Видеокодек остановился";

// Which connection an event came from.
enum class Side { Host, Viewer };

const std::string* status_text_of(const SessionEvent& e) {
    if (auto* s = e.get_if<SessionEvent::Status>()) return &s->text;
    if (auto* s = e.get_if<SessionEvent::Established>()) return &s->text;
    if (auto* s = e.get_if<SessionEvent::Failed>()) return &s->text;
    return nullptr;
}

// Takes the queued events of one connection; `closed` tells that its thread has ended.
std::vector<SessionEvent> take_events(const Receiver<SessionEvent>& events, bool& closed) {
    std::vector<SessionEvent> out;
    closed = false;
    for (int i = 0; i < kEventsPerFrameLimit; ++i) {
        auto got = events.try_receive();
        if (got) {
            out.push_back(std::move(*got));
            continue;
        }
        closed = got.error() == ReceiveError::Closed;
        break;
    }
    return out;
}

}  // namespace

void ClientApp::apply_event(const SessionEvent& e, bool from_host, SessionEventFrame& frame) {
    const Side side = from_host ? Side::Host : Side::Viewer;
    const auto now = frame_now();
    if (const std::string* text = status_text_of(e)) {
        (side == Side::Host ? access_status : connect_status) = *text;
        return;
    }
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SessionEvent::HostActive>) {
                if (side == Side::Host) {
                    host_registered = v.active;
                    frame.last_host_registered = v.active;
                }
            } else if constexpr (std::is_same_v<V, SessionEvent::ControlAllowed>) {
                if (side == Side::Viewer) {
                    control_permission = v.allowed ? ControlPermission::Allowed : ControlPermission::ViewOnly;
                    if (!v.allowed) held_buttons = 0;
                }
            } else if constexpr (std::is_same_v<V, SessionEvent::AudioStatus>) {
                if (side == Side::Viewer && audio_on) audio_status = v.text;
            } else if constexpr (std::is_same_v<V, SessionEvent::ScreenError>) {
                if (side == Side::Host) {
                    if (v.text) access_status = *v.text;
                } else {
                    remote_screen_notice = v.text;
                }
            } else if constexpr (std::is_same_v<V, SessionEvent::Connected>) {
                if (side == Side::Host) {
                    host_session_active = v.connected;
                    if (!viewer_session_active) {
                        clipboard_sequence.reset();
                        incoming_clipboard.reset();
                    }
                    if (!v.connected) {
                        host_link_stats.reset();
                        host_peer_clipboard_on = false;
                        confirm_source_recording = false;
                        source_recording_active = false;
                    }
                } else {
                    viewer_session_active = v.connected;
                    clipboard_sequence.reset();
                    incoming_clipboard.reset();
                    frame.clipboard_candidate.reset();
                    if (v.connected) {
                        if (remember_peer_on_connect && viewer_target) frame.connected_peer = *viewer_target;
                        remember_peer_on_connect = false;
                        connection_page = 2;
                    } else {
                        reset_viewer_session_view();
                    }
                }
            } else if constexpr (std::is_same_v<V, SessionEvent::HostIsPhone>) {
                if (side == Side::Viewer) {
                    remote_is_phone = true;
                    frame.phone_reported = true;
                }
            } else if constexpr (std::is_same_v<V, SessionEvent::ViewerNumber>) {
                if (side == Side::Host) host_viewer_number = v.number;
            } else if constexpr (std::is_same_v<V, SessionEvent::Stats>) {
                (side == Side::Host ? host_link_stats : viewer_link_stats) = v.stats;
            } else if constexpr (std::is_same_v<V, SessionEvent::ClipboardText>) {
                // The host side's clipboard counts only while this PC views no other PC.
                if (side == Side::Viewer || !viewer_session_active) {
                    frame.clipboard_candidate = ClipboardPayload{ClipboardPayload::Text{v.text}};
                }
            } else if constexpr (std::is_same_v<V, SessionEvent::ClipboardFiles>) {
                if (side == Side::Viewer || !viewer_session_active) {
                    frame.clipboard_candidate = ClipboardPayload{ClipboardPayload::Files{v.paths}};
                }
            } else if constexpr (std::is_same_v<V, SessionEvent::PeerClipboard>) {
                (side == Side::Host ? host_peer_clipboard_on : viewer_peer_clipboard_on) = v.enabled;
            } else if constexpr (std::is_same_v<V, SessionEvent::FileReceived>) {
                frame.history.push_back(HistoryEntry{v.path, local_history_time_text(wall_now()), true});
            } else if constexpr (std::is_same_v<V, SessionEvent::FileSent>) {
                frame.history.push_back(HistoryEntry{v.path, std::nullopt, false});
            } else if constexpr (std::is_same_v<V, SessionEvent::Notice>) {
                if (side == Side::Viewer) file_receipt_notice = TimedNotice{v.text, now};
            } else if constexpr (std::is_same_v<V, SessionEvent::SourceRecordingSupported>) {
                if (side == Side::Viewer) source_recording_supported = true;
            } else if constexpr (std::is_same_v<V, SessionEvent::SourceRecordingRequest>) {
                if (side == Side::Host) confirm_source_recording = v.pending;
            } else if constexpr (std::is_same_v<V, SessionEvent::RecordingStatus>) {
                if (side == Side::Host) {
                    source_recording_active = v.active;
                    access_status = v.text;
                } else {
                    source_recording_running = v.active;
                    source_recording_status = v.text;
                    if (v.file) last_recording = FinishedRecording{*v.file, 0};
                }
            }
        },
        e.value);
}

void ClientApp::reset_viewer_session_view() {
    file_receipt_notice.reset();
    remote_picture.reset();
    current_frame.reset();
    source_recording_supported = false;
    source_recording_running = false;
    source_recording_status.clear();
    if (local_recording) local_recording->stop();
    remote_screen_notice.reset();
    control_permission = ControlPermission::Unknown;
    held_buttons = 0;
    viewer_link_stats.reset();
    viewer_peer_clipboard_on = false;
}

void ClientApp::reset_remote_view() {
    reset_viewer_session_view();
    window_mode.compact_used = false;
    // The peer being connected to is remembered again once the session is up.
    remember_peer_on_connect = true;
}

std::optional<ConnectionConfig> ClientApp::make_extra_host_config(std::uint8_t slot) const {
    if (!host_config) return std::nullopt;
    ConnectionConfig config = *host_config;
    if (!config.host_slot) config.host_slot = HostSlot{};
    config.host_slot->index = slot;
    // A further viewer only watches: no control, no clipboard, no drops onto the desktop.
    config.allow_control = false;
    config.share_clipboard = false;
    config.desktop_folder.reset();
    return config;
}

void ClientApp::start_extra_host_connections() {
    disconnect_all_sessions();
    if (host_config) {
        for (std::uint8_t slot = 1; slot <= 2; ++slot) {
            auto config = make_extra_host_config(slot);
            auto handle = start_connection_thread(*config, connect_server());
            if (handle) extra_host_connections.push_back(ExtraHostConnection{std::move(*handle), false, std::nullopt});
        }
    }
    extra_hosts_started = true;
}

void ClientApp::confirm_pending_number() {
    if (!pending_access_id || !host_config || host_config->access_id != *pending_access_id) return;
    const std::string old_id = settings.access_id;
    const StoredKey old_key = settings.access_key;
    const bool old_enabled = settings.access_enabled;
    settings.access_id = *pending_access_id;
    settings.access_key.key = host_config->access_key;
    settings.access_enabled = true;
    const auto saved = save_settings(settings_path, settings);
    if (saved) {
        pending_access_id.reset();
        number_input.clear();
        return;
    }
    settings.access_id = old_id;
    settings.access_key = old_key;
    settings.access_enabled = old_enabled;
    if (host_connection) {
        std::move(*host_connection).close();
        host_connection.reset();
    }
    host_config.reset();
    access_status = kNumberSaveFailedPrefix + saved.error().text;
}

void ClientApp::end_host_side() {
    confirm_source_recording = false;
    source_recording_active = false;
    disconnect_all_sessions();
    host_config.reset();
}

void ClientApp::apply_session_events() {
    SessionEventFrame frame;
    const auto now = frame_now();

    // The host connection.
    if (host_connection) {
        bool closed = false;
        for (const SessionEvent& e : take_events(host_connection->events, closed)) apply_event(e, true, frame);
        if (closed) {
            host_connection.reset();
            host_session_active = false;
            host_viewer_number.reset();
            host_link_stats.reset();
            host_peer_clipboard_on = false;
            host_registered = false;
        }
    }

    // What the host's registration means for the number and the further host connections.
    if (frame.last_host_registered == true) {
        confirm_pending_number();
        if (host_connection) {
            start_extra_host_connections();
        } else {
            end_host_side();
        }
    } else if (!host_connection) {
        end_host_side();
    } else if (host_registered && !extra_hosts_started) {
        start_extra_host_connections();
    }

    // The further host connections: their viewer state, and a restart of the ended ones.
    const bool restart_allowed = host_config && timer_due(extra_host_timer, now, kExtraRestartSeconds);
    bool restarted = false;
    for (std::size_t i = 0; i < extra_host_connections.size(); ++i) {
        ExtraHostConnection& entry = extra_host_connections[i];
        bool closed = false;
        for (const SessionEvent& e : take_events(entry.handle.events, closed)) {
            if (auto* c = e.get_if<SessionEvent::Connected>()) entry.active = c->connected;
            if (auto* n = e.get_if<SessionEvent::ViewerNumber>()) entry.label = n->number;
        }
        if (!closed) continue;
        entry.active = false;
        entry.label.reset();
        if (!restart_allowed) continue;
        auto config = make_extra_host_config(static_cast<std::uint8_t>(i + 1));
        if (!config) continue;
        if (auto handle = start_connection_thread(*config, connect_server())) {
            entry.handle = std::move(*handle);
            restarted = true;
        }
    }
    if (restarted) extra_host_timer = now;

    // The viewer connection.
    if (viewer_connection) {
        bool closed = false;
        for (const SessionEvent& e : take_events(viewer_connection->events, closed)) apply_event(e, false, frame);
        if (closed) {
            viewer_connection.reset();
            viewer_session_active = false;
            reset_viewer_session_view();
            clipboard_sequence.reset();
            incoming_clipboard.reset();
            remote_peer_id.reset();
            remember_peer_on_connect = false;
        }
    }

    if (frame.clipboard_candidate && settings.share_clipboard) incoming_clipboard = std::move(frame.clipboard_candidate);

    // Transfer history, newest first.
    for (HistoryEntry& entry : frame.history) {
        if (entry.received && unread_received < std::numeric_limits<std::uint64_t>::max()) ++unread_received;
        transfer_history.insert(transfer_history.begin(), std::move(entry));
    }
    if (transfer_history.size() > kTransferHistoryLimit) transfer_history.resize(kTransferHistoryLimit);

    event_frame = std::move(frame);
}

void ClientApp::poll_local_recording() {
    if (!local_recording) return;
    if (!viewer_connection) local_recording->stop();
    auto result = local_recording->try_result();
    if (!result) return;
    local_recording.reset();
    if (viewer_connection) viewer_connection->set_recording(std::nullopt, 0);
    if (*result) {
        const RecordingOutcome& done = **result;
        recording_status = fmt::format("Профиль {} FPS · {:.1f} новых кадров/с · {}", done.requested_fps,
                                       done.effective_fps, done.final_path.string());
        std::error_code ec;
        const auto size = std::filesystem::file_size(done.final_path, ec);
        last_recording = FinishedRecording{done.final_path, ec ? 0 : static_cast<std::uint64_t>(size)};
    } else if (result->error().text == kRecordingInterruptedText) {
        // The thread ended without giving its outcome.
        recording_status = std::string(kVideoNotSavedPrefix) + kCodecStoppedText;
    } else {
        recording_status = kVideoNotSavedPrefix + result->error().text;
    }
}

void ClientApp::apply_saved_peer_updates() {
    if (!event_frame) return;
    SessionEventFrame frame = std::move(*event_frame);
    event_frame.reset();
    if (frame.connected_peer) {
        SavedPeer peer = std::move(*frame.connected_peer);
        if (frame.phone_reported) peer.phone = true;
        peer_status_cache.erase(peer.id);
        presence_receiver.reset();
        last_presence_job.reset();
        remember_saved_peer(peer_book, std::move(peer));
        save_peer_list();
        return;
    }
    if (frame.phone_reported && remote_peer_id) {
        for (SavedPeer& entry : peer_book.entries) {
            if (entry.id == *remote_peer_id && !entry.phone) {
                entry.phone = true;
                save_peer_list();
                break;
            }
        }
    }
}

}  // namespace qm
