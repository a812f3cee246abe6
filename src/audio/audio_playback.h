#pragma once
// The viewer's sound playback: a thread of its own takes the host's sound packets, keeps a small
// jitter buffer ordered by sequence number, starts playing once about 50 ms are buffered, decodes
// Opus and plays 16-bit stereo, reopening the output when the rate changes. Late, duplicate and
// excess packets are dropped rather than delaying the sound.
//
// AudioPlayback is the state machine on a given clock reading and output device; the thread
// body drives it with the steady clock and the packet channel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/opus_codec.h"
#include "core/bytes.h"
#include "core/error.h"
#include "platform/pulse_audio.h"
#include "runtime/channel.h"

namespace qm {

using AudioInstant = std::chrono::steady_clock::time_point;

// Capacity of the packet channel into the playback thread, and of the jitter buffer.
inline constexpr std::size_t kAudioPlaybackQueue = 24;
inline constexpr std::size_t kJitterBufferLimit = 24;

// Blocks the output may hold at once: 8 for Opus, ceil(rate / 3000) clamped to 4..30 for PCM.
std::size_t device_buffer_limit(bool opus, std::uint32_t rate);

// Fades a block in over its first min(frames, rate / 333) frames (about 3 ms): each sample of
// frame i is scaled by i / k, multiplied first and then divided, truncating.
void fade_in(std::span<std::int16_t> stereo, std::uint32_t rate);

// What became of an arriving packet.
enum class PacketVerdict {
    Stored,
    Invalid,    // not a sound packet
    Late,       // not above the last played sequence number
    Full,       // the jitter buffer already holds 24 packets
    Duplicate,  // a packet with this number is already buffered
};

// The thread's next move: play one packet now, or wait for a packet until the deadline (without
// limit when there is none).
struct PlaybackStep {
    bool play_now = false;
    std::optional<AudioInstant> wait_until;
};

class AudioPlayback {
public:
    explicit AudioPlayback(SoundOutputDevice& device) : device_(device) {}
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    // Buffering: play when 50 ms of sound are buffered or the oldest packet waited over 55 ms.
    // Playing: play when more than one packet is buffered or the oldest waited over 10 ms.
    // An empty buffer waits without limit.
    PlaybackStep next_step(AudioInstant now) const;

    // Takes a packet that arrived at now. A first packet after more than 80 ms without any,
    // with the buffer empty, starts buffering again.
    PacketVerdict accept(AudioInstant now, ByteView bytes);

    // Plays the buffered packet with the lowest sequence number (nothing when none is buffered).
    // A packet that does not decode, or that finds the output holding its limit, is dropped.
    // Errors end the playback: "Не удалось открыть динамики", "Не удалось подготовить
    // аудиобуфер" (the output's position cannot be read), "Не удалось воспроизвести звук", or
    // the Opus decoder's text.
    Result<void> play_one();

    bool playing() const { return playing_; }
    std::size_t buffered() const { return buffer_.size(); }
    std::optional<std::uint64_t> last_played() const { return last_played_; }
    // Blocks handed to the output that it had not finished at the last look.
    std::size_t handed() const { return handed_.size(); }
    std::optional<std::uint32_t> output_rate() const {
        return output_ ? std::optional<std::uint32_t>(output_rate_) : std::nullopt;
    }

private:
    struct Entry {
        AudioInstant arrival;
        bool opus = false;
        std::uint32_t rate = 0;
        Bytes payload;
    };

    void close_output();

    SoundOutputDevice& device_;
    std::map<std::uint64_t, Entry> buffer_;
    bool playing_ = false;
    std::optional<std::uint64_t> last_played_;
    std::optional<AudioInstant> last_arrival_;
    std::unique_ptr<SoundOutputStream> output_;
    std::uint32_t output_rate_ = 0;
    std::uint64_t written_frames_ = 0;
    std::deque<std::uint64_t> handed_;  // end position (frames written) of each handed block
    std::optional<OpusPacketDecoder> decoder_;
};

// Receives the texts that end the playback (the session shows them as the sound status).
using AudioStatusSink = std::function<void(std::string)>;

// The playback thread body on the default output: plays the packets from the channel until its
// sending side is gone; an output or decoder failure ends it after one status text.
void audio_playback_thread(Receiver<Bytes> packets, AudioStatusSink status);

// The same loop on a given output device.
void run_audio_playback(const Receiver<Bytes>& packets, const AudioStatusSink& status,
                        SoundOutputDevice& device);

}  // namespace qm
