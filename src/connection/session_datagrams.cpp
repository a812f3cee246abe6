#include "connection/session_datagrams.h"

#include <utility>

#include "audio/audio_packet.h"
#include "connection/control_tags.h"
#include "connection/session_loop.h"
#include "screen/cursor_message.h"

namespace qm {

std::string lenient_text(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto continuation = [&](std::size_t at) {
        return at < bytes.size() && (bytes[at] & 0xC0) == 0x80;
    };
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        std::size_t length = 0;
        if (b < 0x80) {
            length = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = continuation(i + 1) ? 2 : 0;
        } else if (b >= 0xE0 && b <= 0xEF) {
            const bool ok = continuation(i + 1) && continuation(i + 2) &&
                            !(b == 0xE0 && bytes[i + 1] < 0xA0) &&  // overlong
                            !(b == 0xED && bytes[i + 1] >= 0xA0);   // surrogates
            length = ok ? 3 : 0;
        } else if (b >= 0xF0 && b <= 0xF4) {
            const bool ok = continuation(i + 1) && continuation(i + 2) && continuation(i + 3) &&
                            !(b == 0xF0 && bytes[i + 1] < 0x90) &&
                            !(b == 0xF4 && bytes[i + 1] >= 0x90);
            length = ok ? 4 : 0;
        }
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        i += length;
    }
    return out;
}

void PlaybackSink::set(Sender<Bytes> sender) {
    std::optional<Sender<Bytes>> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(sender_, std::move(sender));
    }
}

void PlaybackSink::clear() {
    std::optional<Sender<Bytes>> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(sender_, std::nullopt);
    }
}

bool PlaybackSink::active() const {
    std::lock_guard lock(mutex_);
    return sender_.has_value();
}

bool PlaybackSink::offer(Bytes packet) const {
    std::lock_guard lock(mutex_);
    return sender_ && sender_->try_send(std::move(packet)).has_value();
}

DatagramRoute classify_datagram(ByteView datagram, bool host_role, bool video_datagrams) {
    // An empty datagram carries no channel's bytes; anyone on the path may send one.
    if (host_role || datagram.empty() || datagram.size() > kMaxSessionDatagram)
        return DatagramRoute::Discard;
    if (video_datagrams && control::has_tag(datagram, kVideoDatagramTag))
        return DatagramRoute::Video;
    return DatagramRoute::AudioChannel;
}

AudioPlaintext route_audio_plaintext(ByteView plaintext, SessionShared& shared,
                                     const EventSender<SessionEvent>& events,
                                     const PlaybackSink& sink) {
    const bool cursor = shared.remote_cursor.with(
        [&](CursorState& state) { return accept_cursor_message(state, plaintext); });
    if (cursor) {
        shared.frame_slot->request_repaint();
        return AudioPlaintext::Cursor;
    }
    if (control::matches(plaintext, control::kAudStatus1)) {
        const ByteView text = control::payload_of(plaintext, control::kAudStatus1);
        events.offer(SessionEvent{SessionEvent::AudioStatus{lenient_text(text)}});
        return AudioPlaintext::Status;
    }
    if (!parse_audio_packet(plaintext)) return AudioPlaintext::Discarded;
    sink.offer(Bytes(plaintext.begin(), plaintext.end()));
    return AudioPlaintext::SoundPacket;
}

void SessionDatagrams::start(SessionContext& s, bool video_datagrams) {
    if (task_ || !s.connection) return;
    task_ =
        spawn(s.connection.get_executor(), read_datagrams(routes_, s.connection, s.secure, s.shared,
                                                          s.events, s.host_role, video_datagrams));
}

void SessionDatagrams::stop() {
    task_.abort();
    task_ = TaskHandle<void>{};
    routes_->video = nullptr;
    routes_->sink.clear();
}

asio::awaitable<void> SessionDatagrams::read_datagrams(std::shared_ptr<Routes> routes,
                                                       QuicConnection connection,
                                                       std::shared_ptr<SecureSession> secure,
                                                       std::shared_ptr<SessionShared> shared,
                                                       EventSender<SessionEvent> events,
                                                       bool host_role, bool video_datagrams) {
    for (;;) {
        auto datagram = co_await connection.recv_datagram();
        if (!datagram) co_return;  // the connection is gone
        const ByteView d(*datagram);
        switch (classify_datagram(d, host_role, video_datagrams)) {
            case DatagramRoute::Discard: break;
            case DatagramRoute::Video:
                if (routes->video) routes->video(d);
                break;
            case DatagramRoute::AudioChannel: {
                auto plaintext = secure->open(SecureChannel::Audio, d);
                if (plaintext) route_audio_plaintext(*plaintext, *shared, events, routes->sink);
                break;
            }
        }
    }
}

}  // namespace qm
