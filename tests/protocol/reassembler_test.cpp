// The video frame reassembler: ordering, the window, parity recovery, stalls and resync.
#include "video_datagram/format.h"
#include "video_datagram/packetizer.h"
#include "video_datagram/reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBase = 0x00C0FFEE;

Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

// The frame with this id, and its packets as the host sends them (data, then parity).
Bytes frame_bytes(std::uint32_t id, std::size_t size) { return pattern(size, id); }
std::vector<Bytes> packets(std::uint32_t id, std::size_t size, std::uint32_t base = kBase) {
    return packetize_video_frame(base, id, frame_bytes(id, size), kVideoMaxFragments).value();
}

// Feeds datagrams the way the viewer's datagram task does and keeps what comes out; the fake
// clock advances by `step` before every datagram.
struct Viewer {
    explicit Viewer(VideoReassemblerOptions options = {}) : r(options) { r.begin(kBase); }

    void push(ByteView d) {
        now += step;
        auto result = r.push_datagram(d, now);
        if (auto* f = std::get_if<ReassemblyFrame>(&result)) {
            frames.push_back(std::move(f->frame));
            while (auto next = r.next_frame()) frames.push_back(std::move(*next));
        } else if (auto* s = std::get_if<ReassemblyResync>(&result)) {
            resyncs.push_back(s->base_number);
        }
    }
    void push_all(const std::vector<Bytes>& ds) {
        for (const auto& d : ds) push(d);
    }
    // The 25 ms check of the datagram task, run for every tick up to now.
    void tick_until_now() {
        while (next_tick <= now) {
            auto check = r.expire_stalled(next_tick, kVideoStallLimit);
            if (check.dropped) stalls.push_back({next_tick, check.base_number});
            next_tick += 25ms;
        }
    }

    VideoFrameReassembler r;
    VideoInstant now = VideoInstant{} + 1h;
    VideoInstant next_tick = now;
    std::chrono::microseconds step = 1000us;
    std::vector<Bytes> frames;
    std::vector<std::uint32_t> resyncs;
    std::vector<std::pair<VideoInstant, std::uint32_t>> stalls;
};

TEST(VideoReassembler, OrderAndHeldFrames) {
    {  // fragments in reverse order give the frame with the last one (no parity here)
        Viewer v;
        auto p = packets(1, 5500);
        p.pop_back();
        std::reverse(p.begin(), p.end());
        for (std::size_t i = 0; i + 1 < p.size(); ++i) v.push(p[i]);
        EXPECT_TRUE(v.frames.empty());
        v.push(p.back());
        ASSERT_EQ(v.frames.size(), 1u);
        EXPECT_EQ(v.frames[0], frame_bytes(1, 5500));
    }
    {  // frames 2 and 3 held while 1 is due, then handed out in order
        Viewer v;
        v.push_all(packets(3, 2500));
        v.push_all(packets(2, 900));
        EXPECT_TRUE(v.frames.empty());
        auto p1 = packets(1, 3000);
        for (std::size_t i = 0; i + 1 < p1.size(); ++i) v.push(p1[i]);
        auto result = v.r.push_datagram(p1.back(), v.now);
        ASSERT_TRUE(std::holds_alternative<ReassemblyFrame>(result));
        EXPECT_EQ(std::get<ReassemblyFrame>(result).frame, frame_bytes(1, 3000));
        EXPECT_EQ(v.r.next_frame(), frame_bytes(2, 900));
        EXPECT_EQ(v.r.next_frame(), frame_bytes(3, 2500));
        EXPECT_FALSE(v.r.next_frame());
        EXPECT_EQ(v.r.expected_frame(), 4u);
        EXPECT_FALSE(v.r.stall_start());  // nothing pending any more
    }
}

