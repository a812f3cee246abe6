#include "connection/video_path.h"

#include <gtest/gtest.h>

#include "video_datagram/format.h"

namespace qm {
namespace {

using Clock = VideoPathState::Clock;
using namespace std::chrono_literals;

// A datagram link whose limits and failures the test sets; it keeps what was sent.
struct FakeLink final : DatagramLink {
    std::optional<std::size_t> largest = 1350;
    std::size_t space = 1 << 20;
    std::size_t fail_after = SIZE_MAX;  // sends that succeed before one fails
    std::vector<Bytes> sent;
    std::optional<std::size_t> max_datagram_size() const override { return largest; }
    std::size_t send_buffer_space() const override { return space; }
    Result<void> send(ByteView d) override {
        if (sent.size() >= fail_after) return std::unexpected(Error{ErrorKind::Other, "full"});
        sent.emplace_back(d.begin(), d.end());
        return {};
    }
};

struct Keys {
    Key32 secret = Key32::random();
    SecureSession host;
    SecureSession viewer;
    Keys() {
        host.install_keys(*derive_session_keys(secret, SessionRole::Host));
        viewer.install_keys(*derive_session_keys(secret, SessionRole::Viewer));
    }
};

// A "QMSCREENH" message whose access unit has `size` bytes, an IDR slice when idr.
Bytes h264_frame(bool idr, std::size_t size = 64) {
    Bytes m(22 + size, 0x11);
    const std::string_view tag = "QMSCREENH";
    std::copy(tag.begin(), tag.end(), m.begin());
    m[22] = 0;
    m[23] = 0;
    m[24] = 1;
    m[25] = idr ? 0x65 : 0x41;
    return m;
}

Bytes answer(std::string_view tag, std::uint32_t base, std::size_t extra = 0) {
    Bytes m(tag.begin(), tag.end());
    m.resize(tag.size() + 4 + extra);
    store_u32_be(m.data() + tag.size(), base);
    return m;
}

struct Road {
    VideoPathState state;
    FakeLink link;
    Keys keys;
    Clock::time_point now = Clock::now();
    VideoPathStep send(bool idr, bool allowed = true, std::size_t size = 64) {
        return route_video_frame(state, link, keys.host, h264_frame(idr, size), allowed, now);
    }
    // Up to datagram mode on base 1.
    void confirmed() {
        ASSERT_TRUE(send(true).is<VideoPathStep::Base>());
        ASSERT_TRUE(on_video_ready(state, answer(kVideoReadyTag, 1)));
    }
};

TEST(VideoPath, FirstKeyFrameOpensBaseOneAndReadyStartsDatagrams) {
    Road r;
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Stream>());
    auto step = r.send(true);
    ASSERT_TRUE(step.is<VideoPathStep::Base>());
    const Bytes& base = std::get<VideoPathStep::Base>(step.value).message;
    EXPECT_EQ(Bytes(base.begin(), base.begin() + 8), Bytes(kVideoBaseTag.begin(), kVideoBaseTag.end()));
    EXPECT_EQ(load_u32_be(base.data() + 8), 1u);
    EXPECT_EQ(Bytes(base.begin() + 12, base.end()), h264_frame(true));
    EXPECT_EQ(video_path_word(r.state), "quic-baseline-wait");
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Drop>());

    // Wrong length or base: nothing changes.
    EXPECT_FALSE(on_video_ready(r.state, answer(kVideoReadyTag, 1, 1)));
    EXPECT_FALSE(on_video_ready(r.state, answer(kVideoReadyTag, 2)));
    ASSERT_TRUE(on_video_ready(r.state, answer(kVideoReadyTag, 1)));
    EXPECT_EQ(video_path_word(r.state), "quic-datagram");

    // Frames and even key frames now go as datagrams of base 1, frame ids counting on.
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Datagrams>());
    EXPECT_TRUE(r.send(true).is<VideoPathStep::Datagrams>());
    EXPECT_EQ(r.state.frame_number, 2u);
    EXPECT_EQ(r.state.base_number, 1u);
    ASSERT_FALSE(r.link.sent.empty());
    for (const Bytes& d : r.link.sent) {
        ASSERT_GT(d.size(), kVideoDatagramTag.size());
        EXPECT_LE(d.size(), kVideoDatagramCap);
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 8),
                  Bytes(kVideoDatagramTag.begin(), kVideoDatagramTag.end()));
    }
    // The viewer opens what was sealed: the base number, then the datagram of that frame.
    auto opened = r.keys.viewer.open(SecureChannel::Video, ByteView(r.link.sent.front()).subspan(8));
    ASSERT_TRUE(opened);
    EXPECT_EQ(load_u32_be(opened->data()), 1u);
    EXPECT_TRUE(parse_video_datagram_header(ByteView(*opened).subspan(4)).has_value());
}

