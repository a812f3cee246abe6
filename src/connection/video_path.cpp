#include "connection/video_path.h"

#include <algorithm>

#include "video_datagram/packetizer.h"

namespace qm {

namespace {

constexpr std::size_t kScreenHeaderSize = 22;
constexpr std::string_view kScreenH264Tag = "QMSCREENH";

bool has_prefix(ByteView m, std::string_view tag) {
    return m.size() >= tag.size() && std::equal(tag.begin(), tag.end(), m.begin(),
                                                 [](char a, std::uint8_t b) {
                                                     return static_cast<std::uint8_t>(a) == b;
                                                 });
}

std::uint32_t base_of(ByteView m, std::size_t tag_size) { return load_u32_be(m.data() + tag_size); }

VideoPathStep fall_back(VideoPathState& state, VideoPathState::Clock::time_point now) {
    state.reliable_fallback = true;
    state.fallback_deadline = now + kReliableFallbackTime;
    state.datagram = false;
    state.keyframe_wait = true;
    state.last_datagram_frame.reset();
    state.run_since.reset();
    return VideoPathStep{VideoPathStep::AwaitKeyFrame{}};
}

// The stream carries the video for the current hold, and the next hold is longer.
void hold_on_stream(VideoPathState& state, VideoPathState::Clock::time_point now) {
    state.reliable_fallback = true;
    state.fallback_deadline = now + state.stream_hold;
    state.stream_hold = std::min(state.stream_hold * 2, kStreamHoldLongest);
    state.datagram = false;
    state.baseline_wait = false;
    state.keyframe_wait = true;
    state.last_datagram_frame.reset();
    state.run_since.reset();
    state.resyncs.clear();
}

VideoPathStep send_as_datagrams(VideoPathState& state, DatagramLink& link, SecureSession& secure,
                                ByteView message, VideoPathState::Clock::time_point now) {
    const std::uint32_t frame_id = state.frame_number + 1;
    const std::size_t limit =
        state.max_fragments == 0 ? kDefaultMaxFragments : static_cast<std::size_t>(state.max_fragments);
    const auto largest = link.max_datagram_size();
    if (!largest) return fall_back(state, now);
    auto packets = packetize_video_frame(state.base_number, frame_id, message, limit);
    if (!packets) return fall_back(state, now);
    const std::size_t cap = std::min(*largest, kVideoDatagramCap);
    std::vector<Bytes> out;
    out.reserve(packets->size());
    std::size_t total = 0;
    for (const Bytes& p : *packets) {
        auto sealed = secure.seal(SecureChannel::Video, p);
        if (!sealed) return fall_back(state, now);
        Bytes d;
        d.reserve(kVideoDatagramTag.size() + sealed->size());
        d.insert(d.end(), kVideoDatagramTag.begin(), kVideoDatagramTag.end());
        d.insert(d.end(), sealed->begin(), sealed->end());
        if (d.size() > cap) return fall_back(state, now);
        total += d.size();
        out.push_back(std::move(d));
    }
    if (total > link.send_buffer_space()) return fall_back(state, now);
    if (send_datagram_batch(out, link)) return fall_back(state, now);
    state.frame_number = frame_id;
    state.last_datagram_frame = now;
    if (state.run_since && now - *state.run_since >= kCalmRun) {
        // A calm run: the next burst of resyncs starts from the shortest hold again.
        state.stream_hold = kStreamHoldFirst;
        state.resyncs.clear();
    }
    return VideoPathStep{VideoPathStep::Datagrams{}};
}

}  // namespace

std::optional<std::size_t> QuicDatagramLink::max_datagram_size() const {
    return connection_.max_datagram_size();
}

std::size_t QuicDatagramLink::send_buffer_space() const {
    // Datagrams queued beyond what the connection sends in one round trip only grow old in the
    // buffer: no room until the queue is down to one congestion window.
    const std::size_t space = connection_.datagram_send_buffer_space();
    const std::size_t total = connection_.local_params().datagram_send_buffer;
    const std::size_t queued = total > space ? total - space : 0;
    const QuicStats stats = connection_.stats();
    if (stats.cwnd > 0 && queued > stats.cwnd) return 0;
    return space;
}

Result<void> QuicDatagramLink::send(ByteView datagram) { return connection_.send_datagram(datagram); }

bool send_datagram_batch(const std::vector<Bytes>& datagrams, DatagramLink& link) {
    for (const Bytes& d : datagrams) {
        if (!link.send(d)) return true;
    }
    return false;
}

bool screen_message_has_idr(ByteView message) {
    if (message.size() < kScreenHeaderSize) return false;
    const ByteView au = message.subspan(kScreenHeaderSize);
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
    }
    return false;
}