TEST(VideoReassembler, ResyncTable) {
    auto datagram = [](std::uint32_t frame, std::uint16_t index, std::uint16_t count,
                       std::uint8_t flags, std::uint8_t fill = 0) {
        ByteWriter w;
        w.u32(kBase).text(kVideoDataMagic).u32(frame).u16(index).u16(count).u8(flags);
        w.bytes(Bytes(10, fill));
        return w.take();
    };
    struct Case {
        const char* what;
        std::vector<Bytes> datagrams;
        bool resync;
    };
    std::vector<Bytes> full_ahead, full_ahead_repeat, one_too_many;
    for (std::uint16_t i = 0; i < 256; ++i) full_ahead.push_back(datagram(2, i, 256, 0));
    full_ahead_repeat = full_ahead;
    full_ahead_repeat.push_back(full_ahead[17]);
    one_too_many = full_ahead;
    one_too_many.push_back(datagram(2, 17, 256, 0, 0xFF));  // same index, other bytes
    const Case cases[] = {
        {"frame 4 while 1 is due", {datagram(4, 0, 2, 0)}, false},
        {"frame 5 while 1 is due", {datagram(5, 0, 2, 0)}, true},
        {"flags 1 ahead", {datagram(2, 0, 2, 1)}, true},
        {"flags 1 for the due frame", {datagram(1, 0, 2, 1)}, false},
        {"256 held for one frame", full_ahead, false},
        {"a repeated one does not count", full_ahead_repeat, false},
        {"the 257th distinct one", one_too_many, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Viewer v;
        v.push_all(c.datagrams);
        EXPECT_EQ(v.resyncs, c.resync ? std::vector<std::uint32_t>{kBase}
                                      : std::vector<std::uint32_t>{});
        EXPECT_EQ(v.r.active(), !c.resync);
        if (c.resync) {  // off until the next base: everything gives nothing
            v.push_all(packets(1, 100));
            EXPECT_TRUE(v.frames.empty());
            EXPECT_EQ(v.resyncs.size(), 1u);
        }
    }
}

TEST(VideoReassembler, IgnoredInputChangesNothing) {
    auto p = packets(1, 100);
    Bytes other_base = packets(1, 100, kBase + 1)[0];
    Bytes short_prefixed(p[0].begin(), p[0].begin() + 18);
    Bytes long_prefixed = p[0];
    long_prefixed.resize(1119);
    Bytes parity_alone = packets(2, 4000).back();
    for (const Bytes* d : {&other_base, &short_prefixed, &long_prefixed}) {
        Viewer v;
        v.push(*d);
        EXPECT_TRUE(v.r.active());
        EXPECT_FALSE(v.r.stall_start());
        v.push(p[0]);  // frame 1 still due and still whole
        ASSERT_EQ(v.frames.size(), 1u);
    }
    {  // parity of a frame ahead is held, and counts as data still missing
        Viewer v;
        v.push(parity_alone);
        EXPECT_TRUE(v.r.stall_start());
    }
    {  // nothing is accepted while off, nor after reset
        VideoFrameReassembler r;
        EXPECT_TRUE(std::holds_alternative<ReassemblyNothing>(r.push_datagram(p[0], {})));
        r.begin(kBase);
        r.reset();
        EXPECT_TRUE(std::holds_alternative<ReassemblyNothing>(r.push_datagram(p[0], {})));
        EXPECT_EQ(r.expected_frame(), 0u);
        EXPECT_FALSE(r.drop_pending().was_active);
    }
}

TEST(VideoReassembler, SingleLossRepairedTwoLossesStall) {
    auto p = packets(1, 9500);  // 10 data datagrams, then parity for groups 0 and 8
    ASSERT_EQ(p.size(), 12u);
    for (bool parity_first : {true, false}) {
        SCOPED_TRACE(parity_first ? "parity first" : "parity last");
        Viewer v;
        if (parity_first) v.push(p[10]);
        for (std::size_t i = 0; i < 10; ++i)
            if (i != 3) v.push(p[i]);
        if (!parity_first) v.push(p[10]);
        ASSERT_EQ(v.frames.size(), 1u);
        EXPECT_EQ(v.frames[0], frame_bytes(1, 9500));
        EXPECT_EQ(v.r.stats().recovered, 1u);
    }
    Viewer v;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (i != 3 && i != 4) v.push(p[i]);
    EXPECT_TRUE(v.frames.empty());
    ASSERT_TRUE(v.r.stall_start());
    const VideoInstant start = *v.r.stall_start();
    EXPECT_FALSE(v.r.expire_stalled(start + 99ms, kVideoStallLimit).dropped);
    auto check = v.r.expire_stalled(start + 100ms, kVideoStallLimit);
    EXPECT_TRUE(check.dropped);
    EXPECT_EQ(check.base_number, kBase);
    EXPECT_FALSE(v.r.active());
    EXPECT_FALSE(v.r.expire_stalled(start + 200ms, kVideoStallLimit).dropped);
}

// A healthy stream whose frames overlap: frame n + 1 starts before frame n ends, so something is
// always pending. Each completed frame is progress, so no stall may be reported.
TEST(VideoReassembler, OverlappingFramesAreNotAStall) {
    Viewer v;
    v.step = 10ms;
    constexpr std::uint32_t kFrames = 60;  // 60 × 7 datagrams × 10 ms = 4.2 s of fake time
    std::vector<std::vector<Bytes>> sent;
    for (std::uint32_t id = 1; id <= kFrames + 1; ++id) sent.push_back(packets(id, 5500));
    for (std::uint32_t n = 0; n < kFrames; ++n) {
        const auto& cur = sent[n];  // six data datagrams and one parity datagram
        const auto& next = sent[n + 1];
        ASSERT_EQ(cur.size(), 7u);
        if (n == 0)
            for (std::size_t i = 0; i < 3; ++i) v.push(cur[i]);
        // The second half of frame n interleaved with the first half of frame n + 1.
        for (std::size_t i = 0; i < 4; ++i) {
            v.push(cur[3 + i]);
            if (i < 3) v.push(next[i]);
            v.tick_until_now();
        }
    }
    EXPECT_TRUE(v.stalls.empty());
    EXPECT_TRUE(v.resyncs.empty());
    ASSERT_EQ(v.frames.size(), kFrames);
    for (std::uint32_t n = 0; n < kFrames; ++n) EXPECT_EQ(v.frames[n], frame_bytes(n + 1, 5500));
    // Frame 61 is half there: the wait for it started when frame 60 completed, two datagrams ago,
    // and a real stall still ends the base 100 ms after that.
    ASSERT_EQ(v.r.stall_start(), v.now - 20ms);
    const VideoInstant start = *v.r.stall_start();
    EXPECT_FALSE(v.r.expire_stalled(start + 99ms, kVideoStallLimit).dropped);
    EXPECT_TRUE(v.r.expire_stalled(start + 100ms, kVideoStallLimit).dropped);
}

TEST(VideoReassembler, FrameIdsWrap) {
    EXPECT_TRUE(is_newer_frame_id(0, 0xFFFFFFFF));
    EXPECT_FALSE(is_newer_frame_id(0xFFFFFFFF, 0));
    EXPECT_TRUE(frame_within_window(1, 0xFFFFFFFE));
    EXPECT_FALSE(frame_within_window(2, 0xFFFFFFFE));
    PartialVideoFrame partial;
    auto last = split_frame_into_datagrams(0xFFFFFFFF, 0, Bytes{1, 2}, 1000, 1).value();
    auto first = split_frame_into_datagrams(0, 0, Bytes{3}, 1000, 1).value();
    EXPECT_EQ(partial.add_fragment(last[0]).outcome, PartialVideoFrame::Outcome::Complete);
    EXPECT_EQ(partial.add_fragment(last[0]).outcome, PartialVideoFrame::Outcome::Refused);
    auto r = partial.add_fragment(first[0]);
    EXPECT_EQ(r.outcome, PartialVideoFrame::Outcome::Complete);
    EXPECT_EQ(r.frame, Bytes{3});
}

// ---- loss-recovery property ----------------------------------------------------------------

struct Stream {
    std::vector<Bytes> frames;                          // frame id n + 1 at index n
    std::vector<std::pair<double, Bytes>> datagrams;    // arrival key, datagram
    std::size_t lost = 0;
    std::size_t parity_groups = 0;
};

// Random frames of 1 to 256 fragments; at most one data datagram lost per parity group (or two in
// one group of frame `broken`; none unless `lose`); each frame's datagrams arrive spread over 2.5 frame slots, in
// random order, with its parity often ahead of its data.
Stream make_stream(std::mt19937& rng, std::uint32_t frames, std::uint32_t broken = 0,
                   bool lose = true) {
    Stream s;
    std::uniform_real_distribution<double> spread(0.0, 2.5), early(0.0, 0.3), coin(0.0, 1.0);
    for (std::uint32_t id = 1; id <= frames; ++id) {
        const std::size_t fragments = coin(rng) < 0.5 ? 1 + rng() % 12 : 1 + rng() % 256;
        const std::size_t size = (fragments - 1) * 1000 + 1 + rng() % 1000;
        s.frames.push_back(frame_bytes(id, size));
        auto p = packets(id, size);
        const bool parity_early = coin(rng) < 0.5;
        std::vector<bool> drop(fragments, false);
        if (fragments >= kVideoParityMinFragments) {
            bool broke = false;
            for (std::size_t start = 0; start < fragments; start += 8) {
                const std::size_t m = std::min<std::size_t>(8, fragments - start);
                if (m < 2) continue;
                ++s.parity_groups;
                if (id == broken && !broke) {
                    drop[start] = drop[start + 1] = broke = true;
                } else if (lose && coin(rng) < 0.6) {
                    drop[start + rng() % m] = true;
                    ++s.lost;
                }
            }
        }
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (i < fragments && drop[i]) continue;
            const bool is_parity = i >= fragments;
            s.datagrams.emplace_back(id + (is_parity && parity_early ? early(rng) : spread(rng)),
                                     std::move(p[i]));
        }
    }
    std::stable_sort(s.datagrams.begin(), s.datagrams.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return s;
}

TEST(VideoReassemblerProperty, SingleLossesAreRepairedAndFramesComeInOrder) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        Stream s = make_stream(rng, 30);
        Viewer v;
        v.step = 20us;
        for (const auto& [key, d] : s.datagrams) {
            v.push(d);
            v.tick_until_now();
        }
        EXPECT_TRUE(v.resyncs.empty());
        EXPECT_TRUE(v.stalls.empty());
        ASSERT_EQ(v.frames.size(), s.frames.size());
        for (std::size_t n = 0; n < s.frames.size(); ++n)
            ASSERT_TRUE(v.frames[n] == s.frames[n]) << "frame " << n + 1;
        // Parity that comes early may also rebuild a datagram that was only late.
        EXPECT_GE(v.r.stats().recovered, s.lost);
    }
}