TEST(VideoPath, SecondKeyFrameDuringBaselineWaitStartsNewBase) {
    Road r;
    ASSERT_TRUE(r.send(true).is<VideoPathStep::Base>());
    auto again = r.send(true);
    ASSERT_TRUE(again.is<VideoPathStep::Base>());
    EXPECT_EQ(r.state.base_number, 2u);
    EXPECT_FALSE(on_video_ready(r.state, answer(kVideoReadyTag, 1)));  // late, for the old base
    EXPECT_TRUE(r.state.baseline_wait);
}

TEST(VideoPath, FailedSendFallsBackToTheStreamForHalfASecond) {
    Road r;
    r.confirmed();
    r.link.fail_after = 0;
    EXPECT_TRUE(r.send(false).is<VideoPathStep::AwaitKeyFrame>());
    EXPECT_EQ(video_path_word(r.state), "quic-reliable-fallback");
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Drop>());  // until a key frame
    EXPECT_TRUE(r.send(true).is<VideoPathStep::Stream>());
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Stream>());
    r.now += 500ms;
    // The fallback is over: a key frame is needed, and the next one opens a new base.
    EXPECT_TRUE(r.send(false).is<VideoPathStep::AwaitKeyFrame>());
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Drop>());
    auto base = r.send(true);
    ASSERT_TRUE(base.is<VideoPathStep::Base>());
    EXPECT_EQ(r.state.base_number, 2u);
}

TEST(VideoPath, EveryDatagramTroubleFallsBack) {
    struct Case {
        const char* name;
        void (*spoil)(FakeLink&);
        std::size_t size;
    };
    const Case cases[] = {
        {"no datagrams", [](FakeLink& l) { l.largest.reset(); }, 64},
        {"packet over the cap", [](FakeLink& l) { l.largest = 200; }, 1000},
        {"no send buffer", [](FakeLink& l) { l.space = 100; }, 64},
        {"129 fragments", [](FakeLink&) {}, 129 * 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road r;
        r.confirmed();
        c.spoil(r.link);
        EXPECT_TRUE(r.send(false, true, c.size).is<VideoPathStep::AwaitKeyFrame>());
        EXPECT_TRUE(r.link.sent.empty());
        EXPECT_TRUE(r.state.reliable_fallback);
        EXPECT_TRUE(r.state.keyframe_wait);
    }
}

TEST(VideoPath, TurboAllowsTwoHundredFiftySixFragments) {
    Road r;
    allow_turbo_fragments(r.state);
    r.confirmed();
    EXPECT_TRUE(r.send(false, true, 129 * 1000).is<VideoPathStep::Datagrams>());
    reset_video_path_keep_limit(r.state);
    EXPECT_EQ(r.state.max_fragments, kTurboMaxFragments);
    EXPECT_EQ(r.state.base_number, 0u);
}

TEST(VideoPath, BackingOffStopsTheRun) {
    Road r;
    r.confirmed();
    EXPECT_TRUE(r.send(false, false).is<VideoPathStep::AwaitKeyFrame>());
    EXPECT_EQ(video_path_word(r.state), "quic-reliable-fallback");
    Road k;
    k.confirmed();
    EXPECT_TRUE(k.send(true, false).is<VideoPathStep::Stream>());
    EXPECT_FALSE(k.state.keyframe_wait);
}

TEST(VideoPath, RegionFrameClearsTheRunAndResyncAsksForKeyFrame) {
    Road r;
    r.confirmed();
    Bytes region(30, 0);
    const std::string_view tag = "QMSCREEN3";
    std::copy(tag.begin(), tag.end(), region.begin());
    EXPECT_TRUE(route_video_frame(r.state, r.link, r.keys.host, region, true, r.now)
                    .is<VideoPathStep::Stream>());
    EXPECT_FALSE(r.state.datagram);
    EXPECT_FALSE(r.state.baseline_wait);

    Road s;
    s.confirmed();
    EXPECT_FALSE(on_video_resync(s.state, answer(kVideoResyncTag, 2)));
    EXPECT_FALSE(on_video_resync(s.state, answer(kVideoResyncTag, 1, 1)));
    EXPECT_TRUE(on_video_resync(s.state, answer(kVideoResyncTag, 1)));
    EXPECT_EQ(video_path_word(s.state), "quic-idr-wait");

    Road q;
    q.confirmed();
    ASSERT_TRUE(q.send(false).is<VideoPathStep::Datagrams>());
    EXPECT_FALSE(expire_datagram_run(q.state, q.now + 319ms));
    EXPECT_TRUE(expire_datagram_run(q.state, q.now + 320ms));
    EXPECT_TRUE(q.state.keyframe_wait);
}

// No wait of the road outlasts the acknowledgement deadline: the base a viewer never confirms
// (one without datagrams, behind the TLS tunnel) and the key frame that never comes both end on
// the stream, and after two unconfirmed bases the viewer gets no datagram run at all.
TEST(VideoPath, WaitsEndOnTheStreamAfterTheDeadline) {
    Road r;
    ASSERT_TRUE(r.send(true).is<VideoPathStep::Base>());
    EXPECT_EQ(expire_video_waits(r.state, r.now + 999ms, 1s), VideoWaitEnd::None);
    r.now += 1s;
    EXPECT_EQ(expire_video_waits(r.state, r.now, 1s), VideoWaitEnd::BaseUnconfirmed);
    EXPECT_FALSE(r.state.baseline_wait);
    EXPECT_EQ(video_path_word(r.state), "quic-reliable-fallback");
    EXPECT_FALSE(on_video_ready(r.state, answer(kVideoReadyTag, 1)));  // too late
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Drop>());             // a key frame first
    EXPECT_TRUE(r.send(true).is<VideoPathStep::Stream>());
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Stream>());
    // After the hold the next key frame opens a second base; it expires as well.
    r.now += kStreamHoldFirst;
    EXPECT_TRUE(r.send(true).is<VideoPathStep::Base>());
    r.now += 1s;
    EXPECT_EQ(expire_video_waits(r.state, r.now, 1s), VideoWaitEnd::BaseUnconfirmed);
    EXPECT_TRUE(r.state.datagrams_refused);
    // From then on everything goes on the stream, however long the session runs.
    r.now += kStreamHoldLongest;
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Drop>());  // the key frame asked for on expiry
    for (bool idr : {true, false, true, false})
        EXPECT_TRUE(r.send(idr).is<VideoPathStep::Stream>()) << idr;
    EXPECT_EQ(r.state.base_number, 2u);

    // A key-frame wait that sees no key frame in time carries on with the stream.
    Road k;
    k.confirmed();
    EXPECT_TRUE(on_video_resync(k.state, answer(kVideoResyncTag, 1), k.now));
    EXPECT_TRUE(k.send(false).is<VideoPathStep::Drop>());
    EXPECT_EQ(expire_video_waits(k.state, k.now + 1500ms, 1500ms), VideoWaitEnd::KeyFrameMissing);
    EXPECT_FALSE(k.state.keyframe_wait);
    EXPECT_TRUE(k.send(false).is<VideoPathStep::Stream>());
    EXPECT_FALSE(k.state.datagrams_refused);
}

