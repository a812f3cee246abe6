// The H.264 worker threads and the encoder session with stand-in codecs and a made-up clock:
// one frame in flight, the owner's deadlines, replies for every frame, the thread's end, and
// the session's own checks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "avc_stream/avc_messages.h"
#include "h264_decoder/h264_decoder_worker.h"
#include "h264_encoder/h264_encoder_session.h"
#include "h264_encoder/h264_encoder_worker.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

const Bytes kIdrUnit = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 1, 0, 0, 0, 1, 0x65, 1};
const Bytes kSliceUnit = {0, 0, 0, 1, 0x41, 1, 2};

// Counts the wake-ups a worker thread gives and lets the test wait for them. The count lives
// as long as the callback does: a detached worker thread may still wake after the test let go.
class WakeCounter {
public:
    std::function<void()> callback() {
        return [state = state_] {
            std::lock_guard lock(state->mutex);
            ++state->count;
            state->changed.notify_all();
        };
    }
    // Waits (real time, at most 10 s) until at least n wake-ups were given.
    bool wait_for(int n) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->count >= n; });
    }
    int count() {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Signals once its owner has been destroyed (the worker thread let go of its codec).
struct Released {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    void set() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return released; });
    }
};

// A codec that takes every picture and answers with a fixed unit, or never answers (stuck).
struct FakeEncoderState {
    std::atomic<bool> stuck{false};
    std::atomic<bool> refuse_keys{false};  // answers forced pictures with a plain slice
    std::atomic<bool> slow{false};
    std::atomic<int> submitted{0};
    std::atomic<int> forced{0};
    Released released;
};

class FakeEncoder final : public H264EncoderCodec {
public:
    explicit FakeEncoder(std::shared_ptr<FakeEncoderState> s) : s_(std::move(s)) {}
    ~FakeEncoder() override { s_->released.set(); }
    bool slow() const override { return s_->slow; }
    Result<bool> submit_nv12(ByteView, std::int64_t t) override {
        if (pending_) return false;
        ++s_->submitted;
        pending_ = t;
        return true;
    }
    Result<bool> submit_texture(const Nv12Texture&, std::int64_t) override {
        return fail(ErrorKind::InvalidInput, "Некорректная текстура NV12");
    }
    Result<std::optional<H264EncoderOutput>> poll_events() override {
        if (!pending_ || s_->stuck) return std::optional<H264EncoderOutput>{};
        const bool key = (first_ || force_) && !(force_ && s_->refuse_keys);
        H264EncoderOutput out{key ? kIdrUnit : kSliceUnit, *pending_, key};
        pending_.reset();
        first_ = false;
        force_ = false;
        return std::optional<H264EncoderOutput>(std::move(out));
    }
    bool force_key_frame() override {
        ++s_->forced;
        force_ = true;
        return true;
    }

private:
    std::shared_ptr<FakeEncoderState> s_;
    std::optional<std::int64_t> pending_;
    bool first_ = true;
    bool force_ = false;
};

H264EncoderFactory fake_encoder(std::shared_ptr<FakeEncoderState> state) {
    return [state](const H264EncoderParams&) -> Result<std::unique_ptr<H264EncoderCodec>> {
        return std::unique_ptr<H264EncoderCodec>(new FakeEncoder(state));
    };
}

constexpr AvcFormat kFormat{64, 48, 30};

ScreenImage picture() {
    return ScreenImage{64, 48, Bytes(64 * 48 * 3, 90)};
}

template <class Worker>
auto next_reply(Worker& worker, WakeCounter& wakes, int& seen) {
    EXPECT_TRUE(wakes.wait_for(++seen));
    auto reply = worker.take_reply();
    EXPECT_TRUE(reply.has_value());
    return reply;
}

