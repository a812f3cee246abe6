#pragma once
// One session attempt of one connection on one server endpoint, for both roles: connect the
// endpoint, ask the relay, run the end-to-end handshake through it, announce capabilities, then
// serve the session with a readiness-scan loop until it ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "connection/connection_config.h"
#include "connection/ordered_reader.h"
#include "connection/session_batches.h"
#include "connection/session_command.h"
#include "connection/session_event.h"
#include "connection/session_datagrams.h"
#include "connection/session_feature.h"
#include "connection/session_setup.h"
#include "connection/session_shared.h"
#include "connection/session_sync.h"
#include "connection/stats_line.h"
#include "core/secret.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "runtime/channel.h"
#include "runtime/event_queue.h"
#include "runtime/interval.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "secure_session/handshake.h"
#include "secure_session/secure_session.h"

namespace qm {

class WanProbeTap;

inline constexpr std::chrono::seconds kRelayAnswerTimeLimit{5};
inline constexpr std::chrono::seconds kRouteTimeLimit{5};
inline constexpr std::chrono::seconds kHandshakeTimeLimit{8};
inline constexpr std::chrono::milliseconds kCloseDrainLimit{400};
inline constexpr std::size_t kSessionMessageCapacity = 8;
inline constexpr std::size_t kFileMessageCapacity = 16;
inline constexpr std::size_t kVideoFrameCapacity = 2;

// What the screen side reports for the statistics line; written by the screen feature.
struct VideoTelemetry {
    std::uint64_t frames_sent = 0;  // host: screen messages sent in this session
    bool peer_h264 = false;
    bool peer_turbo = false;
    bool peer_turbo3 = false;
    bool stress = false;
    std::uint64_t frames_in_flight = 0;
    std::uint64_t frame_window = 0;
    std::uint64_t pending_bytes = 0;
    std::optional<std::uint64_t> smoothed_delay_ms;
    std::string_view codec_word = "none";
    std::string_view path_word;  // empty: "quic-reliable"
};

// The LAN direct screen's counters for the statistics; written by the direct-route feature.
struct LanTelemetry {
    bool lan_direct = false;  // the LAN channel delivers the picture to this viewer
    std::shared_ptr<std::atomic<std::uint64_t>> rx_bytes =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t tx_bytes = 0;
    std::shared_ptr<std::atomic<std::int64_t>> rtt_ms =
        std::make_shared<std::atomic<std::int64_t>>(-1);
};

// The state of one running attempt; nothing in it outlives the attempt except through the
// shared records it points to.
struct SessionContext {
    SessionContext(const ConnectionConfig& config, EventSender<SessionEvent>& events,
                   Receiver<SessionCommand>& commands, std::shared_ptr<SessionShared> shared)
        : config(config), events(events), commands(commands), shared(std::move(shared)) {}

    // Inputs.
    const ConnectionConfig& config;
    EventSender<SessionEvent>& events;
    Receiver<SessionCommand>& commands;
    std::shared_ptr<SessionShared> shared;
    std::string endpoint;
    std::string label;

    // Link.
    QuicConnection connection;
    QuicStream control;  // both halves of the control stream
    bool tunnelled = false;

    // Secure session.
    std::shared_ptr<SecureSession> secure = std::make_shared<SecureSession>();
    Key32 psk;
    std::optional<SecureInitiator> initiator;  // viewer, until "QMNOISE2" is handled

    // Role and capability flags.
    bool host_role = false;
    bool host_session = false;
    bool viewer_session = false;
    bool file_stream_available = false;
    bool view_only = false;
    bool h264_allowed = false;
    bool gpu_h264 = false;
    bool video_path_enabled = false;
    bool avc_announced = false;

    // Files: the version-1 batches waiting to be sent, and the peer's open incoming batch
    // (clipboard files, copy and paste, drop); shared by the file and clipboard features.
    FileBatchQueue file_batches;
    IncomingBatch incoming_batch;
    DropSendState drop_sends;
    // Folder sync: the switches of both sides, the ledger and the scan's state; read and written
    // by the file feature for the sync transfers it carries.
    FolderSyncState folder_sync;

    // Control permission. Host: the owner's allow-control setting as last read (set-up, the
    // answer to "QMSCREENCAPS3", each permission change); never true in a view-only session.
    // Viewer: the host's last answer, 1 allowed, 0 refused, 2 not yet reported or just asked.
    bool control_allowed = false;
    std::uint8_t permission_state = 2;

    // Keep-alive.
    std::uint64_t ping_sequence = 0;
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> ping_outstanding;
    std::optional<std::uint64_t> keepalive_rtt_ms;

    // Statistics: the totals at the last measurement.
    StatsBaselines stats;

    // Deadlines and intervals.
    std::chrono::steady_clock::time_point route_limit{};
    std::chrono::steady_clock::time_point handshake_limit{};
    std::optional<Interval> tick_2s;

    // Channels and tasks.
    Notify wake;
    Receiver<ReaderMessage> session_messages;
    Receiver<Bytes> file_messages;
    ReaderShared reader;
    TaskHandle<void> reader_task;
    // Viewer: the reader's frame feed, for the screen feature to take in its start; what is
    // left here is drained so that the reader never stalls on it.
    std::optional<Receiver<FrameFeed>> frame_feed;
    // Viewer: a further sender into that feed, for frames reassembled from video datagrams; the
    // screen feature takes it in its start, and what is left is dropped after the starts.
    std::optional<Sender<FrameFeed>> frame_feed_sender;
    TaskHandle<void> video_task;
    // The one reader of the connection's datagrams and the routes the features give it.
    SessionDatagrams datagrams;

    // What the features report for the statistics.
    VideoTelemetry video;
    LanTelemetry lan;

    // The WAN direct test: the probe tap of the connection's socket, only when the socket
    // carries it (the test may run on this endpoint), and the relay's first answer.
    std::shared_ptr<WanProbeTap> wan_tap;
    std::optional<RelayReady> relay_ready;

    // Last member: destroyed first, so the features' tasks stop before the rest goes.
    SessionFeatures features;
};

// Releases what an attempt holds, in this order: the features (their tasks, a running
// recording, a raised timer resolution), the loop's tasks and channels, the control stream,
// then the connection closed with "session ended". Runs at every end of an attempt, also when
// it is unwound at an await; a second run finds nothing left.
void drop_session(SessionContext& s);

// Runs one attempt on endpoint (label is what the user sees). The operation can be cancelled at
// every await; what it holds is released and the connection closed with "session ended".
asio::awaitable<SessionResult> run_session_loop(std::string endpoint, std::string label,
                                                std::shared_ptr<const QuicClientConfig> quic_config,
                                                const ConnectionConfig& config,
                                                EventSender<SessionEvent>& events,
                                                Receiver<SessionCommand>& commands,
                                                std::shared_ptr<SessionShared> shared);

// The same attempt on a connection already made to endpoint (tunnelled: reached through the
// TLS tunnel): everything after the endpoint's connect.
asio::awaitable<SessionResult> run_session_on(QuicConnection connection, bool tunnelled,
                                              std::string endpoint, std::string label,
                                              const ConnectionConfig& config,
                                              EventSender<SessionEvent>& events,
                                              Receiver<SessionCommand>& commands,
                                              std::shared_ptr<SessionShared> shared,
                                              InputInjector inject = {},
                                              std::shared_ptr<WanProbeTap> wan_tap = {});

}  // namespace qm
