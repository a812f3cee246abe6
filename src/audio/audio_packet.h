#pragma once
// The two sound packets that the host sends as datagrams, one per slice of captured sound:
//   Opus: "QMOPUS01", u64 sequence number, one Opus packet of 1 to 480 bytes (10 ms of 48 kHz
//         stereo): 17 to 496 bytes in all;
//   PCM:  "QMAUDIO1", u64 sequence number, u32 rate in Hz (8000..192000), 1 to 240 frames of
//         16-bit little-endian stereo, left then right: 24 to 980 bytes, 20 + a multiple of 4.
// Integers are big-endian. The sequence numbers of one capture strictly increase.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

inline constexpr std::string_view kOpusPacketTag = "QMOPUS01";
inline constexpr std::string_view kPcmPacketTag = "QMAUDIO1";

inline constexpr std::size_t kOpusPacketHeader = 16;  // tag and sequence number
inline constexpr std::size_t kPcmPacketHeader = 20;   // tag, sequence number and rate
inline constexpr std::size_t kMaxOpusPayload = 480;
inline constexpr std::size_t kMaxPcmFrames = 240;
inline constexpr std::size_t kMinOpusPacket = kOpusPacketHeader + 1;                // 17
inline constexpr std::size_t kMaxOpusPacket = kOpusPacketHeader + kMaxOpusPayload;  // 496
inline constexpr std::size_t kMinPcmPacket = kPcmPacketHeader + 4;                  // 24
inline constexpr std::size_t kMaxPcmPacket = kPcmPacketHeader + 4 * kMaxPcmFrames;  // 980
inline constexpr std::uint32_t kMinSoundRate = 8000;
inline constexpr std::uint32_t kMaxSoundRate = 192000;
inline constexpr std::uint32_t kOpusRate = 48000;
// Frames in one Opus packet (10 ms at 48 kHz).
inline constexpr std::size_t kOpusFrames = 480;

// One received sound packet.
struct AudioPacket {
    std::uint64_t sequence = 0;
    std::uint32_t rate = 0;  // 48000 for Opus
    bool opus = false;
    ByteView payload;  // the Opus packet, or the 16-bit stereo frames; borrows the input

    // Frames of sound the packet carries: 480 for Opus, else the payload's frame count.
    std::size_t frames() const { return opus ? kOpusFrames : payload.size() / 4; }
};

// The Opus packet with its header. The Opus packet must be 1 to 480 bytes.
Result<Bytes> make_opus_packet(std::uint64_t sequence, ByteView opus);

// The PCM packet for 1 to 240 frames of interleaved stereo samples at a rate in 8000..192000.
Result<Bytes> make_pcm_packet(std::uint64_t sequence, std::uint32_t rate,
                              std::span<const std::int16_t> stereo);

// Reads a sound packet. A PCM rate outside 8000..192000 gives "Неверная частота звука";
// anything else that is not one of the two packets gives "Неверный пакет звука".
Result<AudioPacket> parse_audio_packet(ByteView bytes);

}  // namespace qm
