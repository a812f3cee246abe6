#pragma once
// The parameters a connection is started with, and the role of a side.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/secret.h"
#include "relay_network/server_settings.h"
#include "secure_session/e2e.h"  // SessionRole

namespace qm {

// The host-side registration slot sent to the server: 0 for the connection that opening access
// starts, 1 and 2 for the further connections that serve additional viewers; owner_token is
// drawn each time host access is opened and is the same in all three.
struct HostSlot {
    std::uint8_t index = 0;
    std::array<std::uint8_t, 32> owner_token{};
    bool operator==(const HostSlot&) const = default;
};

// Options shared by every configuration that one opening of access or one connect builds; the
// window changes them while sessions run.
struct SessionOptions {
    std::atomic<bool> turbo{false};
};

// A plain owned record; the connection thread gets its own copy. Only shared_options is shared
// between copies.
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
    std::shared_ptr<SessionOptions> shared_options = std::make_shared<SessionOptions>();
};

}  // namespace qm
