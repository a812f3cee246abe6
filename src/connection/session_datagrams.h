#pragma once
// The one reader of a session's QUIC datagrams, shared by the features that receive them. A
// connection has a single datagram queue, so exactly one task may read it; it sorts each
// datagram and hands it on:
//   - in the host role, or longer than 1200 bytes: discarded;
//   - "QMVDENC2" first, while video datagrams are in use: the video handler that the screen
//     side installs (discarded while none is installed);
//   - anything else is opened on the audio channel (discarded when that fails), and the
//     plaintext is, in this order, a cursor message (into the shared cursor record, with a
//     repaint), "QMAUDSTATUS1" and text (offered to the window as AudioStatus), or a sound
//     packet (offered to the playback sink while a player runs).
// Handlers run on the loop's thread, between the loop's steps; a feature that installs one
// clears it when it is destroyed.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "connection/session_event.h"
#include "connection/session_shared.h"
#include "connection/video_path.h"  // kVideoDatagramTag
#include "core/bytes.h"
#include "quic/connection.h"
#include "runtime/channel.h"
#include "runtime/event_queue.h"
#include "runtime/task.h"
#include "secure_session/secure_session.h"

namespace qm {

struct SessionContext;

inline constexpr std::size_t kMaxSessionDatagram = 1200;

// Viewer: the sender into the sound player's packet channel while sound plays. The loop sets
// and clears it; the datagram reader offers each sound packet to it. Any thread.
class PlaybackSink {
public:
    // Replaces the player's channel; the previous one closes (its player ends).
    void set(Sender<Bytes> sender);
    // No player: its channel closes and the player ends.
    void clear();
    bool active() const;
    // Offers a packet without waiting; false without a player or without room.
    bool offer(Bytes packet) const;

private:
    mutable std::mutex mutex_;
    std::optional<Sender<Bytes>> sender_;
};

// Where a datagram goes, by its outer bytes alone.
enum class DatagramRoute {
    Discard,
    Video,         // the whole datagram, tag included, to the video handler
    AudioChannel,  // opened on the audio channel, then route_audio_plaintext
};
DatagramRoute classify_datagram(ByteView datagram, bool host_role, bool video_datagrams);

// A peer's text (a sound status, a recording error), with byte sequences that are no UTF-8
// replaced by U+FFFD.
std::string lenient_text(ByteView payload);

// What an opened audio-channel plaintext turned out to be.
enum class AudioPlaintext {
    Cursor,       // taken into the cursor record
    Status,       // offered to the window as AudioStatus
    SoundPacket,  // offered to the playback sink (dropped there without a player or room)
    Discarded,    // none of these
};
AudioPlaintext route_audio_plaintext(ByteView plaintext, SessionShared& shared,
                                     const EventSender<SessionEvent>& events,
                                     const PlaybackSink& sink);

class SessionDatagrams {
public:
    using VideoHandler = std::function<void(ByteView datagram)>;

    SessionDatagrams() = default;
    SessionDatagrams(const SessionDatagrams&) = delete;
    SessionDatagrams& operator=(const SessionDatagrams&) = delete;
    ~SessionDatagrams() { stop(); }

    // The screen side's handler of video datagrams; empty to remove it.
    void set_video_handler(VideoHandler handler) { routes_->video = std::move(handler); }

    PlaybackSink& playback() const { return routes_->sink; }

    // Starts the reader of s's connection unless it runs already. video_datagrams: whether
    // video datagrams are in use for the session (fixed for its life).
    void start(SessionContext& s, bool video_datagrams);
    bool running() const { return static_cast<bool>(task_); }

    // Stops the reader, removes the video handler and closes the player's channel.
    void stop();

private:
    // What the reader task shares with its owner; it outlives the owner while the aborted
    // task unwinds.
    struct Routes {
        VideoHandler video;
        PlaybackSink sink;
    };

    static asio::awaitable<void> read_datagrams(std::shared_ptr<Routes> routes,
                                                QuicConnection connection,
                                                std::shared_ptr<SecureSession> secure,
                                                std::shared_ptr<SessionShared> shared,
                                                EventSender<SessionEvent> events, bool host_role,
                                                bool video_datagrams);

    std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
    TaskHandle<void> task_;
};

}  // namespace qm
