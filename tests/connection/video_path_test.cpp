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

}  // namespace
}  // namespace qm