// Resyncs in quick succession mean the link loses more than parity repairs: the stream carries
// the video for a hold that doubles with each burst, and a calm datagram run shortens it again.
TEST(VideoPath, RepeatedResyncsHoldTheRoadOnTheStream) {
    Road r;
    r.confirmed();
    EXPECT_TRUE(on_video_resync(r.state, answer(kVideoResyncTag, 1), r.now));
    EXPECT_FALSE(r.state.reliable_fallback);  // one resync: only a new base
    ASSERT_TRUE(r.send(true).is<VideoPathStep::Base>());
    ASSERT_TRUE(on_video_ready(r.state, answer(kVideoReadyTag, 2), r.now));
    r.now += 300ms;
    EXPECT_TRUE(on_video_resync(r.state, answer(kVideoResyncTag, 2), r.now));
    EXPECT_EQ(video_path_word(r.state), "quic-reliable-fallback");
    EXPECT_EQ(*r.state.fallback_deadline, r.now + kStreamHoldFirst);
    EXPECT_TRUE(r.send(true).is<VideoPathStep::Stream>());
    r.now += kStreamHoldFirst - 1ms;
    EXPECT_TRUE(r.send(false).is<VideoPathStep::Stream>());
    r.now += 1ms;
    EXPECT_TRUE(r.send(false).is<VideoPathStep::AwaitKeyFrame>());
    ASSERT_TRUE(r.send(true).is<VideoPathStep::Base>());
    ASSERT_TRUE(on_video_ready(r.state, answer(kVideoReadyTag, 3), r.now));
    // The next burst holds twice as long.
    EXPECT_TRUE(on_video_resync(r.state, answer(kVideoResyncTag, 3), r.now));
    ASSERT_TRUE(r.send(true).is<VideoPathStep::Base>());
    ASSERT_TRUE(on_video_ready(r.state, answer(kVideoReadyTag, 4), r.now));
    EXPECT_TRUE(on_video_resync(r.state, answer(kVideoResyncTag, 4), r.now));
    EXPECT_EQ(*r.state.fallback_deadline, r.now + 2 * kStreamHoldFirst);

    // Resyncs a second apart are no burst; a calm run brings the shortest hold back.
    Road c;
    c.confirmed();
    c.state.stream_hold = kStreamHoldLongest;
    c.state.run_since = c.now;
    c.now += kCalmRun;
    EXPECT_TRUE(c.send(false).is<VideoPathStep::Datagrams>());
    EXPECT_EQ(c.state.stream_hold, kStreamHoldFirst);
    EXPECT_TRUE(on_video_resync(c.state, answer(kVideoResyncTag, 1), c.now));
    ASSERT_TRUE(c.send(true).is<VideoPathStep::Base>());
    ASSERT_TRUE(on_video_ready(c.state, answer(kVideoReadyTag, 2), c.now));
    c.now += kResyncBurstWindow;
    EXPECT_TRUE(on_video_resync(c.state, answer(kVideoResyncTag, 2), c.now));
    EXPECT_FALSE(c.state.reliable_fallback);
}

}  // namespace
}  // namespace qm