namespace {

VideoPathStep route_step(VideoPathState& state, DatagramLink& link, SecureSession& secure,
                         ByteView message, bool allowed, VideoPathState::Clock::time_point now) {
    if (message.size() < kScreenHeaderSize || !has_prefix(message, kScreenH264Tag)) {
        state.baseline_wait = false;
        state.datagram = false;
        state.last_datagram_frame.reset();
        return VideoPathStep{VideoPathStep::Stream{}};
    }
    const bool idr = screen_message_has_idr(message);
    bool in_fallback = state.reliable_fallback;

    if (allowed && state.reliable_fallback && state.fallback_deadline &&
        now >= *state.fallback_deadline) {
        state.fallback_deadline.reset();
        state.reliable_fallback = false;
        state.keyframe_wait = true;
        if (!idr) return VideoPathStep{VideoPathStep::AwaitKeyFrame{}};
        in_fallback = false;
    }

    if (!allowed && (state.baseline_wait || state.datagram)) {
        state.baseline_wait = false;
        state.datagram = false;
        state.reliable_fallback = true;
        state.fallback_deadline = now + kReliableFallbackTime;
        state.last_datagram_frame.reset();
        if (!idr) {
            state.keyframe_wait = true;
            return VideoPathStep{VideoPathStep::AwaitKeyFrame{}};
        }
        state.keyframe_wait = false;
        return VideoPathStep{VideoPathStep::Stream{}};
    }

    if (!idr) {
        if (state.keyframe_wait || state.baseline_wait) return VideoPathStep{VideoPathStep::Drop{}};
        if (state.datagram && !in_fallback) return send_as_datagrams(state, link, secure, message, now);
        return VideoPathStep{VideoPathStep::Stream{}};
    }

    state.last_datagram_frame.reset();
    state.keyframe_wait = false;
    if (!allowed) return VideoPathStep{VideoPathStep::Stream{}};
    if (!in_fallback && !state.datagram) {
        state.base_number += 1;
        state.frame_number = 0;
        state.baseline_wait = true;
        state.datagram = false;
        std::uint8_t number[4];
        store_u32_be(number, state.base_number);
        Bytes base;
        base.reserve(kVideoBaseTag.size() + 4 + message.size());
        base.insert(base.end(), kVideoBaseTag.begin(), kVideoBaseTag.end());
        base.insert(base.end(), number, number + 4);
        base.insert(base.end(), message.begin(), message.end());
        return VideoPathStep{VideoPathStep::Base{std::move(base)}};
    }
    if (state.baseline_wait) return VideoPathStep{VideoPathStep::Drop{}};
    if (state.datagram && !in_fallback) return send_as_datagrams(state, link, secure, message, now);
    return VideoPathStep{VideoPathStep::Stream{}};
}

}  // namespace

VideoPathStep route_video_frame(VideoPathState& state, DatagramLink& link, SecureSession& secure,
                                ByteView message, bool allowed,
                                VideoPathState::Clock::time_point now) {
    VideoPathStep step =
        route_step(state, link, secure, message, allowed && !state.datagrams_refused, now);
    // Each wait is timed from when it began; a new base starts its own.
    if (step.is<VideoPathStep::Base>()) state.wait_since = now;
    else if (!state.baseline_wait && !state.keyframe_wait) state.wait_since.reset();
    else if (!state.wait_since) state.wait_since = now;
    if (!state.datagram) state.run_since.reset();
    return step;
}

std::string_view video_path_word(const VideoPathState& state) {
    if (state.reliable_fallback) return "quic-reliable-fallback";
    if (state.baseline_wait) return "quic-baseline-wait";
    if (state.datagram) return "quic-datagram";
    if (state.keyframe_wait) return "quic-idr-wait";
    return {};
}

bool on_video_ready(VideoPathState& state, ByteView message,
                    VideoPathState::Clock::time_point now) {
    if (message.size() != kVideoReadyTag.size() + 4 || !has_prefix(message, kVideoReadyTag))
        return false;
    if (!state.baseline_wait || base_of(message, kVideoReadyTag.size()) != state.base_number)
        return false;
    state.baseline_wait = false;
    state.datagram = true;
    state.wait_since.reset();
    state.run_since = now;
    state.bases_confirmed += 1;
    return true;
}

bool on_video_resync(VideoPathState& state, ByteView message,
                     VideoPathState::Clock::time_point now) {
    if (message.size() != kVideoResyncTag.size() + 4 || !has_prefix(message, kVideoResyncTag))
        return false;
    if (!state.datagram || base_of(message, kVideoResyncTag.size()) != state.base_number)
        return false;
    state.datagram = false;
    state.keyframe_wait = true;
    state.last_datagram_frame.reset();
    state.run_since.reset();
    state.wait_since = now;
    std::erase_if(state.resyncs, [&](auto at) { return now - at >= kResyncBurstWindow; });
    state.resyncs.push_back(now);
    if (state.resyncs.size() >= kResyncBurst) hold_on_stream(state, now);
    return true;
}

VideoWaitEnd expire_video_waits(VideoPathState& state, VideoPathState::Clock::time_point now,
                                std::chrono::nanoseconds limit) {
    if (!state.wait_since || now - *state.wait_since < limit) return VideoWaitEnd::None;
    if (state.baseline_wait) {
        state.bases_expired += 1;
        if (state.bases_confirmed == 0 && state.bases_expired >= kUnconfirmedBaseLimit)
            state.datagrams_refused = true;
        hold_on_stream(state, now);
        state.wait_since = now;  // the key-frame wait that follows has its own deadline
        return VideoWaitEnd::BaseUnconfirmed;
    }
    if (state.keyframe_wait) {
        // Frames that follow go on the stream; the next key frame is asked for again.
        state.keyframe_wait = false;
        state.datagram = false;
        state.reliable_fallback = true;
        state.fallback_deadline = now + kReliableFallbackTime;
        state.last_datagram_frame.reset();
        state.wait_since.reset();
        return VideoWaitEnd::KeyFrameMissing;
    }
    state.wait_since.reset();
    return VideoWaitEnd::None;
}

bool expire_datagram_run(VideoPathState& state, VideoPathState::Clock::time_point now) {
    if (!state.datagram || !state.last_datagram_frame ||
        now - *state.last_datagram_frame < kDatagramIdleLimit)
        return false;
    state.datagram = false;
    state.keyframe_wait = true;
    state.last_datagram_frame.reset();
    state.run_since.reset();
    state.wait_since = now;
    return true;
}

void allow_turbo_fragments(VideoPathState& state) { state.max_fragments = kTurboMaxFragments; }

void reset_video_path_keep_limit(VideoPathState& state) {
    const auto limit = state.max_fragments;
    state = VideoPathState{};
    state.max_fragments = limit;
}

}  // namespace qm
