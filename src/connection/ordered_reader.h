#pragma once
// The ordered-stream reader: the one task that reads every frame of a session's control stream,
// opens it, handles at once what must not wait for the session loop (remote input on the host,
// screen frames and stream-format messages on the viewer, the switch to the LAN direct screen)
// and hands everything else to the loop or to the file side. It never writes to the stream.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "avc_stream/avc_messages.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "quic/connection.h"
#include "records/remote_input.h"
#include "records/server_records.h"
#include "runtime/channel.h"
#include "runtime/guarded.h"
#include "runtime/notify.h"
#include "runtime/watch.h"
#include "screen/input_injection.h"
#include "secure_session/secure_session.h"
#include "video_datagram/reassembler.h"

namespace qm {

using OfferId = std::array<std::uint8_t, 16>;

// Items on the loop's session_messages channel (8 entries).
struct ReaderMessage {
    struct Raw {  // an unsealed handshake frame: "QMNOISE1" on the host, "QMNOISE2" on the viewer
        Bytes bytes;
    };
    struct Control {  // an opened message that nothing below took
        Bytes bytes;
    };
    struct LanScreenStarted {
        OfferId offer_id{};
    };
    struct LanScreenStopped {};
    struct InputError {  // host: remote input could not be applied
        std::string text;
    };
    struct PeerReady {  // host: the relay paired a (new) viewer
        RelayReady ready;
        std::uint8_t file_stream_version = 0;
    };
    struct FocusResult {  // not the reader's: the focus forwarder's item on the same channel
        std::array<std::uint8_t, 32> state{};
        std::uint64_t counter = 0;
    };
    using Value = std::variant<Raw, Control, LanScreenStarted, LanScreenStopped, InputError,
                               PeerReady, FocusResult>;
    Value value;
};

// Items on video_frames (2 entries), towards the viewer's frame receiver.
struct FrameFeed {
    struct Stream {  // "QMSCREEN3", "QMSCREEN1" or "QMSCREENH" received on the stream
        Bytes message;
    };
    struct KeyFrame {  // the "QMSCREENH" message carried by "QMVBASE2", with its base number
        Bytes message;
        std::uint32_t base = 0;
    };
    struct Datagram {  // an H.264 frame reassembled from video datagrams
        Bytes message;
    };
    struct AvcFormat {
        AvcAnnouncement announcement;
    };
    struct LanScreen {
        bool start = false;
        std::optional<OfferId> offer_id;  // start only
    };
    struct Direct {  // a screen message that came over the LAN direct channel with this id
        Bytes message;
        OfferId offer_id{};
    };
    using Value = std::variant<Stream, KeyFrame, Datagram, AvcFormat, LanScreen, Direct>;
    Value value;
};

struct LanScreenState {
    bool active = false;
    OfferId offer_id{};
};

// Applies one remote input on this desktop (the host's injector).
using InputInjector = std::function<Result<void>(const RemoteInput&)>;

// Host: a click that may have put the keyboard focus into a text field, for the focus
// forwarder. The secret ties it to the session keys it was made under; counter is the input
// counter right after the click, so any later input or a revocation makes it stale.
struct FocusQuery {
    Key32 secret;
    std::uint64_t counter = 0;
    ScreenPoint click;
};
using FocusQueryCell = WatchSender<std::optional<FocusQuery>>;

// What the reader shares with the session loop and the frame tasks; each item has its own lock.
struct ReaderShared {
    std::shared_ptr<SecureSession> secure;
    // Remote input is applied only while set; the loop follows the permission it last granted,
    // the reader clears it at each pairing.
    std::shared_ptr<std::atomic<bool>> control_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> input_counter =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // Set while the host's recording-consent question is open: no input is applied meanwhile.
    std::shared_ptr<Guarded<bool>> consent_gate = std::make_shared<Guarded<bool>>(false);
    std::shared_ptr<Guarded<LanScreenState>> lan_screen =
        std::make_shared<Guarded<LanScreenState>>();
    std::shared_ptr<Guarded<VideoFrameReassembler>> reassembler =
        std::make_shared<Guarded<VideoFrameReassembler>>();
    Notify input_notify;  // raised after each applied input other than a pointer move
    // Written after each detected click while the viewer asked for focus reports; none again
    // at each pairing.
    std::shared_ptr<FocusQueryCell> focus_query = std::make_shared<FocusQueryCell>(
        make_watch<std::optional<FocusQuery>>(std::nullopt).first);
    InputInjector inject;  // none: input is refused as not applied
};

struct ReaderConfig {
    bool host_role = false;
    bool video_path_enabled = false;
};

// The reader's own state between frames.
struct ReaderLocal {
    bool focus_reporting = false;
    ClickTracker click;
    // The highest number of a numbered input ("QMINPUT2") applied since the pairing.
    std::uint64_t numbered_input = 0;
};

// What one frame leads to, in the order the reader delivers it: the frame feed first, then the
// loop's message, then the file side. input_error is offered without waiting.
struct RoutedFrame {
    std::optional<FrameFeed> video;
    std::optional<ReaderMessage> session;
    std::optional<Bytes> file;
    std::optional<std::string> input_error;
};

// Sorts one frame as the reader does, applying what it handles itself (pairing resets, input,
// reassembler resets, LAN screen state). Nothing in the result: the frame is dropped.
RoutedFrame route_ordered_frame(Bytes frame, const ReaderConfig& config, ReaderShared& shared,
                                ReaderLocal& local);

struct ReaderOutputs {
    Sender<ReaderMessage> session_messages;
    Sender<Bytes> file_messages;
    Sender<FrameFeed> video_frames;
};

// The reader task: reads frames until the stream ends, fails or is cancelled, or a destination
// closes; then ends silently, dropping its senders (the loop sees file_messages close as the
// loss of the link). While a send waits for room no further frame is read.
asio::awaitable<void> receive_control_messages(QuicStream recv, ReaderConfig config,
                                               ReaderShared shared, ReaderOutputs outputs);

}  // namespace qm
