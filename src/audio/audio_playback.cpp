#include "audio/audio_playback.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "audio/audio_packet.h"
#include "audio/audio_texts.h"

namespace qm {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::int64_t kStartBufferedUs = 50000;
constexpr auto kStartWaitLimit = milliseconds(55);
constexpr auto kPlayingWaitLimit = milliseconds(10);
constexpr auto kArrivalGap = milliseconds(80);
constexpr std::size_t kOpusOutputBlocks = 8;

Error playback_error(std::string_view text) {
    return Error{ErrorKind::Other, std::string(text)};
}

std::vector<std::int16_t> samples_of(ByteView le) {
    std::vector<std::int16_t> out(le.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(le[2 * i] | (le[2 * i + 1] << 8)));
    }
    return out;
}

Bytes bytes_of(std::span<const std::int16_t> samples) {
    Bytes out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto u = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<std::uint8_t>(u);
        out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return out;
}

}  // namespace

std::size_t device_buffer_limit(bool opus, std::uint32_t rate) {
    if (opus) return kOpusOutputBlocks;
    std::size_t blocks = (static_cast<std::size_t>(rate) + 2999) / 3000;
    return std::clamp<std::size_t>(blocks, 4, 30);
}

void fade_in(std::span<std::int16_t> stereo, std::uint32_t rate) {
    const std::size_t frames = stereo.size() / 2;
    const std::size_t k = std::min<std::size_t>(frames, rate / 333);
    if (k == 0) return;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            std::int16_t& s = stereo[2 * i + c];
            s = static_cast<std::int16_t>(static_cast<std::int64_t>(s) *
                                          static_cast<std::int64_t>(i) /
                                          static_cast<std::int64_t>(k));
        }
    }
}

PlaybackStep AudioPlayback::next_step(AudioInstant now) const {
    if (buffer_.empty()) return PlaybackStep{};
    AudioInstant oldest = buffer_.begin()->second.arrival;
    for (const auto& [sequence, entry] : buffer_) oldest = std::min(oldest, entry.arrival);
    const auto age = now - oldest;
    if (!playing_) {
        std::int64_t buffered_us = 0;
        for (const auto& [sequence, entry] : buffer_) {
            buffered_us += entry.opus ? 10000
                                      : static_cast<std::int64_t>(entry.payload.size() / 4) *
                                            1000000 / entry.rate;
        }
        if (buffered_us >= kStartBufferedUs || age > kStartWaitLimit) return PlaybackStep{true, {}};
        return PlaybackStep{false, oldest + kStartWaitLimit};
    }
    if (buffer_.size() > 1 || age > kPlayingWaitLimit) return PlaybackStep{true, {}};
    return PlaybackStep{false, oldest + kPlayingWaitLimit};
}

PacketVerdict AudioPlayback::accept(AudioInstant now, ByteView bytes) {
    auto packet = parse_audio_packet(bytes);
    if (!packet) return PacketVerdict::Invalid;
    if (last_played_ && packet->sequence <= *last_played_) return PacketVerdict::Late;
    if (buffer_.size() >= kJitterBufferLimit) return PacketVerdict::Full;
    if (buffer_.empty() && last_arrival_ && now - *last_arrival_ > kArrivalGap) playing_ = false;
    last_arrival_ = now;
    Entry entry{now, packet->opus, packet->rate,
                Bytes(packet->payload.begin(), packet->payload.end())};
    if (!buffer_.emplace(packet->sequence, std::move(entry)).second)
        return PacketVerdict::Duplicate;
    return PacketVerdict::Stored;
}

void AudioPlayback::close_output() {
    output_.reset();
    handed_.clear();
    written_frames_ = 0;
    output_rate_ = 0;
}

Result<void> AudioPlayback::play_one() {
    if (buffer_.empty()) return {};
    auto node = buffer_.extract(buffer_.begin());
    last_played_ = node.key();
    playing_ = true;
    Entry& entry = node.mapped();

    std::vector<std::int16_t> block;
    std::uint32_t rate = entry.rate;
    if (entry.opus) {
        if (!decoder_) {
            auto decoder = OpusPacketDecoder::create();
            if (!decoder) return fail(decoder.error());
            decoder_.emplace(std::move(*decoder));
        }
        auto pcm = decoder_->decode(entry.payload);
        if (!pcm) return {};
        block = std::move(*pcm);
        rate = kOpusRate;
    } else {
        block = samples_of(entry.payload);
    }
    const std::size_t limit = device_buffer_limit(entry.opus, rate);

    if (!output_ || output_rate_ != rate) {
        close_output();
        auto opened = device_.open(rate);
        if (!opened) return fail(playback_error(kAudioSpeakersOpenFailed));
        output_ = std::move(*opened);
        output_rate_ = rate;
    }

    auto played = output_->played_frames();
    if (!played) return fail(playback_error(kAudioBufferPrepareFailed));
    while (!handed_.empty() && handed_.front() <= *played) handed_.pop_front();
    if (handed_.size() >= limit) return {};

    // The output ran dry (or this is its first block): start softly instead of with a click.
    if (handed_.empty()) fade_in(block, rate);
    Bytes bytes = bytes_of(block);
    if (!output_->write(bytes)) return fail(playback_error(kAudioPlayFailed));
    written_frames_ += block.size() / 2;
    handed_.push_back(written_frames_);
    return {};
}

void run_audio_playback(const Receiver<Bytes>& packets, const AudioStatusSink& status,
                        SoundOutputDevice& device) {
    AudioPlayback player(device);
    for (;;) {
        PlaybackStep step = player.next_step(std::chrono::steady_clock::now());
        if (step.play_now) {
            auto played = player.play_one();
            if (!played) {
                if (status) status(played.error().text);
                return;
            }
            continue;
        }
        auto got = step.wait_until ? packets.receive_blocking_until(*step.wait_until)
                                   : packets.receive_blocking();
        if (got) {
            player.accept(std::chrono::steady_clock::now(), *got);
            continue;
        }
        if (got.error() != ReceiveError::TimedOut) return;
    }
}

void audio_playback_thread(Receiver<Bytes> packets, AudioStatusSink status) {
    auto device = pulse_output_device();
    run_audio_playback(packets, status, *device);
}

}  // namespace qm
