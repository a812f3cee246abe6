#pragma once
// The host's system sound in a running session. On the host the capture runs exactly while the
// owner allows sound, the viewer asked for it and a host session is up; a task seals its packets
// on the audio channel as datagrams and passes its states back to the loop, which tells the
// viewer ("QMAUDSTATUS1"). On the viewer the sound button starts and stops a playback thread
// that the session's datagram reader feeds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "audio/system_audio_capture.h"
#include "connection/session_datagrams.h"
#include "connection/session_event.h"
#include "connection/session_feature.h"
#include "core/error.h"
#include "quic/connection.h"
#include "runtime/channel.h"
#include "runtime/event_queue.h"
#include "runtime/task.h"
#include "secure_session/secure_session.h"

namespace qm {

inline constexpr std::size_t kAudioStatusQueue = 4;

// "QMAUDSTATUS1" and the text, sealed on the ordered channel as one control frame.
asio::awaitable<Result<void>> send_audio_status(SessionContext& s, std::string_view text);

// The sound sender: seals each captured packet on the audio channel and sends it as one
// datagram (send errors are ignored: sound that cannot go now is lost); the started mark
// becomes "Системный звук передаётся" and a capture failure its text, both offered to status
// (dropped when it is full). Ends when the capture's channel closes or reports a failure.
asio::awaitable<void> send_system_audio(Receiver<AudioCaptureItem> items, QuicConnection connection,
                                        std::shared_ptr<SecureSession> secure,
                                        Sender<std::string> status);

// Viewer: a 24-packet channel into a new detached playback thread on the default output, which
// reports its failure as AudioStatus; gives the channel's sending end.
Sender<Bytes> start_audio_playback(const EventSender<SessionEvent>& events);

class SoundFeature final : public SessionFeature {
public:
    explicit SoundFeature(SessionContext& s);
    ~SoundFeature() override;

    asio::awaitable<Step> start(SessionContext& s) override;
    asio::awaitable<Step> prepare(SessionContext& s) override;
    std::size_t source_count() const override { return 1; }
    bool poll(SessionContext& s, std::size_t i, SessionClock::time_point now) override;
    asio::awaitable<Step> handle(SessionContext& s, std::size_t i) override;
    asio::awaitable<Claimed> on_control(SessionContext& s, ByteView m) override;
    asio::awaitable<Claimed> on_command(SessionContext& s, SessionCommand& c) override;
    asio::awaitable<void> on_new_pairing(SessionContext& s,
                                         const ReaderMessage::PeerReady& ready) override;

    bool capture_running() const { return capture_.has_value(); }

private:
    struct Capture {
        AudioStopFlag stop;
        TaskHandle<void> sender;
    };

    void stop_capture();

    SessionDatagrams& datagrams_;
    bool allow_audio_ = false;
    bool audio_requested_ = false;
    std::optional<Capture> capture_;
    Sender<std::string> status_tx_;
    Receiver<std::string> status_rx_;
    std::optional<std::string> status_item_;
};

}  // namespace qm