TEST(H264EncoderWorker, OneFrameInFlightAndTheOwnersDeadlines) {
    auto state = std::make_shared<FakeEncoderState>();
    WakeCounter wakes;
    int seen = 0;
    const WorkerInstant t0{};  // the made-up clock
    auto worker = H264EncoderWorker::start(kFormat, 8000000, wakes.callback(), nullptr, t0,
                                           fake_encoder(state));
    ASSERT_TRUE(worker);
    // Waiting for the ready reply counts as in flight, with 20 s.
    EXPECT_EQ(worker->deadline(), t0 + 20s);
    ScreenImage image = picture();
    EXPECT_EQ(worker->submit(image, 1, t0), false);
    EXPECT_EQ(image.pixels.size(), 64u * 48 * 3);  // a dropped job leaves the picture

    auto ready = next_reply(*worker, wakes, seen);
    ASSERT_EQ(ready->kind, H264EncoderReply::Kind::Ready);
    EXPECT_FALSE(worker->in_flight());

    const WorkerInstant t1 = t0 + 1s;
    ASSERT_EQ(worker->submit(image, 10, t1), true);
    EXPECT_TRUE(image.pixels.empty());  // moved to the thread
    EXPECT_EQ(worker->deadline(), t1 + 12s);
    // A second picture while the first is in flight is dropped, not queued.
    ScreenImage second = picture();
    EXPECT_EQ(worker->submit(second, 11, t1 + 1ms), false);
    EXPECT_FALSE(second.pixels.empty());

    auto first_unit = next_reply(*worker, wakes, seen);
    ASSERT_EQ(first_unit->kind, H264EncoderReply::Kind::AccessUnit);
    EXPECT_EQ(first_unit->unit.sample_time, 10);
    EXPECT_TRUE(first_unit->unit.key_frame);
    EXPECT_EQ(first_unit->unit.bytes, kIdrUnit);

    const WorkerInstant t2 = t1 + 2s;
    ASSERT_EQ(worker->submit(second, 20, t2), true);
    EXPECT_EQ(worker->deadline(), t2 + 450ms);
    auto plain = next_reply(*worker, wakes, seen);
    ASSERT_EQ(plain->kind, H264EncoderReply::Kind::AccessUnit);
    EXPECT_FALSE(plain->unit.key_frame);
    EXPECT_EQ(state->submitted, 2);

    // A key-frame request travels with the next picture and is answered with an IDR.
    worker->request_key_frame();
    ScreenImage third = picture();
    ASSERT_EQ(worker->submit(third, 30, t2 + 1s), true);
    EXPECT_FALSE(worker->key_frame_requested());
    auto key = next_reply(*worker, wakes, seen);
    ASSERT_EQ(key->kind, H264EncoderReply::Kind::AccessUnit);
    EXPECT_TRUE(key->unit.key_frame);
    EXPECT_EQ(state->forced, 1);

    // Dropping the handle ends the thread, which lets go of its codec.
    worker = fail(ErrorKind::Other, "dropped");
    EXPECT_TRUE(state->released.wait());
}

