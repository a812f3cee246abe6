#include "audio/audio_packet.h"

#include <string>

#include "audio/audio_texts.h"

namespace qm {

Result<Bytes> make_opus_packet(std::uint64_t sequence, ByteView opus) {
    if (opus.empty() || opus.size() > kMaxOpusPayload) {
        return fail(ErrorKind::InvalidInput, "opus packet must hold 1 to 480 bytes");
    }
    Bytes out;
    out.reserve(kOpusPacketHeader + opus.size());
    ByteWriter(out).text(kOpusPacketTag).u64(sequence).bytes(opus);
    return out;
}

Result<Bytes> make_pcm_packet(std::uint64_t sequence, std::uint32_t rate,
                              std::span<const std::int16_t> stereo) {
    if (stereo.empty() || stereo.size() % 2 != 0 || stereo.size() > 2 * kMaxPcmFrames) {
        return fail(ErrorKind::InvalidInput, "pcm packet must hold 1 to 240 stereo frames");
    }
    if (rate < kMinSoundRate || rate > kMaxSoundRate) {
        return fail(ErrorKind::InvalidInput, "pcm packet rate must lie in 8000..192000");
    }
    Bytes out;
    out.reserve(kPcmPacketHeader + 2 * stereo.size());
    ByteWriter w(out);
    w.text(kPcmPacketTag).u64(sequence).u32(rate);
    for (std::int16_t s : stereo) {
        auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

Result<AudioPacket> parse_audio_packet(ByteView bytes) {
    ByteReader r(bytes);
    if (bytes.size() >= kMinOpusPacket && bytes.size() <= kMaxOpusPacket &&
        r.skip_prefix(as_bytes(kOpusPacketTag))) {
        AudioPacket p;
        p.opus = true;
        p.sequence = *r.u64();
        p.rate = kOpusRate;
        p.payload = r.rest();
        return p;
    }
    if (bytes.size() >= kMinPcmPacket && bytes.size() <= kMaxPcmPacket && bytes.size() % 4 == 0 &&
        r.skip_prefix(as_bytes(kPcmPacketTag))) {
        AudioPacket p;
        p.sequence = *r.u64();
        p.rate = *r.u32();
        if (p.rate < kMinSoundRate || p.rate > kMaxSoundRate) {
            return fail(ErrorKind::InvalidData, std::string(kAudioRateInvalid));
        }
        p.payload = r.rest();
        return p;
    }
    return fail(ErrorKind::InvalidData, std::string(kAudioPacketInvalid));
}

}  // namespace qm
