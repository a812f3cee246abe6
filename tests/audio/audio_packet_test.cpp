// The sound packets, the capture's sample conversions and the Opus packet codec.

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opus.h>

#include "audio/audio_packet.h"
#include "audio/opus_codec.h"
#include "audio/system_audio_capture.h"
#include "audio_test_util.h"

namespace qm {
namespace {

using test::float_format;
using test::int16_format;

Bytes packet_of(std::string_view tag, std::size_t size, std::uint32_t rate = 44100) {
    Bytes b(size, 0);
    for (std::size_t i = 0; i < tag.size() && i < size; ++i)
        b[i] = static_cast<std::uint8_t>(tag[i]);
    if (size >= 16) store_u64_be(b.data() + 8, 0x0102030405060708ULL);
    if (size >= 20 && tag == kPcmPacketTag) store_u32_be(b.data() + 16, rate);
    return b;
}

TEST(AudioPacket, ParserAcceptsExactlyTheSizesAndRatesOfEachPacket) {
    const std::string bad_packet = "Неверный пакет звука";
    const std::string bad_rate = "Неверная частота звука";
    struct Case {
        std::string_view tag;
        std::size_t size;
        std::uint32_t rate;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {kOpusPacketTag, 16, 0, bad_packet},
        {kOpusPacketTag, 17, 0, ""},
        {kOpusPacketTag, 496, 0, ""},
        {kOpusPacketTag, 497, 0, bad_packet},
        {kOpusPacketTag, 980, 0, bad_packet},
        {kPcmPacketTag, 20, 44100, bad_packet},
        {kPcmPacketTag, 23, 44100, bad_packet},
        {kPcmPacketTag, 24, 44100, ""},
        {kPcmPacketTag, 25, 44100, bad_packet},
        {kPcmPacketTag, 980, 44100, ""},
        {kPcmPacketTag, 981, 44100, bad_packet},
        {kPcmPacketTag, 984, 44100, bad_packet},
        {kPcmPacketTag, 24, 7999, bad_rate},
        {kPcmPacketTag, 24, 8000, ""},
        {kPcmPacketTag, 24, 192000, ""},
        {kPcmPacketTag, 24, 192001, bad_rate},
        {kPcmPacketTag, 984, 7999, bad_packet},
        {"QMOPUS02", 100, 0, bad_packet},
        {"QMAUDIO2", 100, 44100, bad_packet},
        {"", 0, 0, bad_packet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tag << " " << c.size << " bytes, rate " << c.rate);
        auto bytes = packet_of(c.tag, c.size, c.rate);
        auto got = parse_audio_packet(bytes);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->sequence, 0x0102030405060708ULL);
        const bool opus = c.tag == kOpusPacketTag;
        EXPECT_EQ(got->opus, opus);
        EXPECT_EQ(got->rate, opus ? 48000u : c.rate);
        EXPECT_EQ(got->payload.size(), c.size - (opus ? 16 : 20));
    }
}

TEST(AudioPacket, WritersRefuseWhatTheParserWouldAndRoundTripTheRest) {
    // Opus payloads.
    EXPECT_FALSE(make_opus_packet(1, Bytes{}));
    EXPECT_FALSE(make_opus_packet(1, Bytes(481, 7)));
    for (std::size_t n : {std::size_t{1}, std::size_t{480}}) {
        auto packet = make_opus_packet(42, Bytes(n, 7));
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->size(), 16 + n);
        auto back = parse_audio_packet(*packet);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->opus);
        EXPECT_EQ(back->sequence, 42u);
        EXPECT_EQ(back->payload.size(), n);
    }
    // PCM frames and rates.
    EXPECT_FALSE(make_pcm_packet(1, 44100, std::vector<std::int16_t>{}));
    EXPECT_FALSE(make_pcm_packet(1, 44100, std::vector<std::int16_t>(3)));    // half a frame
    EXPECT_FALSE(make_pcm_packet(1, 44100, std::vector<std::int16_t>(482)));  // 241 frames
    EXPECT_FALSE(make_pcm_packet(1, 7999, std::vector<std::int16_t>(2)));
    EXPECT_FALSE(make_pcm_packet(1, 192001, std::vector<std::int16_t>(2)));
    std::vector<std::int16_t> frames(480);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<std::int16_t>(i * 131 - 30000);
    auto packet = make_pcm_packet(0xFFFFFFFFFFFFFFFEULL, 192000, frames);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 980u);
    EXPECT_EQ(as_text(ByteView(*packet).first(8)), "QMAUDIO1");
    EXPECT_EQ((*packet)[20], static_cast<std::uint8_t>(frames[0] & 0xFF));  // little-endian samples
    auto back = parse_audio_packet(*packet);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->opus);
    EXPECT_EQ(back->sequence, 0xFFFFFFFFFFFFFFFEULL);
    EXPECT_EQ(back->rate, 192000u);
    EXPECT_EQ(back->frames(), 240u);
    EXPECT_EQ(test::samples_of(back->payload), frames);
}

