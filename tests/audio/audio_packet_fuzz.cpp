// libFuzzer target: arbitrary datagram payloads against the sound packet parser and the
// playback state machine (Opus decoding included) on a silent fake output.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "audio/audio_packet.h"
#include "audio/audio_playback.h"

namespace {

class NullOutput final : public qm::SoundOutputDevice {
public:
    qm::SoundResult<std::unique_ptr<qm::SoundOutputStream>> open(std::uint32_t rate) override {
        if (rate < qm::kMinSoundRate || rate > qm::kMaxSoundRate) std::abort();
        return std::make_unique<Stream>();
    }

private:
    class Stream final : public qm::SoundOutputStream {
    public:
        qm::SoundResult<std::uint64_t> played_frames() override { return played_ += 240; }
        qm::SoundResult<void> write(qm::ByteView frames) override {
            if (frames.empty() || frames.size() % 4 != 0) std::abort();
            return {};
        }

    private:
        std::uint64_t played_ = 0;
    };
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is a run of packets, each behind a two-byte length.
    NullOutput device;
    qm::AudioPlayback player(device);
    auto now = qm::AudioInstant{} + std::chrono::seconds(1);
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        std::size_t n = (static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1]) % 1024;
        pos += 2;
        n = std::min(n, size - pos);
        qm::ByteView packet(data + pos, n);
        pos += n;
        auto parsed = qm::parse_audio_packet(packet);
        if (parsed && (parsed->payload.size() + (parsed->opus ? 16 : 20) != n)) std::abort();
        player.accept(now, packet);
        now += std::chrono::milliseconds(n % 40);
        while (player.next_step(now).play_now) {
            if (!player.play_one()) std::abort();
        }
    }
    return 0;
}
