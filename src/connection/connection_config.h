#pragma once
// The parameters a connection is started with, and the role of a side.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/secret.h"
#include "records/server_records.h"  // HostSlot, the same record the server reads
#include "relay_network/server_settings.h"
#include "secure_session/e2e.h"  // SessionRole

namespace qm {

// A plain owned record; the connection thread gets its own copy and shares nothing of it.
struct ConnectionConfig {
    std::string access_id;  // the host's number (the typed one on the viewer, our own on the host)
    std::string device_id;  // "pc-..." on the viewer, "host-" + presence id on the host
    std::optional<HostSlot> host_slot;         // host side only
    std::optional<std::string> viewer_number;  // viewer side: this PC's own number
    ServerSettings servers;
    std::filesystem::path incoming_folder;
    std::filesystem::path sync_folder;
    std::optional<std::filesystem::path> desktop_folder;  // host side only
    Key32 access_proof;  // proof of the access key that the server checks
    Key32 access_key;    // pre-shared key input of the handshake
    bool allow_audio = false;
    bool allow_control = false;
    bool share_clipboard = false;
    SessionRole role = SessionRole::Viewer;
};

}  // namespace qm