TEST(H264EncoderWorker, StuckCodecPassesItsDeadlineAndSlowModeLengthensIt) {
    auto state = std::make_shared<FakeEncoderState>();
    state->slow = true;
    WakeCounter wakes;
    int seen = 0;
    const WorkerInstant t0{};
    auto worker = H264EncoderWorker::start(kFormat, 8000000, wakes.callback(), nullptr, t0,
                                           fake_encoder(state));
    ASSERT_TRUE(worker);
    auto ready = next_reply(*worker, wakes, seen);
    ASSERT_EQ(ready->kind, H264EncoderReply::Kind::Ready);
    EXPECT_TRUE(ready->slow);
    EXPECT_TRUE(worker->slow());

    ScreenImage image = picture();
    ASSERT_EQ(worker->submit(image, 1, t0), true);
    next_reply(*worker, wakes, seen);
    state->stuck = true;
    ScreenImage next = picture();
    ASSERT_EQ(worker->submit(next, 2, t0 + 1s), true);
    EXPECT_EQ(worker->deadline(), t0 + 1s + 2500ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(worker->take_reply());
    EXPECT_FALSE(worker->gone());
    EXPECT_FALSE(worker->deadline_passed(t0 + 3499ms));
    EXPECT_TRUE(worker->deadline_passed(t0 + 3500ms));
    worker = fail(ErrorKind::Other, "dropped");
    EXPECT_TRUE(state->released.wait());  // the stuck thread still ends once nobody listens
}

TEST(H264EncoderWorker, CodecFailuresEndTheThread) {
    // The codec cannot be opened: its error is the only reply.
    {
        WakeCounter wakes;
        int seen = 0;
        auto worker = H264EncoderWorker::start(
            kFormat, 8000000, wakes.callback(), nullptr, WorkerInstant{},
            [](const H264EncoderParams&) -> Result<std::unique_ptr<H264EncoderCodec>> {
                return fail(ErrorKind::Other, "Кодировщик H.264 недоступен");
            });
        ASSERT_TRUE(worker);
        auto reply = next_reply(*worker, wakes, seen);
        ASSERT_EQ(reply->kind, H264EncoderReply::Kind::Failed);
        EXPECT_EQ(reply->error.text, "Кодировщик H.264 недоступен");
        for (int i = 0; i < 1000 && !worker->gone(); ++i) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(worker->gone());
        ScreenImage image = picture();
        auto submitted = worker->submit(image, 1, WorkerInstant{});
        ASSERT_FALSE(submitted);
        EXPECT_EQ(submitted.error().text, "Поток обработки H.264 остановлен");
        EXPECT_FALSE(image.pixels.empty());
    }
    // A requested key frame that does not come is an error, after which the thread ends.
    {
        auto state = std::make_shared<FakeEncoderState>();
        state->refuse_keys = true;
        WakeCounter wakes;
        int seen = 0;
        auto worker = H264EncoderWorker::start(kFormat, 8000000, wakes.callback(), nullptr,
                                               WorkerInstant{}, fake_encoder(state));
        ASSERT_TRUE(worker);
        next_reply(*worker, wakes, seen);
        ScreenImage a = picture(), b = picture();
        ASSERT_EQ(worker->submit(a, 1, WorkerInstant{}), true);
        next_reply(*worker, wakes, seen);
        worker->request_key_frame();
        ASSERT_EQ(worker->submit(b, 2, WorkerInstant{}), true);
        auto reply = next_reply(*worker, wakes, seen);
        ASSERT_EQ(reply->kind, H264EncoderReply::Kind::Failed);
        EXPECT_EQ(reply->error.text, "Кодировщик H.264 не выдал запрошенный ключевой кадр");
        EXPECT_TRUE(state->released.wait());
    }
    // A picture of another size is refused by the session.
    {
        auto state = std::make_shared<FakeEncoderState>();
        WakeCounter wakes;
        int seen = 0;
        auto worker = H264EncoderWorker::start(kFormat, 8000000, wakes.callback(), nullptr,
                                               WorkerInstant{}, fake_encoder(state));
        ASSERT_TRUE(worker);
        next_reply(*worker, wakes, seen);
        ScreenImage wrong{48, 64, Bytes(48 * 64 * 3)};  // same byte count, turned sideways
        ASSERT_EQ(worker->submit(wrong, 1, WorkerInstant{}), true);
        auto reply = next_reply(*worker, wakes, seen);
        ASSERT_EQ(reply->kind, H264EncoderReply::Kind::Failed);
        EXPECT_EQ(reply->error.text, "Размер изображения не совпадает с форматом H.264");
    }
}

TEST(H264EncoderSession, BitrateRule) {
    struct Case {
        std::uint32_t w, h, fps, asked, expected;
    };
    const Case cases[] = {
        {1920, 1080, 30, 8000000, 7776000},   {640, 480, 15, 8000000, 600000},
        {3840, 2160, 60, 20000000, 16000000}, {1920, 1080, 30, 500000, 500000},
        {640, 480, 15, 500000, 500000},       {3840, 2160, 60, 500000, 500000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(h264_session_bitrate(c.w, c.h, c.fps, c.asked), c.expected)
            << c.w << "x" << c.h << "@" << c.fps;
}

TEST(H264EncoderSession, DeadlinesAndTheFirstKeyFrame) {
    auto state = std::make_shared<FakeEncoderState>();
    auto session = H264EncoderSession::open(kFormat, 8000000, nullptr, fake_encoder(state));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->bitrate(), 600000u);
    const WorkerInstant t0{};
    H264EncodeJob job{picture(), 1, false};

    // A key-frame request before the first picture is not forced: the first is one anyway.
    session->request_key_frame();
    state->stuck = true;
    ASSERT_EQ(session->feed(job, t0), true);
    EXPECT_EQ(state->forced, 0);
    EXPECT_EQ(session->feed(job, t0), false);  // an output is awaited
    // The first picture may take 12 s.
    EXPECT_FALSE(*session->poll_output(t0 + 11999ms));
    auto late = session->poll_output(t0 + 12s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "Кодировщик H.264 перестал обрабатывать кадры");

    state->stuck = false;
    auto first = session->poll_output(t0 + 1s);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->key_frame);
    job.sample_time = 2;
    ASSERT_EQ(session->feed(job, t0 + 2s), true);
    ASSERT_TRUE(*session->poll_output(t0 + 2s));
    // Later pictures get 450 ms.
    state->stuck = true;
    job.sample_time = 3;
    ASSERT_EQ(session->feed(job, t0 + 3s), true);
    EXPECT_FALSE(*session->poll_output(t0 + 3449ms));
    EXPECT_FALSE(session->poll_output(t0 + 3450ms));
}

TEST(H264EncoderSession, OutputWithoutPictureIsRefused) {
    // A codec that hands out a unit it was never given a picture for.
    class Chatty final : public H264EncoderCodec {
    public:
        bool slow() const override { return false; }
        Result<bool> submit_nv12(ByteView, std::int64_t) override { return true; }
        Result<bool> submit_texture(const Nv12Texture&, std::int64_t) override { return true; }
        Result<std::optional<H264EncoderOutput>> poll_events() override {
            return std::optional<H264EncoderOutput>(H264EncoderOutput{kSliceUnit, 0, false});
        }
        bool force_key_frame() override { return true; }
    };
    auto session = H264EncoderSession::open(
        kFormat, 8000000, nullptr,
        [](const H264EncoderParams&) -> Result<std::unique_ptr<H264EncoderCodec>> {
            return std::unique_ptr<H264EncoderCodec>(new Chatty);
        });
    ASSERT_TRUE(session);
    auto polled = session->poll_output(WorkerInstant{});
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().text, "Лишний кадр от кодировщика H.264");
}

