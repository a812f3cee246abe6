// The real encoder and decoder: their argument checks, a moving sequence through encoder thread,
// "QMSCREENH" and decoder thread (every frame decoded, close to the source, key frames where
// asked and once a second), full HD, and the decoder's handling of bad or odd units.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>

#include "avc_stream/avc_messages.h"
#include "h264_decoder/h264_decoder_worker.h"
#include "h264_decoder/mf_h264_decoder.h"
#include "h264_encoder/h264_encoder_worker.h"
#include "h264_encoder/mf_h264_encoder.h"
#include "h264_encoder/nv12_convert.h"
#include "h264_encoder/sample_time.h"
#include "screen/test_pictures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

double psnr(const ScreenImage& a, const ScreenImage& b) {
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    double sum = 0;
    for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.pixels.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Frame i of a moving sequence: a desktop that scrolls up by two rows a frame, with a photo
// window that slides to the right.
ScreenImage moving_frame(const ScreenImage& desktop, const ScreenImage& photo, std::uint32_t w,
                         std::uint32_t h, std::uint32_t i) {
    ScreenImage out{w, h, Bytes(std::size_t{w} * h * 3)};
    const std::size_t top = (i * 2) % (desktop.height - h);
    for (std::size_t y = 0; y < h; ++y)
        std::copy_n(desktop.pixels.begin() + ((top + y) * desktop.width) * 3, w * 3,
                    out.pixels.begin() + y * w * 3);
    const std::size_t px = 16 + i * 4, py = h / 3;
    for (std::size_t y = 0; y < photo.height && py + y < h; ++y)
        for (std::size_t x = 0; x < photo.width && px + x < w; ++x)
            std::copy_n(photo.pixels.begin() + (y * photo.width + x) * 3, 3,
                        out.pixels.begin() + ((py + y) * w + px + x) * 3);
    return out;
}

class Wakes {
public:
    std::function<void()> callback() {
        return [this] {
            {
                std::lock_guard lock(mutex_);
                ++count_;
            }
            changed_.notify_all();
        };
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(MfH264Encoder, FormatChecksAndGpuInputUnavailable) {
    const std::string bad = "Некорректный формат NV12";
    struct Case {
        const char* name;
        H264EncoderParams params;
    };
    const Case refused[] = {
        {"4098 wide", {4098, 2304, 30, 8000000}},
        {"odd height", {640, 481, 30, 8000000}},
        {"0 high", {640, 0, 30, 8000000}},
        {"0 fps", {640, 480, 0, 8000000}},
        {"121 fps", {640, 480, 121, 8000000}},
        {"99999 bit/s", {640, 480, 30, 99999}},
        {"50000001 bit/s", {640, 480, 30, 50000001}},
    };
    for (const Case& c : refused) {
        auto encoder = MfH264Encoder::create(c.params);
        ASSERT_FALSE(encoder) << c.name;
        EXPECT_EQ(encoder.error().text, bad) << c.name;
    }
    auto largest = MfH264Encoder::create({4096, 2304, 120, 50000000});
    ASSERT_TRUE(largest) << largest.error().text;
    EXPECT_FALSE((*largest)->slow());

    // The GPU input path does not exist here.
    alignas(8) unsigned char fake_device[8] = {};
    auto gpu =
        MfH264Encoder::create({640, 480, 30, 8000000, reinterpret_cast<GpuDevice*>(fake_device)});
    ASSERT_FALSE(gpu);
    EXPECT_EQ(gpu.error().text, "DXGI Media Foundation недоступен на этой системе");
}

TEST(MfH264Encoder, SubmitChecksAndOnePacketPerPicture) {
    auto encoder = MfH264Encoder::create({64, 48, 30, 600000});
    ASSERT_TRUE(encoder);
    MfH264Encoder& e = **encoder;
    const Bytes nv12(e.frame_bytes(), 100);
    EXPECT_EQ(e.submit_nv12(Bytes(e.frame_bytes() - 1), 1).error().text, "Некорректный кадр NV12");
    EXPECT_EQ(e.submit_nv12(nv12, -1).error().text, "Некорректное время кадра NV12");
    EXPECT_EQ(e.submit_texture(Nv12Texture{}, 1).error().text, "Некорректная текстура NV12");
    EXPECT_FALSE(*e.poll_events());
    for (std::int64_t t = 10; t < 14; ++t) {
        ASSERT_EQ(e.submit_nv12(nv12, t), true);
        // Nothing is held back: each picture's packet is out before the next goes in.
        auto out = e.poll_events();
        ASSERT_TRUE(out && *out);
        EXPECT_EQ((*out)->sample_time, t);
        EXPECT_EQ((*out)->key_frame, t == 10);
        EXPECT_FALSE(*e.poll_events());
    }
    EXPECT_EQ(e.submit_nv12(nv12, 13).error().text, "Некорректное время кадра NV12");
}

// NAL types 7 and 8 stand before the first IDR slice.
bool has_parameter_sets_before_idr(const Bytes& unit) {
    const auto types = annex_b_nal_types(unit);
    const auto idr = std::find(types.begin(), types.end(), 5);
    return idr != types.end() && std::find(types.begin(), idr, 7) != idr &&
           std::find(types.begin(), idr, 8) != idr;
}

// profile_idc of the first sequence parameter set: the byte after its NAL header.
int sps_profile(const Bytes& unit) {
    for (std::size_t i = 0; i + 4 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 7)
            return unit[i + 4];
    return -1;
}

struct RoundTrip {
    std::vector<bool> key;
    std::vector<double> psnr;
    int pictures = 0;
};

// Sends frames through the encoder thread, "QMSCREENH" and the decoder thread, one at a time.
RoundTrip round_trip(const std::vector<ScreenImage>& frames, std::uint32_t fps,
                     const std::vector<std::uint32_t>& key_requests) {
    RoundTrip result;
    const std::uint32_t w = static_cast<std::uint32_t>(frames[0].width);
    const std::uint32_t h = static_cast<std::uint32_t>(frames[0].height);
    const AvcFormat format{w, h, fps};
    Wakes enc_wakes, dec_wakes;
    int enc_seen = 0, dec_seen = 0;
    auto encoder = H264EncoderWorker::start(format, 8000000, enc_wakes.callback(), nullptr);
    auto decoder = H264DecoderWorker::start(format, dec_wakes.callback());
    if (!encoder || !decoder) {
        ADD_FAILURE() << "workers did not start";
        return result;
    }
    const auto reply_of = [](auto& worker, Wakes& wakes, int& seen) {
        EXPECT_TRUE(wakes.wait_for(++seen));
        return worker.take_reply();
    };
    auto enc_ready = reply_of(*encoder, enc_wakes, enc_seen);
    auto dec_ready = reply_of(*decoder, dec_wakes, dec_seen);
    if (!enc_ready || enc_ready->kind != H264EncoderReply::Kind::Ready || !dec_ready ||
        dec_ready->kind != H264DecoderReply::Kind::Ready) {
        ADD_FAILURE() << "workers not ready";
        return result;
    }
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
        if (std::find(key_requests.begin(), key_requests.end(), i) != key_requests.end())
            encoder->request_key_frame();
        ScreenImage copy = frames[i];
        const std::int64_t t = 1 + std::int64_t{i} * (10000000 / fps);
        EXPECT_EQ(encoder->submit(copy, t, WorkerClock::now()), true);
        auto unit = reply_of(*encoder, enc_wakes, enc_seen);
        if (!unit || unit->kind != H264EncoderReply::Kind::AccessUnit) {
            ADD_FAILURE() << "frame " << i << ": " << (unit ? unit->error.text : "no reply");
            return result;
        }
        EXPECT_EQ(unit->unit.sample_time, t);
        result.key.push_back(unit->unit.key_frame);
        if (unit->unit.key_frame) {
            EXPECT_TRUE(has_parameter_sets_before_idr(unit->unit.bytes)) << "frame " << i;
            EXPECT_EQ(sps_profile(unit->unit.bytes), 66) << "frame " << i;  // Baseline
        } else {
            const auto types = annex_b_nal_types(unit->unit.bytes);
            EXPECT_EQ(std::count(types.begin(), types.end(), 5), 0) << "frame " << i;
        }
        auto message = build_h264_frame_message(w, h, fps, unit->unit.bytes, t);
        EXPECT_TRUE(message);
        EXPECT_EQ(decoder->submit(std::move(*message), WorkerClock::now()), true);
        auto picture = reply_of(*decoder, dec_wakes, dec_seen);
        if (!picture || picture->kind != H264DecoderReply::Kind::Picture) {
            ADD_FAILURE() << "frame " << i
                          << " not decoded: " << (picture ? picture->error.text : "no reply");
            return result;
        }
        ++result.pictures;
        result.psnr.push_back(psnr(frames[i], picture->image));
    }
    return result;
}

TEST(H264RoundTrip, MovingSequenceEveryFrameDecodedAndClose) {
    const ScreenImage desktop = test::desktop_picture(640, 960, 3);
    const ScreenImage photo = test::photo_picture(200, 150, 4);
    std::vector<ScreenImage> frames;
    for (std::uint32_t i = 0; i < 50; ++i)
        frames.push_back(moving_frame(desktop, photo, 640, 480, i));

    const RoundTrip r = round_trip(frames, 30, {10});
    ASSERT_EQ(r.pictures, 50);
    // Key frames: the first, the requested one, and one fps pictures after it.
    for (std::uint32_t i = 0; i < 50; ++i)
        EXPECT_EQ(r.key[i], i == 0 || i == 10 || i == 40) << "frame " << i;
    for (std::uint32_t i = 0; i < 50; ++i) EXPECT_GE(r.psnr[i], 35.0) << "frame " << i;
}

TEST(H264RoundTrip, FullHdDecodesAt1080Rows) {
    const ScreenImage desktop = test::desktop_picture(1920, 1200, 5);
    const ScreenImage photo = test::photo_picture(400, 300, 6);
    std::vector<ScreenImage> frames;
    for (std::uint32_t i = 0; i < 3; ++i)
        frames.push_back(moving_frame(desktop, photo, 1920, 1080, i));
    const RoundTrip r = round_trip(frames, 30, {});
    ASSERT_EQ(r.pictures, 3);
    // A whole desktop of small text in the first key frame's budget is the hardest case; it
    // comes out just under 35 dB (the conversions alone give 42.7 dB).
    for (double p : r.psnr) EXPECT_GE(p, 34.0);
}

// One key frame and one plain frame of a small picture, from the real encoder.
struct Units {
    Bytes idr, plain;
};
Units encode_two(std::uint32_t w, std::uint32_t h) {
    auto encoder = MfH264Encoder::create({w, h, 30, 600000});
    EXPECT_TRUE(encoder);
    Units units;
    const ScreenImage a = test::photo_picture(w, h, 1), b = test::photo_picture(w, h, 2);
    Bytes nv12((*encoder)->frame_bytes());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(rgb_to_nv12((i == 0 ? a : b).pixels, w, h, nv12));
        EXPECT_EQ((*encoder)->submit_nv12(nv12, i + 1), true);
        auto out = (*encoder)->poll_events();
        EXPECT_TRUE(out && *out);
        (i == 0 ? units.idr : units.plain) = (*out)->bytes;
    }
    return units;
}

TEST(SampleTime, HundredNanosecondUnitsFromOneBase) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GE(sample_time_100ns(now), 0);
    const std::int64_t a = sample_time_100ns(now + 1s);
    EXPECT_EQ(sample_time_100ns(now + 2s) - a, 10000000);
    EXPECT_EQ(sample_time_100ns(now + 1s + 100ns), a + 1);
}

