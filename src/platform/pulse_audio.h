#pragma once
// The sound devices under the system-sound feature: the default output's mix as a loopback
// source (the monitor of the sound server's default sink) and a 16-bit stereo output stream.
// Both sit behind small interfaces so that the callers' logic can run on fake devices; the one
// implementation talks to PulseAudio: the capture through its simple API after one
// introspection query for the sink's own format, the output through its asynchronous API.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/bytes.h"

namespace qm {

// How a device stores one sample.
enum class SoundSampleKind {
    Integer,  // signed little-endian integers
    Float,    // little-endian IEEE floats
    Other,    // anything else (companded, big-endian, unsigned ...)
};

// The format a device mixes in, as it reports it.
struct SoundMixFormat {
    SoundSampleKind kind = SoundSampleKind::Integer;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;         // frames a second
    std::uint32_t block_align = 0;  // bytes a frame

    bool operator==(const SoundMixFormat&) const = default;
};

// A failed sound-server call: a negative code (the server's error number, negated) and an
// English detail for logs.
struct SoundDeviceError {
    std::int32_t code = -1;
    std::string detail;
};

template <class T>
using SoundResult = std::expected<T, SoundDeviceError>;

// One read of captured sound. data holds frames x block_align bytes, or is empty when the device
// gave no data for these frames; it stays valid until the next read.
struct CapturedSound {
    std::uint32_t frames = 0;
    bool silent = false;  // the device marked these frames as silence
    ByteView data;
};

// A running capture; destroying it stops and releases it.
class SoundCaptureStream {
public:
    virtual ~SoundCaptureStream() = default;
    // The next captured frames. Blocks for at most about one device period (10 ms) while the
    // server runs; zero frames means nothing was ready yet.
    virtual SoundResult<CapturedSound> read() = 0;
};

// What the default output plays, captured as it leaves the mixer.
class SoundLoopbackSource {
public:
    virtual ~SoundLoopbackSource() = default;
    // The output's mix format. Asks the device each time. (PulseAudio: the sink's rate and
    // channels, and its sample format when that is 16- or 32-bit integers or 32-bit floats;
    // other sample formats are captured as 32-bit floats, converted by the server.)
    virtual SoundResult<SoundMixFormat> mix_format() = 0;
    // Starts capturing in the given format (one that mix_format reported).
    virtual SoundResult<std::unique_ptr<SoundCaptureStream>> start(
        const SoundMixFormat& format) = 0;
};

// One open output stream of interleaved 16-bit little-endian stereo frames at a fixed rate.
// Destroying it stops the sound at once and discards what is still queued.
class SoundOutputStream {
public:
    virtual ~SoundOutputStream() = default;
    // Frames the device has finished with since the stream was opened: taken from the queue
    // into its own mix (never decreases; the frames before it need no more keeping).
    virtual SoundResult<std::uint64_t> played_frames() = 0;
    // Queues the frames behind those already queued and returns without waiting for them to
    // play; the caller keeps the queue short.
    virtual SoundResult<void> write(ByteView frames) = 0;
};

class SoundOutputDevice {
public:
    virtual ~SoundOutputDevice() = default;
    // Opens a new output stream at the rate (frames a second).
    virtual SoundResult<std::unique_ptr<SoundOutputStream>> open(std::uint32_t rate) = 0;
};

// The loopback of the sound server's sink: the default sink when sink is empty. The server is
// the one the environment names (PULSE_SERVER), else the user's own.
std::unique_ptr<SoundLoopbackSource> pulse_loopback_source(std::string sink = {});

// Output streams on the sound server's sink: the default sink when sink is empty.
std::unique_ptr<SoundOutputDevice> pulse_output_device(std::string sink = {});

}  // namespace qm
