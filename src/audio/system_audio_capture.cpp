#include "audio/system_audio_capture.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/audio_packet.h"
#include "audio/audio_texts.h"
#include "audio/opus_codec.h"

namespace qm {
namespace {

// The device had nothing ready: look again after this long.
constexpr auto kIdlePoll = std::chrono::milliseconds(3);
// How long the final failure text may wait for room in the channel.
constexpr auto kFinalItemWait = std::chrono::milliseconds(500);
constexpr auto kFinalItemRetry = std::chrono::milliseconds(5);

std::int16_t read_i16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

std::int16_t read_sample(const std::uint8_t* p, const SoundMixFormat& f) {
    if (f.kind == SoundSampleKind::Float) {
        std::uint32_t bits =
            static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        float v = std::bit_cast<float>(bits);
        if (std::isnan(v)) return 0;
        double scaled = static_cast<double>(std::clamp(v, -1.0f, 1.0f)) * 32767.0;
        return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
    }
    if (f.bits_per_sample == 32) return read_i16(p + 2);
    return read_i16(p);
}

std::string device_failure_text(const SoundDeviceError& e) {
    return audio_device_error_text(e.code < 0 ? e.code : -1).value_or(std::string());
}

// Offers an item without waiting; false once the channel is closed.
bool offer(const Sender<AudioCaptureItem>& items, AudioCaptureItem item) {
    auto sent = items.try_send(std::move(item));
    return sent || sent.error().error != SendError::Closed;
}

// The last word of a capture: waits a little for room instead of dropping it.
void deliver_failure(const Sender<AudioCaptureItem>& items, std::string text) {
    auto deadline = std::chrono::steady_clock::now() + kFinalItemWait;
    AudioCaptureItem item(std::move(text));
    for (;;) {
        auto sent = items.try_send(std::move(item));
        if (sent || sent.error().error == SendError::Closed) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
        item = std::move(sent.error().value);
        std::this_thread::sleep_for(kFinalItemRetry);
    }
}

std::uint64_t now_microseconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// Runs one capture; gives the failure text that ended it, or nothing when it was stopped.
std::optional<std::string> run_capture(const std::atomic<bool>& stop,
                                       const Sender<AudioCaptureItem>& items,
                                       SoundLoopbackSource& source) {
    auto format = source.mix_format();
    if (!format) return device_failure_text(format.error());
    if (!is_supported_mix_format(*format)) return std::string(kAudioFormatUnsupported);
    auto stream = source.start(*format);
    if (!stream) return device_failure_text(stream.error());

    if (!offer(items, Bytes{})) return std::nullopt;
    std::uint64_t sequence = now_microseconds();

    std::optional<OpusPacketEncoder> opus;
    if (format->rate == kOpusRate) {
        auto encoder = new_opus_encoder();
        if (!encoder) return encoder.error().text;
        opus.emplace(std::move(*encoder));
    }

    const std::size_t align = format->block_align;
    std::vector<std::int16_t> slice;
    slice.reserve(2 * kAudioSliceFrames);
    while (!stop.load(std::memory_order_relaxed) && !items.is_closed()) {
        auto got = (*stream)->read();
        if (!got) return device_failure_text(got.error());
        const std::size_t n = got->frames;
        if (n == 0) {
            std::this_thread::sleep_for(kIdlePoll);
            continue;
        }
        if (n > format->rate || (!got->data.empty() && got->data.size() < n * align)) {
            return std::string(kAudioBufferSizeInvalid);
        }
        for (std::size_t first = 0; first < n; first += kAudioSliceFrames) {
            const std::size_t count = std::min(kAudioSliceFrames, n - first);
            ByteView data =
                got->data.empty() ? ByteView() : got->data.subspan(first * align, count * align);
            if (!opus) {
                slice.clear();
                append_stereo16(data, count, *format, got->silent, slice);
                auto packet = make_pcm_packet(sequence, format->rate, slice);
                if (!packet) return packet.error().text;
                offer(items, std::move(*packet));
                ++sequence;
                continue;
            }
            append_stereo16(data, count, *format, got->silent, opus->pending);
            ++sequence;
            auto packet = encode_opus_frames(*opus, sequence);
            if (!packet) return packet.error().text;
            if (*packet) offer(items, std::move(**packet));
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> audio_device_error_text(std::int32_t code) {
    if (code >= 0) return std::nullopt;
    return fmt::format("{}{:08X}", kAudioDeviceErrorPrefix, static_cast<std::uint32_t>(code));
}

bool is_supported_mix_format(const SoundMixFormat& f) {
    if (f.rate < kMinSoundRate || f.rate > kMaxSoundRate) return false;
    if (f.channels < 1 || f.channels > 8) return false;
    if (f.block_align != static_cast<std::uint32_t>(f.bits_per_sample / 8) * f.channels)
        return false;
    switch (f.kind) {
        case SoundSampleKind::Integer: return f.bits_per_sample == 16 || f.bits_per_sample == 32;
        case SoundSampleKind::Float: return f.bits_per_sample == 32;
        case SoundSampleKind::Other: return false;
    }
    return false;
}

void append_stereo16(ByteView data, std::size_t frames, const SoundMixFormat& f, bool silent,
                     std::vector<std::int16_t>& out) {
    if (silent || data.empty()) {
        out.insert(out.end(), 2 * frames, 0);
        return;
    }
    const std::size_t width = f.bits_per_sample / 8;
    const std::size_t right = f.channels >= 2 ? width : 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = data.data() + i * f.block_align;
        out.push_back(read_sample(frame, f));
        out.push_back(read_sample(frame + right, f));
    }
}

void system_audio_capture_thread(AudioStopFlag stop, Sender<AudioCaptureItem> items,
                                 std::unique_ptr<SoundLoopbackSource> source) {
    std::optional<std::string> failure;
    if (source) {
        failure = run_capture(*stop, items, *source);
        source.reset();
    } else {
        failure = audio_device_error_text(-1);
    }
    if (failure) deliver_failure(items, std::move(*failure));
    items = Sender<AudioCaptureItem>();
}

SystemAudioCapture start_system_audio_capture() {
    return start_system_audio_capture(pulse_loopback_source());
}

SystemAudioCapture start_system_audio_capture(std::unique_ptr<SoundLoopbackSource> source) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = make_channel<AudioCaptureItem>(kAudioCaptureQueue);
    Sender<AudioCaptureItem> keep = tx;
    try {
        std::thread(system_audio_capture_thread, stop, std::move(tx), std::move(source)).detach();
    } catch (const std::system_error&) {
        (void)keep.try_send(std::string(kAudioCaptureNotStarted));
    }
    return SystemAudioCapture{std::move(stop), std::move(rx)};
}

}  // namespace qm
