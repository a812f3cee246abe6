// The user's connection actions: opening this PC for access, connecting to another PC,
// ending the further host connections, handing files to the session, choosing a number.

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "main/client_app.h"
#include "platform/known_folders.h"
#include "presence/host_presence_id.h"
#include "relay_network/server_endpoints.h"
#include "secure_session/access_key.h"

namespace qm {
namespace {

constexpr const char* kInvalidOwnNumberText = "Номер этого ПК должен состоять из четырёх цифр";
constexpr const char* kThreadFailedText = "Не удалось запустить подключение. Повторите попытку.";

// What the fields both roles share take from the settings.
ConnectionConfig common_config(const Settings& settings) {
    ConnectionConfig c;
    c.servers = server_settings_from(settings);
    c.incoming_folder = settings.incoming_folder;
    c.sync_folder = settings.sync_folder;
    c.share_clipboard = settings.share_clipboard;
    return c;
}

// The text for a password that the derivation refused. The short password keeps its long-known
// text; a long one, one that is no UTF-8 text, a bad number and a failed derivation each say
// what went wrong.
const char* derivation_refusal_text(AccessKeyError error, std::string_view password) {
    switch (error) {
        case AccessKeyError::InvalidNumber: return kInvalidOwnNumberText;
        case AccessKeyError::UnacceptablePassword:
            if (password.size() > access_password_max_bytes) return kPasswordTooLongText;
            if (!access_password_chars(password)) return kPasswordNotUtf8Text;
            return kPasswordTooShortText;
        case AccessKeyError::DerivationFailed: return kKeyDerivationFailedText;
    }
    return kKeyDerivationFailedText;
}

// Wipes a typed password before its buffer goes.
void wipe_text(std::string& text) {
    for (char& c : text) *const_cast<volatile char*>(&c) = 0;
    text.clear();
}

}  // namespace

void dispatch_pending_files(std::vector<PendingFile>& pending, const Sender<SessionCommand>& commands,
                            std::size_t& counter) {
    // The flag has no place in SendFile yet; it stays with the entry until the command carries it.
    for (auto it = pending.begin(); it != pending.end();) {
        if (!it->ready) {
            ++it;
            continue;
        }
        if (!commands.try_send(SessionCommand{SessionCommand::SendFile{std::filesystem::path(it->path)}})) {
            ++it;
            continue;
        }
        ++counter;
        it = pending.erase(it);
    }
}

void ClientApp::open_host_access() {
    const std::string number = pending_access_id ? *pending_access_id : settings.access_id;

    Key32 key;
    if (!host_password.empty()) {
        auto derived = derive_access_key(host_password, number);
        if (!derived) {
            access_status = derivation_refusal_text(derived.error(), host_password);
            return;
        }
        key = std::move(*derived);
    } else if (pending_access_id) {
        access_status = kPendingNeedsPasswordText;
        return;
    } else if (settings.access_key.present()) {
        key = *settings.access_key.key;
    } else {
        access_status = kNoPasswordText;
        return;
    }

    HostSlot slot;
    slot.index = 0;
    if (!random_fill(slot.owner_token)) {
        access_status = kRandomFailedText;
        return;
    }

    if (!pending_access_id) {
        settings.access_key.key = key;
        settings.access_enabled = true;
        save_settings_and_report();
    }
    wipe_text(host_password);
    host_opened_at = std::chrono::steady_clock::now();

    ConnectionConfig config = common_config(settings);
    config.access_id = number;
    config.device_id = host_presence_id(key, number);
    config.host_slot = slot;
    config.desktop_folder = desktop_folder();
    if (config.desktop_folder && config.desktop_folder->empty()) config.desktop_folder.reset();
    config.access_proof = compute_access_proof(key, number);
    config.access_key = key;
    config.allow_audio = settings.allow_audio;
    config.allow_control = settings.allow_control;
    config.role = SessionRole::Host;
    host_config = config;

    // The previous host connection is stopped, not just let go: left running it would keep
    // its registration at the server, and the new one would be refused as a number in use.
    if (host_connection) {
        std::move(*host_connection).close();
        host_connection.reset();
    }
    host_connection = start_connection_thread(config, connect_server_);
    host_session_active = false;
    host_viewer_number.reset();
    access_status = host_connection ? kConnectingHostText : kThreadFailedText;
}

void ClientApp::connect_to_peer(const SavedPeer& peer) {
    if (viewer_connection || !peer.key.present()) return;
    if (peer.id == settings.access_id) {
        connect_status = kOwnNumberText;
        return;
    }

    audio_status = kAudioOffText;
    reset_remote_view();
    remote_peer_id = peer.id;

    const Key32& key = *peer.key.key;
    ConnectionConfig config = common_config(settings);
    config.access_id = peer.id;
    config.device_id = settings.device_id;
    config.viewer_number = settings.access_id;
    config.access_proof = compute_access_proof(key, peer.id);
    config.access_key = key;
    config.allow_audio = false;
    config.allow_control = false;
    config.role = SessionRole::Viewer;

    auto handle = start_connection_thread(config, connect_server_);
    if (!handle) {
        connect_status = kThreadFailedText;
        return;
    }
    if (gui_context != nullptr) {
        const qm::RepaintHandle repaint = gui_context->repaint().handle();
        handle->shared->frame_slot->set_repaint([repaint] { repaint.request(); });
    }
    viewer_connection = std::move(handle);
    // The saved list is not touched yet: a mistyped password or a number nobody uses would
    // replace a working key or go first in the list (where auto-connect takes it). The peer is
    // remembered once the handshake confirms the key (the session's Connected event).

    viewer_session_active = false;
    remote_is_phone = peer.phone;
    connect_status = fmt::format("Подключение · {} {}…", peer.phone ? "Телефон" : "Устройство", peer.id);
    viewer_target = peer;
}

void ClientApp::disconnect_all_sessions() {
    extra_host_timer.reset();
    extra_hosts_started = false;
    std::vector<ExtraHostConnection> taken = std::move(extra_host_connections);
    extra_host_connections.clear();
    for (ExtraHostConnection& entry : taken) std::move(entry.handle).close();
}

void ClientApp::queue_files_for_sending() {
    const ConnectionHandle* target = nullptr;
    if (viewer_session_active) {
        if (viewer_connection) target = &*viewer_connection;
    } else if (host_session_active) {
        if (host_connection) target = &*host_connection;
    }
    if (target == nullptr) {
        status_text = kNoSessionForFilesText;
        return;
    }
    std::size_t handed = 0;
    dispatch_pending_files(pending_files, target->commands, handed);
    status_text = fmt::format("{}{}", kFilesQueuedPrefix, handed);
}

void ClientApp::create_device_number() {
    if (host_connection) return;
    auto number = draw_device_number();
    if (!number) {
        access_status = kNewNumberFailedText;
        return;
    }
    apply_chosen_device_number(*number);
}

void ClientApp::apply_chosen_device_number(std::string_view number) {
    if (host_connection) return;
    if (number.size() != 4 || number[0] == '0' ||
        number.find_first_not_of("0123456789") != std::string_view::npos)
        return;
    if (number == settings.access_id) {
        pending_access_id.reset();
        access_status = kCurrentNumberText;
    } else {
        pending_access_id = std::string(number);
        access_status = kChosenNumberText;
    }
    wipe_text(host_password);
}

}  // namespace qm