TEST(AudioCapture, MixFormatCheck) {
    struct Case {
        SoundMixFormat format;
        bool supported;
    };
    const Case cases[] = {
        {float_format(48000, 2), true},
        {int16_format(44100, 2), true},
        {SoundMixFormat{SoundSampleKind::Integer, 32, 2, 96000, 8}, true},
        {float_format(8000, 1), true},
        {float_format(192000, 8), true},
        {float_format(7999, 2), false},
        {float_format(192001, 2), false},
        {float_format(48000, 9), false},
        {float_format(48000, 0), false},
        {SoundMixFormat{SoundSampleKind::Integer, 24, 2, 48000, 6}, false},
        {SoundMixFormat{SoundSampleKind::Integer, 24, 2, 48000, 8}, false},  // 24 in 32 bits
        {SoundMixFormat{SoundSampleKind::Integer, 8, 2, 48000, 2}, false},
        {SoundMixFormat{SoundSampleKind::Float, 64, 2, 48000, 16}, false},
        {SoundMixFormat{SoundSampleKind::Float, 32, 2, 48000, 4}, false},  // frame size wrong
        {SoundMixFormat{SoundSampleKind::Other, 16, 2, 48000, 4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format.rate << " Hz, " << c.format.channels << " ch, "
                                        << c.format.bits_per_sample << " bits");
        EXPECT_EQ(is_supported_mix_format(c.format), c.supported);
    }
}

TEST(AudioCapture, ConversionToSixteenBitStereo) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto floats = [](std::initializer_list<float> v) {
        Bytes b;
        for (float f : v) test::put_f32(b, f);
        return b;
    };
    auto int16s = [](std::initializer_list<std::int16_t> v) {
        Bytes b;
        for (auto s : v) test::put_i16(b, s);
        return b;
    };
    struct Case {
        const char* name;
        SoundMixFormat format;
        Bytes data;
        std::size_t frames;
        bool silent;
        std::vector<std::int16_t> want;
    };
    const Case cases[] = {
        {"int16 stereo unchanged",
         int16_format(44100, 2),
         int16s({100, -200, 32767, -32768}),
         2,
         false,
         {100, -200, 32767, -32768}},
        {"int16 mono duplicated",
         int16_format(44100, 1),
         int16s({1234, -5}),
         2,
         false,
         {1234, 1234, -5, -5}},
        {"int32 upper half",
         SoundMixFormat{SoundSampleKind::Integer, 32, 2, 48000, 8},
         Bytes{0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0xFF, 0xFF},
         1,
         false,
         {0x1234, -1}},
        {"float clamped and truncated",
         float_format(48000, 2),
         floats({1.5f, -1.0f, 0.5f, -0.5f, -2.0f, 0.0f}),
         3,
         false,
         {32767, -32767, 16383, -16383, -32767, 0}},
        {"float NaN reads as silence",
         float_format(48000, 2),
         floats({nan, 0.25f}),
         1,
         false,
         {0, 8191}},
        {"first two of six channels",
         float_format(48000, 6),
         floats({0.5f, -0.5f, 1.0f, 1.0f, 1.0f, 1.0f}),
         1,
         false,
         {16383, -16383}},
        {"mono float", float_format(44100, 1), floats({-1.0f}), 1, false, {-32767, -32767}},
        {"marked silent", int16_format(44100, 2), int16s({100, 200}), 1, true, {0, 0}},
        {"no data", float_format(48000, 2), Bytes{}, 3, false, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int16_t> out{7};  // appends behind what is there
        append_stereo16(c.data, c.frames, c.format, c.silent, out);
        std::vector<std::int16_t> want{7};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(out, want);
    }
}

TEST(AudioCapture, DeviceErrorText) {
    EXPECT_EQ(audio_device_error_text(static_cast<std::int32_t>(0x88890004u)),
              "Аудиоустройство: 0x88890004");
    EXPECT_EQ(audio_device_error_text(-1), "Аудиоустройство: 0xFFFFFFFF");
    EXPECT_EQ(audio_device_error_text(-6), "Аудиоустройство: 0xFFFFFFFA");
    EXPECT_EQ(audio_device_error_text(0), std::nullopt);
    EXPECT_EQ(audio_device_error_text(1), std::nullopt);
}

TEST(OpusCodec, EncodesTenMillisecondPacketsThatTheDecoderTakes) {
    auto encoder = new_opus_encoder();
    ASSERT_TRUE(encoder) << encoder.error().text;
    auto decoder = OpusPacketDecoder::create();
    ASSERT_TRUE(decoder) << decoder.error().text;

    std::vector<std::int16_t> tone;
    for (int i = 0; i < 48000 / 5; ++i) {  // 200 ms of 1 kHz at half scale, both channels
        auto s = static_cast<std::int16_t>(16383 *
                                           std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
        tone.push_back(s);
        tone.push_back(s);
    }
    encoder->pending.assign(tone.begin(), tone.begin() + 959);
    auto none = encode_opus_frames(*encoder, 1);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(encoder->pending.size(), 959u);

    encoder->pending.clear();
    std::vector<double> decoded;
    std::size_t fed = 0;
    for (std::uint64_t sequence = 100; fed + 960 <= tone.size(); ++sequence) {
        encoder->pending.insert(encoder->pending.end(), tone.begin() + fed,
                                tone.begin() + fed + 960);
        fed += 960;
        auto packet = encode_opus_frames(*encoder, sequence);
        ASSERT_TRUE(packet) << packet.error().text;
        ASSERT_TRUE(*packet);
        EXPECT_TRUE(encoder->pending.empty());
        auto parsed = parse_audio_packet(**packet);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->opus);
        EXPECT_EQ(parsed->sequence, sequence);
        EXPECT_LE((*packet)->size(), 496u);
        auto pcm = decoder->decode(parsed->payload);
        ASSERT_TRUE(pcm);
        ASSERT_EQ(pcm->size(), 960u);
        for (std::size_t i = 0; i < pcm->size(); i += 2) decoded.push_back((*pcm)[i] / 32768.0);
    }
    // Past the codec's start-up, the tone comes back at its level.
    std::vector<double> tail(decoded.begin() + 2400, decoded.end());
    EXPECT_NEAR(test::goertzel_amplitude(tail, 48000, 1000), 0.5, 0.05);
    EXPECT_LT(test::goertzel_amplitude(tail, 48000, 1500), 0.02);

    // Packets of another length, and garbage, are refused.
    int error = 0;
    OpusEncoder* raw = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    ASSERT_EQ(error, OPUS_OK);
    unsigned char twenty_ms[1000];
    int n = opus_encode(raw, tone.data(), 960, twenty_ms, sizeof twenty_ms);
    opus_encoder_destroy(raw);
    ASSERT_GT(n, 0);
    EXPECT_FALSE(decoder->decode(ByteView(twenty_ms, static_cast<std::size_t>(n))));
    EXPECT_FALSE(decoder->decode(ByteView{}));
}

}  // namespace
}  // namespace qm
