#pragma once
// The host's road for one H.264 frame: the ordered stream, a new key-frame base on the stream,
// sealed video datagrams with parity once the viewer confirmed the base, or nowhere while a key
// frame is awaited. Datagrams never hold the stream behind a lost packet, but a lost one spoils
// the rest of its base, so every run of datagrams starts from a key frame delivered reliably,
// and any trouble falls back to the stream for a while.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "quic/connection.h"
#include "secure_session/secure_session.h"

namespace qm {

inline constexpr std::string_view kVideoBaseTag = "QMVBASE2";
inline constexpr std::string_view kVideoReadyTag = "QMVREADY2";
inline constexpr std::string_view kVideoResyncTag = "QMVRESYNC2";
inline constexpr std::string_view kVideoDatagramTag = "QMVDENC2";
inline constexpr std::size_t kVideoDatagramCap = 1200;
inline constexpr std::size_t kDefaultMaxFragments = 128;
inline constexpr std::size_t kTurboMaxFragments = 256;
inline constexpr std::chrono::milliseconds kReliableFallbackTime{500};
inline constexpr std::chrono::milliseconds kDatagramIdleLimit{320};
// Resyncs this close together say the link loses more than parity repairs: the stream carries
// the video for a while, longer each time the datagrams fail again, until a calm run.
inline constexpr std::chrono::milliseconds kResyncBurstWindow{1000};
inline constexpr std::size_t kResyncBurst = 2;
inline constexpr std::chrono::milliseconds kStreamHoldFirst{1000};
inline constexpr std::chrono::milliseconds kStreamHoldLongest{4000};
inline constexpr std::chrono::milliseconds kCalmRun{5000};
// A viewer that never confirmed a base after this many waits cannot take datagrams (a viewer
// behind the TLS tunnel): the session stays on the stream.
inline constexpr std::uint32_t kUnconfirmedBaseLimit = 2;

struct VideoPathState {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> fallback_deadline;
    std::optional<Clock::time_point> last_datagram_frame;
    std::uint64_t max_fragments = 0;  // 0: kDefaultMaxFragments
    std::uint32_t base_number = 0;
    std::uint32_t frame_number = 0;
    bool baseline_wait = false;
    bool datagram = false;
    bool keyframe_wait = false;
    bool reliable_fallback = false;
    // Since when the baseline wait or the key-frame wait runs: neither waits past the
    // acknowledgement deadline.
    std::optional<Clock::time_point> wait_since;
    // Recent accepted resyncs (at most kResyncBurst), and how long the stream holds the video
    // after the next burst.
    std::vector<Clock::time_point> resyncs;
    std::chrono::milliseconds stream_hold = kStreamHoldFirst;
    std::optional<Clock::time_point> run_since;  // the current datagram run began
    std::uint32_t bases_confirmed = 0;
    std::uint32_t bases_expired = 0;
    bool datagrams_refused = false;  // the viewer never confirms a base: no datagrams at all
};

struct VideoPathStep {
    struct Stream {};
    struct Base {
        Bytes message;
    };
    struct Datagrams {};
    struct AwaitKeyFrame {};
    struct Drop {};
    using Value = std::variant<Stream, Base, Datagrams, AwaitKeyFrame, Drop>;
    Value value;
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
};

// What the road needs of the connection's datagrams.
class DatagramLink {
public:
    virtual ~DatagramLink() = default;
    virtual std::optional<std::size_t> max_datagram_size() const = 0;
    virtual std::size_t send_buffer_space() const = 0;
    virtual Result<void> send(ByteView datagram) = 0;
};

// The session's QUIC connection as a DatagramLink.
class QuicDatagramLink final : public DatagramLink {
public:
    explicit QuicDatagramLink(QuicConnection connection) : connection_(std::move(connection)) {}
    std::optional<std::size_t> max_datagram_size() const override;
    std::size_t send_buffer_space() const override;
    Result<void> send(ByteView datagram) override;

private:
    QuicConnection connection_;
};

// Sends the datagrams in order and stops at the first failure; true when one failed (the rest
// are dropped).
bool send_datagram_batch(const std::vector<Bytes>& datagrams, DatagramLink& link);

// Decides the road of one screen message. datagrams_allowed: the frame pacer is not backing off.
VideoPathStep route_video_frame(VideoPathState& state, DatagramLink& link, SecureSession& secure,
                                ByteView message, bool datagrams_allowed,
                                VideoPathState::Clock::time_point now);
inline VideoPathStep route_video_frame(VideoPathState& state, DatagramLink& link,
                                       SecureSession& secure, ByteView message,
                                       bool datagrams_allowed) {
    return route_video_frame(state, link, secure, message, datagrams_allowed,
                             VideoPathState::Clock::now());
}

// The route word of the statistics for the datagram states; empty when none holds
// ("quic-reliable").
std::string_view video_path_word(const VideoPathState& state);

// True when the H.264 access unit of a "QMSCREENH" message (from byte 22 on) holds an IDR.
bool screen_message_has_idr(ByteView message);

// The viewer's answers. Each returns true when it changed the state. A ready for the current
// base ends the baseline wait and counts as that base frame's acknowledgement.
bool on_video_ready(VideoPathState& state, ByteView message,
                    VideoPathState::Clock::time_point now);
inline bool on_video_ready(VideoPathState& state, ByteView message) {
    return on_video_ready(state, message, VideoPathState::Clock::now());
}
// A resync for the current base: a key frame (with a full capture) is then needed.
// Repeated resyncs within a second move the road to the stream for a while.
bool on_video_resync(VideoPathState& state, ByteView message,
                     VideoPathState::Clock::time_point now);
inline bool on_video_resync(VideoPathState& state, ByteView message) {
    return on_video_resync(state, message, VideoPathState::Clock::now());
}
// Each turn of the loop: a datagram run that went quiet for 320 ms waits for a key frame again.
// True when a key frame is to be requested.
bool expire_datagram_run(VideoPathState& state, VideoPathState::Clock::time_point now);
// What ended a wait of the road.
enum class VideoWaitEnd {
    None,
    BaseUnconfirmed,  // the base was not confirmed in time: the stream carries the video
    KeyFrameMissing,  // no key frame came in time: the stream carries the video
};
// Each turn of the loop: the baseline wait and the key-frame wait end after limit (the
// acknowledgement deadline) on the reliable stream. A key frame is then to be requested.
VideoWaitEnd expire_video_waits(VideoPathState& state, VideoPathState::Clock::time_point now,
                                std::chrono::nanoseconds limit);
// "QMAVCTURBO3" from the viewer.
void allow_turbo_fragments(VideoPathState& state);
// The viewer turned H.264 off: back to the start, keeping the fragment limit.
void reset_video_path_keep_limit(VideoPathState& state);

}  // namespace qm
