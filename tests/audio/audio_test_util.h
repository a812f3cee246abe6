#pragma once
// Fakes of the sound devices and small builders shared by the sound tests.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "audio/audio_packet.h"
#include "core/bytes.h"
#include "platform/pulse_audio.h"

namespace qm::test {

// One scripted read of the fake loopback.
struct FakeRead {
    std::uint32_t frames = 0;
    bool silent = false;
    Bytes data;
};

// What the fake loopback shares with its test: how many streams are open.
struct FakeLoopbackState {
    std::atomic<int> open_streams{0};
    std::atomic<int> reads{0};
};

// A loopback that reports a fixed format and plays back a script of reads; after the script it
// fails with end_error, or reports "nothing ready" for ever.
class FakeLoopback final : public SoundLoopbackSource {
public:
    SoundMixFormat format;
    std::optional<SoundDeviceError> format_error;
    std::optional<SoundDeviceError> start_error;
    std::vector<FakeRead> script;
    std::optional<SoundDeviceError> end_error;
    std::shared_ptr<FakeLoopbackState> state = std::make_shared<FakeLoopbackState>();

    SoundResult<SoundMixFormat> mix_format() override {
        if (format_error) return std::unexpected(*format_error);
        return format;
    }

    SoundResult<std::unique_ptr<SoundCaptureStream>> start(const SoundMixFormat&) override {
        if (start_error) return std::unexpected(*start_error);
        return std::make_unique<Stream>(*this);
    }

private:
    class Stream final : public SoundCaptureStream {
    public:
        explicit Stream(FakeLoopback& owner) : owner_(owner), state_(owner.state) {
            ++state_->open_streams;
        }
        ~Stream() override { --state_->open_streams; }
        SoundResult<CapturedSound> read() override {
            ++state_->reads;
            if (next_ < owner_.script.size()) {
                const FakeRead& r = owner_.script[next_++];
                return CapturedSound{r.frames, r.silent, ByteView(r.data)};
            }
            if (owner_.end_error) return std::unexpected(*owner_.end_error);
            return CapturedSound{};
        }

    private:
        FakeLoopback& owner_;
        std::shared_ptr<FakeLoopbackState> state_;
        std::size_t next_ = 0;
    };
};

inline SoundMixFormat float_format(std::uint32_t rate, std::uint16_t channels) {
    return SoundMixFormat{SoundSampleKind::Float, 32, channels, rate, 4u * channels};
}
inline SoundMixFormat int16_format(std::uint32_t rate, std::uint16_t channels) {
    return SoundMixFormat{SoundSampleKind::Integer, 16, channels, rate, 2u * channels};
}

inline void put_f32(Bytes& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}
inline void put_i16(Bytes& out, std::int16_t v) {
    auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
}

// frames of a sine at freq Hz with the amplitude, as 32-bit floats on every channel.
inline Bytes float_sine(std::uint32_t frames, std::uint16_t channels, double rate, double freq,
                        double amplitude, std::uint64_t first_frame = 0) {
    Bytes out;
    for (std::uint64_t i = first_frame; i < first_frame + frames; ++i) {
        float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
        for (int c = 0; c < channels; ++c) put_f32(out, v);
    }
    return out;
}

// Reads the little-endian 16-bit samples of a PCM packet's payload.
inline std::vector<std::int16_t> samples_of(ByteView le) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < le.size(); i += 2) {
        out.push_back(
            static_cast<std::int16_t>(static_cast<std::uint16_t>(le[i] | (le[i + 1] << 8))));
    }
    return out;
}

// The relative power of the frequency in the samples (Goertzel), normalised so that a sine of
// amplitude a gives about a.
inline double goertzel_amplitude(const std::vector<double>& samples, double rate, double freq) {
    const double w = 2 * std::numbers::pi * freq / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double x : samples) {
        double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

}  // namespace qm::test