TEST(VideoReassemblerProperty, TwoLossesInOneGroupResyncAfterTheStall) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        // Frame 6 has at least one parity group, so two of its datagrams can be lost together.
        const std::uint32_t broken = 6;
        Stream s;
        do s = make_stream(rng, 12, broken);
        while (s.frames[broken - 1].size() <= 3000);
        Viewer v;
        v.step = 20us;
        // Everything of the frames the window still holds (a later frame would resync at once).
        for (const auto& [key, d] : s.datagrams) {
            if (load_u32_be(d.data() + 4 + 5) > broken + kVideoFrameWindow) continue;
            v.push(d);
            v.tick_until_now();
        }
        EXPECT_TRUE(v.resyncs.empty());
        ASSERT_EQ(v.frames.size(), broken - 1);
        for (std::size_t n = 0; n + 1 < broken; ++n) ASSERT_TRUE(v.frames[n] == s.frames[n]);
        ASSERT_TRUE(v.stalls.empty());
        ASSERT_TRUE(v.r.stall_start());
        const VideoInstant stall = *v.r.stall_start();
        v.now += 200ms;
        v.tick_until_now();
        ASSERT_EQ(v.stalls.size(), 1u);
        EXPECT_EQ(v.stalls[0].second, kBase);
        EXPECT_GE(v.stalls[0].first - stall, kVideoStallLimit);
        EXPECT_LT(v.stalls[0].first - stall, kVideoStallLimit + 25ms);
        EXPECT_FALSE(v.r.active());
    }
}

TEST(VideoReassemblerProperty, ValidationModeRebuildsEveryGroupExactly) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        // No real losses here: the validation mode makes its own, one per group.
        Stream s = make_stream(rng, 20, 0, false);
        Viewer v(VideoReassemblerOptions{.parity_validation = true});
        v.step = 20us;
        for (const auto& [key, d] : s.datagrams) v.push(d);
        EXPECT_TRUE(v.resyncs.empty());
        ASSERT_EQ(v.frames.size(), s.frames.size());
        for (std::size_t n = 0; n < s.frames.size(); ++n) ASSERT_TRUE(v.frames[n] == s.frames[n]);
        const auto& st = v.r.stats();
        EXPECT_EQ(st.validation_withheld, s.parity_groups);
        EXPECT_EQ(st.validation_matched, s.parity_groups);
        EXPECT_EQ(st.validation_mismatched, 0u);
        EXPECT_EQ(st.recovered, s.parity_groups);
    }
}

}  // namespace
}  // namespace qm
