#pragma once
// Opus for system sound: the sender's encoder with its pending samples, cut into 10 ms packets,
// and the receiver's decoder. Both run at 48000 Hz stereo.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

struct OpusEncoder;
struct OpusDecoder;

namespace qm {

struct OpusEncoderFree {
    void operator()(OpusEncoder* e) const;
};
struct OpusDecoderFree {
    void operator()(OpusDecoder* d) const;
};

// The sender's encoder state: a restricted-low-delay Opus encoder and the interleaved 16-bit
// samples that wait for the next packet.
struct OpusPacketEncoder {
    std::unique_ptr<OpusEncoder, OpusEncoderFree> encoder;
    std::vector<std::int16_t> pending;
};

// A new encoder (48000 Hz, 2 channels, restricted low delay, 128 kbit/s), or the codec's error
// text.
Result<OpusPacketEncoder> new_opus_encoder();

// With at least 960 samples pending, encodes the first 960 (480 frames, 10 ms) into one
// "QMOPUS01" packet with the sequence number and removes them; with fewer, gives nothing. An
// encoder failure gives the codec's error text.
Result<std::optional<Bytes>> encode_opus_frames(OpusPacketEncoder& state, std::uint64_t sequence);

// The receiver's decoder (48000 Hz, 2 channels).
class OpusPacketDecoder {
public:
    // A new decoder, or the codec's error text.
    static Result<OpusPacketDecoder> create();

    // Decodes one Opus packet of exactly 480 frames into 960 interleaved samples; a packet that
    // fails to decode or holds another frame count gives nothing.
    std::optional<std::vector<std::int16_t>> decode(ByteView opus);

private:
    std::unique_ptr<OpusDecoder, OpusDecoderFree> decoder_;
};

}  // namespace qm
