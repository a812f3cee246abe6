#pragma once
// The records of the window's own state that the application object keeps for its per-frame
// update: what the connections' events set, the remote view's notices, the transfer history, and
// the ports through which the frame loop reaches the desktop, the clock and its background jobs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <imgui.h>

#include "connection/session_command.h"
#include "connection/session_event.h"
#include "connection/session_shared.h"
#include "interface/clipboard_port.h"
#include "interface/layout.h"
#include "interface/viewport.h"
#include "interface/window_modes.h"
#include "presence/presence_client.h"
#include "presence/relay_ping.h"
#include "presence/relay_route_health.h"
#include "recording/recorder.h"
#include "records/peer_book.h"
#include "records/update_manifest.h"
#include "relay_network/server_settings.h"
#include "runtime/channel.h"
#include "screen/published_frame.h"
#include "updater/update_threads.h"

namespace qm {

enum class ControlPermission : std::uint8_t { Unknown, Allowed, ViewOnly };

// Clipboard contents from the other PC waiting for this PC's clipboard.
struct ClipboardPayload {
    struct Text {
        std::string text;
    };
    struct Files {
        std::vector<std::filesystem::path> paths;
    };
    std::variant<Text, Files> value;
};

// One finished transfer as the history shows it.
struct HistoryEntry {
    std::string path;
    std::optional<std::string> time_text;  // received files only: "05.03 09:07"
    bool received = false;
    bool operator==(const HistoryEntry&) const = default;
};
inline constexpr std::size_t kTransferHistoryLimit = 20;

// A notice over the remote picture, with the time it was set.
struct TimedNotice {
    std::string text;
    std::chrono::steady_clock::time_point at{};
};

// The current remote picture: the texture the remote view draws and its size in pixels. The
// remote-screen drawing owns the texture and fills this in.
struct RemotePicture {
    ImTextureID texture = nullptr;
    float width = 0;
    float height = 0;
    bool native = false;  // an OpenGL texture of the picture path, not a toolkit texture
};

// The connection that a drop on the window queued files for: its command channel, and which
// connection it belongs to (the identity that tells a later connection from this one).
struct FileSendTarget {
    Sender<SessionCommand> commands;
    std::weak_ptr<SessionShared> connection;
};

// The last finished recording: the file and the value that came with it.
struct FinishedRecording {
    std::filesystem::path path;
    std::uint64_t value = 0;
};

// What one frame's draining of the connections' events collected for the steps after it.
struct SessionEventFrame {
    std::optional<ClipboardPayload> clipboard_candidate;  // the last clipboard contents of the frame
    std::vector<HistoryEntry> history;                    // finished transfers, in arrival order
    std::optional<bool> last_host_registered;             // the host's last registration report
    std::optional<SavedPeer> connected_peer;              // the viewer reached this PC in this frame
    bool phone_reported = false;                          // the viewed device said it is a phone
};

// The way the frame loop reaches the desktop, time and its background jobs. Empty members get
// the program's own on the first frame; tests put fakes in.
struct FramePorts {
    std::unique_ptr<ViewportPort> viewport;
    std::unique_ptr<ClipboardPort> clipboard;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // The pointer in window points (the desktop's pointer, valid while files are dragged).
    std::function<std::optional<ImVec2>()> pointer;
    std::function<UpdateEventReceiver()> start_update_check;
    // Starts the install of the offered release (download, check, staging, apply-update mode).
    std::function<UpdateEventReceiver(const Release&)> start_update_install;
    std::function<Receiver<PresenceReport>(PresenceCheckInput)> start_presence;
    // Starts one relay probe of the health endpoint; its one report arrives on the channel.
    std::function<Receiver<RelayProbeReport>(std::string target)> start_relay_probe;
};

}  // namespace qm
