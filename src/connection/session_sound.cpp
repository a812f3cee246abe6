#include "connection/session_sound.h"

#include <system_error>
#include <thread>
#include <utility>

#include "audio/audio_playback.h"
#include "audio/audio_texts.h"
#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_io.h"
#include "connection/session_loop.h"

namespace qm {

using namespace control;

asio::awaitable<Result<void>> send_audio_status(SessionContext& s, std::string_view text) {
    const Bytes m = control_message(kAudStatus1, {as_bytes(text)});
    co_return co_await send_sealed(s, m);
}

asio::awaitable<void> send_system_audio(Receiver<AudioCaptureItem> items, QuicConnection connection,
                                        std::shared_ptr<SecureSession> secure,
                                        Sender<std::string> status) {
    for (;;) {
        auto item = co_await items.async_receive();
        if (!item) co_return;
        if (auto* text = std::get_if<std::string>(&*item)) {
            (void)status.try_send(std::move(*text));
            co_return;  // a failure is the capture's last word
        }
        const Bytes& packet = std::get<Bytes>(*item);
        if (packet.empty()) {
            (void)status.try_send(std::string(kAudioStreaming));
            continue;
        }
        auto sealed = secure->seal(SecureChannel::Audio, packet);
        if (sealed) (void)connection.send_datagram(*sealed);
    }
}

Sender<Bytes> start_audio_playback(const EventSender<SessionEvent>& events) {
    auto [tx, rx] = make_channel<Bytes>(kAudioPlaybackQueue);
    AudioStatusSink status = [events](std::string text) {
        events.offer(SessionEvent{SessionEvent::AudioStatus{std::move(text)}});
    };
    try {
        std::thread(audio_playback_thread, std::move(rx), std::move(status)).detach();
    } catch (const std::system_error&) {
        // No thread: the channel's receiving end is gone, so packets are refused at once.
    }
    return std::move(tx);
}

SoundFeature::SoundFeature(SessionContext& s)
    : datagrams_(s.datagrams), allow_audio_(s.config.allow_audio) {
    auto [tx, rx] = make_channel<std::string>(kAudioStatusQueue);
    status_tx_ = std::move(tx);
    status_rx_ = std::move(rx);
}

SoundFeature::~SoundFeature() {
    stop_capture();
    // The reader goes with the session's other tasks; its player's channel closes, which ends
    // the playback thread.
    datagrams_.stop();
}

void SoundFeature::stop_capture() {
    if (!capture_) return;
    // The flag first, so the capture thread ends on its next pass; then the sender, whose
    // channel end goes with it and takes the queued packets along.
    capture_->stop->store(true);
    capture_->sender.abort();
    capture_.reset();
}

asio::awaitable<Step> SoundFeature::start(SessionContext& s) {
    status_rx_.set_wake(s.wake);
    // In both roles: the host reads and drops what arrives, so nothing piles up.
    datagrams_.start(s, s.video_path_enabled);
    co_return Step{};
}

asio::awaitable<Step> SoundFeature::prepare(SessionContext& s) {
    if (!s.host_role) co_return Step{};
    const bool must_run = allow_audio_ && audio_requested_ && s.host_session;
    if (must_run && !capture_) {
        SystemAudioCapture capture = start_system_audio_capture();
        Capture c;
        c.stop = std::move(capture.stop);
        c.sender =
            spawn(s.connection.get_executor(),
                  send_system_audio(std::move(capture.items), s.connection, s.secure, status_tx_));
        capture_ = std::move(c);
    } else if (!must_run && capture_) {
        stop_capture();
    }
    co_return Step{};
}

bool SoundFeature::poll(SessionContext&, std::size_t, SessionClock::time_point) {
    auto text = status_rx_.try_receive();
    if (!text) return false;
    status_item_ = std::move(*text);
    return true;
}

asio::awaitable<Step> SoundFeature::handle(SessionContext& s, std::size_t) {
    std::string text = std::move(*status_item_);
    status_item_.reset();
    if (!s.host_session || !audio_requested_ || !allow_audio_) co_return Step{};
    if (auto r = co_await send_audio_status(s, text); !r) co_return end_error(r.error());
    co_return Step{};
}

asio::awaitable<Claimed> SoundFeature::on_control(SessionContext& s, ByteView m) {
    if (s.host_role && matches(m, kAudReq1)) {
        audio_requested_ = payload_of(m, kAudReq1)[0] == 1;
        std::string_view text = kAudioOff;
        if (audio_requested_) text = allow_audio_ ? kAudioStarting : kAudioNotAllowed;
        if (auto r = co_await send_audio_status(s, text); !r)
            co_return Claimed{end_error(r.error())};
        co_return Claimed{Step{}};
    }
    if (!s.host_role && matches(m, kAudStatus1)) {
        offer_event(s, SessionEvent::AudioStatus{lenient_text(payload_of(m, kAudStatus1))});
        co_return Claimed{Step{}};
    }
    co_return Claimed{};
}

asio::awaitable<Claimed> SoundFeature::on_command(SessionContext& s, SessionCommand& c) {
    if (auto* allowed = c.get_if<SessionCommand::SetAudioAllowed>()) {
        if (!s.host_role) co_return Claimed{Step{}};
        if (allowed->allowed == allow_audio_) co_return Claimed{Step{}};
        allow_audio_ = allowed->allowed;
        if (s.host_session && audio_requested_) {
            const std::string_view text = allow_audio_ ? kAudioStarting : kAudioNotAllowed;
            if (auto r = co_await send_audio_status(s, text); !r)
                co_return Claimed{end_error(r.error())};
        }
        co_return Claimed{Step{}};
    }
    if (auto* request = c.get_if<SessionCommand::RequestAudio>()) {
        if (s.host_role) co_return Claimed{Step{}};
        if (request->on) {
            datagrams_.playback().set(start_audio_playback(s.events));
        } else {
            datagrams_.playback().clear();
        }
        // Before the session is up there is no one to ask; the player waits for packets.
        if (s.viewer_session) {
            if (auto r = co_await send_with_byte(s, kAudReq1, request->on ? 1 : 0); !r)
                co_return Claimed{end_error(r.error())};
        }
        co_return Claimed{Step{}};
    }
    co_return Claimed{};
}

asio::awaitable<void> SoundFeature::on_new_pairing(SessionContext&,
                                                   const ReaderMessage::PeerReady&) {
    // The next viewer asks for itself; the next step stops the capture.
    audio_requested_ = false;
    co_return;
}

}  // namespace qm
