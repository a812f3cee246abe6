#include "audio/opus_codec.h"

#include <string>

#include <opus.h>

#include "audio/audio_packet.h"

namespace qm {
namespace {

constexpr int kChannels = 2;
constexpr opus_int32 kBitrate = 128000;

}  // namespace

void OpusEncoderFree::operator()(OpusEncoder* e) const {
    opus_encoder_destroy(e);
}
void OpusDecoderFree::operator()(OpusDecoder* d) const {
    opus_decoder_destroy(d);
}

Result<OpusPacketEncoder> new_opus_encoder() {
    int error = OPUS_OK;
    OpusPacketEncoder state;
    state.encoder.reset(opus_encoder_create(static_cast<opus_int32>(kOpusRate), kChannels,
                                            OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
    if (!state.encoder || error != OPUS_OK) {
        return fail(ErrorKind::Other, opus_strerror(error == OPUS_OK ? OPUS_ALLOC_FAIL : error));
    }
    error = opus_encoder_ctl(state.encoder.get(), OPUS_SET_BITRATE(kBitrate));
    if (error != OPUS_OK) return fail(ErrorKind::Other, opus_strerror(error));
    state.pending.reserve(1920);
    return state;
}

Result<std::optional<Bytes>> encode_opus_frames(OpusPacketEncoder& state, std::uint64_t sequence) {
    constexpr std::size_t samples = kOpusFrames * kChannels;
    if (state.pending.size() < samples) return std::optional<Bytes>();
    unsigned char out[kMaxOpusPayload];
    opus_int32 n =
        opus_encode(state.encoder.get(), state.pending.data(), static_cast<int>(kOpusFrames), out,
                    static_cast<opus_int32>(kMaxOpusPayload));
    state.pending.erase(state.pending.begin(),
                        state.pending.begin() + static_cast<std::ptrdiff_t>(samples));
    if (n < 0) return fail(ErrorKind::Other, opus_strerror(n));
    auto packet = make_opus_packet(sequence, ByteView(out, static_cast<std::size_t>(n)));
    if (!packet) return fail(packet.error());
    return std::optional<Bytes>(std::move(*packet));
}

Result<OpusPacketDecoder> OpusPacketDecoder::create() {
    int error = OPUS_OK;
    OpusPacketDecoder d;
    d.decoder_.reset(opus_decoder_create(static_cast<opus_int32>(kOpusRate), kChannels, &error));
    if (!d.decoder_ || error != OPUS_OK) {
        return fail(ErrorKind::Other, opus_strerror(error == OPUS_OK ? OPUS_ALLOC_FAIL : error));
    }
    return d;
}

std::optional<std::vector<std::int16_t>> OpusPacketDecoder::decode(ByteView opus) {
    if (opus.empty() || opus.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    std::vector<std::int16_t> pcm(kOpusFrames * kChannels);
    int n = opus_decode(decoder_.get(), opus.data(), static_cast<opus_int32>(opus.size()),
                        pcm.data(), static_cast<int>(kOpusFrames), 0);
    if (n != static_cast<int>(kOpusFrames)) return std::nullopt;
    return pcm;
}

}  // namespace qm