// A decoder stand-in: a picture for units that start with an IDR, nothing for plain slices, an
// error for a unit whose last byte is 0xEE; it can be held inside decode until released.
struct FakeDecoderState {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    std::atomic<int> made{0};
    Released released;
};

class FakeDecoder final : public H264DecoderCodec {
public:
    FakeDecoder(std::shared_ptr<FakeDecoderState> s, AvcFormat f) : s_(std::move(s)), f_(f) {}
    ~FakeDecoder() override { s_->released.set(); }
    Result<std::optional<ScreenImage>> decode(ByteView unit, std::int64_t,
                                              std::chrono::steady_clock::time_point) override {
        {
            std::unique_lock lock(s_->mutex);
            s_->changed.wait(lock, [&] { return !s_->hold; });
        }
        if (unit.back() == 0xEE) return fail(ErrorKind::InvalidData, "Неполный кадр H.264");
        if ((unit[4] & 0x1F) != 7) return std::optional<ScreenImage>{};
        return std::optional<ScreenImage>(
            ScreenImage{f_.width, f_.height, Bytes(std::size_t{f_.width} * f_.height * 3, 7)});
    }

private:
    std::shared_ptr<FakeDecoderState> s_;
    AvcFormat f_;
};

H264DecoderFactory fake_decoder(std::shared_ptr<FakeDecoderState> state) {
    return [state](const AvcFormat& f) -> Result<std::unique_ptr<H264DecoderCodec>> {
        ++state->made;
        return std::unique_ptr<H264DecoderCodec>(new FakeDecoder(state, f));
    };
}

Bytes frame_message(const AvcFormat& f, const Bytes& unit, std::int64_t ts) {
    return *build_h264_frame_message(f.width, f.height, f.fps, unit, ts);
}

