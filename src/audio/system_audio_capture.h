#pragma once
// The host's system-sound capture: a thread of its own records the default output's mix,
// reduces it to 16-bit stereo and cuts it into sound packets, Opus when the output mixes at
// 48000 Hz and PCM otherwise. It hands them to the session through a small channel and never
// waits for it: a full channel loses the newest packet, so a stalled network loses sound rather
// than delaying it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "platform/pulse_audio.h"
#include "runtime/channel.h"

namespace qm {

// One message of the capture thread: packet bytes (an empty packet: capture has started), or
// the text of the failure that ended the capture.
using AudioCaptureItem = std::variant<Bytes, std::string>;

inline constexpr std::size_t kAudioCaptureQueue = 8;
// Frames in one captured slice; each slice advances the sequence number by one.
inline constexpr std::size_t kAudioSliceFrames = 240;

using AudioStopFlag = std::shared_ptr<std::atomic<bool>>;

// What the session keeps of a running capture: setting stop ends the thread on its next pass,
// as does dropping items.
struct SystemAudioCapture {
    AudioStopFlag stop;
    Receiver<AudioCaptureItem> items;
};

// Starts a capture of the default output on a new detached thread, with a new stop flag, an
// 8-item channel and a new sequence counter. A thread that cannot be made leaves one failure
// text in the channel.
SystemAudioCapture start_system_audio_capture();
// The same on another loopback source (a chosen sink, or a fake in tests).
SystemAudioCapture start_system_audio_capture(std::unique_ptr<SoundLoopbackSource> source);

// The thread body: captures until stop is set or items is closed. It offers the started item,
// then the packets; a failure ends it with its text, which waits briefly for room so that the
// receiver learns why the sound stopped. On a stop nothing more is sent. The source is released
// before the channel end is dropped.
void system_audio_capture_thread(AudioStopFlag stop, Sender<AudioCaptureItem> items,
                                 std::unique_ptr<SoundLoopbackSource> source);

// For a negative device code, "Аудиоустройство: 0x" and its 32 bits as 8 upper-case hexadecimal
// digits; nothing for other codes.
std::optional<std::string> audio_device_error_text(std::int32_t code);

// True when the capture can take the format: 8000..192000 frames a second, 1 to 8 channels,
// frame size = bits / 8 x channels, and 16- or 32-bit integers or 32-bit floats.
bool is_supported_mix_format(const SoundMixFormat& format);

// Appends frames frames of device data in a supported format to out as interleaved 16-bit stereo:
// left from the first channel, right from the second (the first again on a mono device); 16-bit
// samples unchanged, 32-bit integers by their upper 16 bits, floats clamped to -1..1, scaled by
// 32767 and truncated (a NaN reads as 0). Silent or empty data gives zeros. data, when not empty,
// holds at least frames x block_align bytes.
void append_stereo16(ByteView data, std::size_t frames, const SoundMixFormat& format, bool silent,
                     std::vector<std::int16_t>& out);

}  // namespace qm