TEST(MfH264Decoder, FormatChecks) {
    const AvcFormat refused[] = {{46, 480, 30},  {4098, 480, 30}, {641, 480, 30}, {640, 2306, 30},
                                 {640, 481, 30}, {640, 480, 0},   {640, 480, 121}};
    for (const AvcFormat& f : refused) {
        auto decoder = MfH264Decoder::create(f);
        ASSERT_FALSE(decoder) << f.width << "x" << f.height << "@" << f.fps;
        EXPECT_EQ(decoder.error().text, "Размер кадра H.264 вне диапазона");
    }
    EXPECT_TRUE(MfH264Decoder::create({4096, 2304, 120}));
    EXPECT_TRUE(MfH264Decoder::create({48, 48, 1}));
}

TEST(MfH264Decoder, RefusesGarbageAndSkipsWhatItCannotUse) {
    const Units units = encode_two(64, 48);
    auto made = MfH264Decoder::create({64, 48, 30});
    ASSERT_TRUE(made);
    MfH264Decoder& d = **made;
    const auto error_of = [&](const Bytes& unit, std::int64_t t) {
        auto r = d.decode(unit, t);
        return r ? std::string("no error") : r.error().text;
    };
    EXPECT_EQ(error_of({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 1),
              "Некорректный формат H.264 Annex B");
    EXPECT_EQ(error_of({0, 0, 1, 0x65, 0x88, 0x80}, 1), "Неполный кадр H.264");
    // A plain frame before any IDR is skipped, and does not count as given to the decoder.
    auto before = d.decode(units.plain, 5);
    ASSERT_TRUE(before);
    EXPECT_FALSE(*before);
    EXPECT_EQ(error_of(units.idr, -1), "Некорректный кадр H.264");

    auto first = d.decode(units.idr, 10);
    ASSERT_TRUE(first && *first) << (first ? "no picture" : first.error().text);
    EXPECT_EQ((*first)->width, 64u);
    EXPECT_EQ((*first)->height, 48u);
    EXPECT_EQ((*first)->pixels.size(), 64u * 48 * 3);
    // The same or an older timestamp is skipped.
    auto same = d.decode(units.plain, 10);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    auto older = d.decode(units.plain, 9);
    ASSERT_TRUE(older);
    EXPECT_FALSE(*older);
    auto next = d.decode(units.plain, 11);
    ASSERT_TRUE(next && *next);

    // A slice that names a parameter set that does not exist, closed by an end of sequence:
    // taken without a picture; the third in a row means the decoder is holding units back.
    const Bytes orphan = {0, 0, 0, 1, 0x41, 0xCC, 0x80, 0, 0, 0, 1, 0x0A};
    auto held1 = d.decode(orphan, 12);
    ASSERT_TRUE(held1) << held1.error().text;
    EXPECT_FALSE(*held1);
    auto held2 = d.decode(orphan, 13);
    ASSERT_TRUE(held2) << held2.error().text;
    EXPECT_FALSE(*held2);
    EXPECT_EQ(error_of(orphan, 14), "Декодер H.264 удерживает слишком много кадров");
}

TEST(MfH264Decoder, AUnitTheDecoderRefusesIsItsError) {
    const Units units = encode_two(64, 48);
    // Units of the right shape that the decoder refuses as invalid data: no picture would be
    // the wrong answer, the viewer has to give H.264 up at once.
    const Bytes orphan_slice = {0, 0, 0, 1, 0x41, 0xCC, 0x80};
    const Bytes junk_idr = {0,    0,    0, 1, 0x67, 0xFF, 0,    0,    0,   1,
                            0x68, 0xFF, 0, 0, 0,    1,    0x65, 0xCC, 0x80};
    struct Case {
        const char* name;
        bool picture_first;
        const Bytes& unit;
    } cases[] = {
        {"an IDR of junk as the first unit", false, junk_idr},
        {"a slice without parameter sets after a picture", true, orphan_slice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = MfH264Decoder::create({64, 48, 30});
        ASSERT_TRUE(made);
        MfH264Decoder& d = **made;
        if (c.picture_first) {
            auto first = d.decode(units.idr, 10);
            ASSERT_TRUE(first && *first);
        }
        auto refused = d.decode(c.unit, 20);
        ASSERT_FALSE(refused) << "no picture instead of an error";
        EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
        EXPECT_TRUE(refused.error().text.starts_with("avcodec_send_packet"))
            << refused.error().text;
    }
}

TEST(MfH264Decoder, FirstPictureMayNotTakeLongerThan12Seconds) {
    auto made = MfH264Decoder::create({64, 48, 30});
    ASSERT_TRUE(made);
    // An IDR whose parameter sets are junk, closed by an end of sequence: taken as a unit, but
    // no picture comes out.
    const auto now = std::chrono::steady_clock::now();
    const Bytes orphan_idr = {0,    0,    0, 1, 0x67, 0xFF, 0,    0,    0,   1,    0x68, 0xFF,
                              0,    0,    0, 1, 0x65, 0xCC, 0x80, 0,    0,   0,    1,    0x0A};
    auto first = (*made)->decode(orphan_idr, 1, now);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_FALSE(*first);
    auto within = (*made)->decode(orphan_idr, 2, now + 12s);
    ASSERT_TRUE(within) << within.error().text;
    auto late = (*made)->decode(orphan_idr, 3, now + 12001ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "Декодер H.264 удерживает слишком много кадров");
}

}  // namespace
}  // namespace qm