TEST(H264DecoderWorker, EveryFrameIsAnsweredAndErrorsEndTheThread) {
    auto state = std::make_shared<FakeDecoderState>();
    WakeCounter wakes;
    int seen = 0;
    const WorkerInstant t0{};
    auto worker = H264DecoderWorker::start(kFormat, wakes.callback(), t0, fake_decoder(state));
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->deadline(), t0 + 20s);
    EXPECT_EQ(next_reply(*worker, wakes, seen)->kind, H264DecoderReply::Kind::Ready);
    EXPECT_FALSE(worker->slow());

    ASSERT_EQ(worker->submit(frame_message(kFormat, kIdrUnit, 1), t0), true);
    EXPECT_EQ(worker->deadline(), t0 + 12s);
    auto picture_reply = next_reply(*worker, wakes, seen);
    ASSERT_EQ(picture_reply->kind, H264DecoderReply::Kind::Picture);
    EXPECT_EQ(picture_reply->image.width, 64u);

    // A frame that gives no picture still gets its reply.
    ASSERT_EQ(worker->submit(frame_message(kFormat, kSliceUnit, 2), t0 + 1s), true);
    EXPECT_EQ(worker->deadline(), t0 + 1s + 450ms);
    EXPECT_EQ(next_reply(*worker, wakes, seen)->kind, H264DecoderReply::Kind::NoPicture);
    EXPECT_FALSE(worker->in_flight());

    // A frame of another format ends the thread.
    ASSERT_EQ(worker->submit(frame_message({128, 48, 30}, kIdrUnit, 3), t0 + 2s), true);
    auto changed = next_reply(*worker, wakes, seen);
    ASSERT_EQ(changed->kind, H264DecoderReply::Kind::Failed);
    EXPECT_EQ(changed->error.text, "Формат потока H.264 изменился");
    EXPECT_TRUE(state->released.wait());
    for (int i = 0; i < 1000 && !worker->gone(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(worker->gone());
    auto after = worker->submit(frame_message(kFormat, kIdrUnit, 4), t0 + 3s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "Поток обработки H.264 остановлен");
}

TEST(H264DecoderWorker, UnparsableMessageAndDecoderErrorsAreReplied) {
    struct Case {
        const char* name;
        Bytes message;
        std::string text;
    };
    Bytes bad_unit = kSliceUnit;
    bad_unit.push_back(0xEE);
    const Case cases[] = {
        {"short header", Bytes{'Q', 'M'}, "Неполный заголовок кадра H.264"},
        {"decoder error", frame_message(kFormat, bad_unit, 1), "Неполный кадр H.264"},
    };
    for (const Case& c : cases) {
        auto state = std::make_shared<FakeDecoderState>();
        WakeCounter wakes;
        int seen = 0;
        auto worker = H264DecoderWorker::start(kFormat, wakes.callback(), WorkerInstant{},
                                               fake_decoder(state));
        ASSERT_TRUE(worker) << c.name;
        next_reply(*worker, wakes, seen);
        ASSERT_EQ(worker->submit(c.message, WorkerInstant{}), true) << c.name;
        auto reply = next_reply(*worker, wakes, seen);
        ASSERT_EQ(reply->kind, H264DecoderReply::Kind::Failed) << c.name;
        EXPECT_EQ(reply->error.text, c.text) << c.name;
    }
}

TEST(H264DecoderWorker, StuckDecoderPassesItsDeadline) {
    auto state = std::make_shared<FakeDecoderState>();
    WakeCounter wakes;
    int seen = 0;
    const WorkerInstant t0{};
    auto worker = H264DecoderWorker::start(kFormat, wakes.callback(), t0, fake_decoder(state));
    ASSERT_TRUE(worker);
    next_reply(*worker, wakes, seen);
    ASSERT_EQ(worker->submit(frame_message(kFormat, kIdrUnit, 1), t0), true);
    next_reply(*worker, wakes, seen);
    {
        std::lock_guard lock(state->mutex);
        state->hold = true;
    }
    ASSERT_EQ(worker->submit(frame_message(kFormat, kIdrUnit, 2), t0 + 1s), true);
    EXPECT_EQ(worker->submit(frame_message(kFormat, kIdrUnit, 3), t0 + 1100ms), false);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(worker->take_reply());
    EXPECT_FALSE(worker->deadline_passed(t0 + 1449ms));
    EXPECT_TRUE(worker->deadline_passed(t0 + 1450ms));
    worker = fail(ErrorKind::Other, "dropped");
    {
        std::lock_guard lock(state->mutex);
        state->hold = false;
    }
    state->changed.notify_all();
    EXPECT_TRUE(state->released.wait());
}

TEST(H264DecoderSlot, KeepsTheWorkerOfTheSameFormatAndReplacesOthers) {
    auto state = std::make_shared<FakeDecoderState>();
    WakeCounter wakes;
    H264DecoderSlot slot;
    slot.wake = wakes.callback();
    slot.factory = fake_decoder(state);
    ASSERT_TRUE(ensure_h264_decoder(slot, kFormat));
    ASSERT_TRUE(slot.worker);
    EXPECT_TRUE(wakes.wait_for(1));
    EXPECT_EQ(state->made, 1);
    ASSERT_TRUE(ensure_h264_decoder(slot, kFormat));
    EXPECT_EQ(slot.worker->take_reply()->kind, H264DecoderReply::Kind::Ready);  // the same worker
    const AvcFormat other{128, 96, 30};
    ASSERT_TRUE(ensure_h264_decoder(slot, other));
    EXPECT_EQ(slot.format, other);
    EXPECT_EQ(slot.worker->format(), other);
    EXPECT_TRUE(wakes.wait_for(2));
    EXPECT_EQ(state->made, 2);
}

}  // namespace
}  // namespace qm
