// Byte formats, packetizer and XOR parity of the video datagrams.
#include "video_datagram/fec/parity.h"
#include "video_datagram/fec/recovery.h"
#include "video_datagram/format.h"
#include "video_datagram/packetizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qm {
namespace {

Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
    return b;
}

std::vector<Bytes> split(std::size_t frame_size, std::size_t chunk = kVideoChunkSize,
                         std::uint32_t frame_id = 5) {
    return split_frame_into_datagrams(frame_id, 0, pattern(frame_size), chunk, kVideoMaxFragments)
        .value();
}

Bytes first_bytes(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

Bytes data_datagram(std::size_t fragment_bytes, std::uint16_t index, std::uint16_t count,
                    std::uint8_t flags = 0, std::string_view magic = kVideoDataMagic) {
    ByteWriter w;
    w.text(magic).u32(9).u16(index).u16(count).u8(flags).bytes(pattern(fragment_bytes));
    return w.take();
}

TEST(VideoDatagramSplit, SizeTable) {
    struct Case {
        std::size_t frame_size, most;
        std::optional<std::size_t> count;
        std::size_t last_fragment;
    };
    const Case cases[] = {
        {1, 128, 1, 1},          {1000, 128, 1, 1000},    {1001, 128, 2, 1},
        {128000, 128, 128, 1000}, {128001, 128, {}, 0},   {128001, 256, 129, 1},
        {256000, 256, 256, 1000}, {256001, 256, {}, 0},   {256001, 1000, {}, 0},
        {0, 128, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame_size << " bytes, most " << c.most);
        const Bytes frame = pattern(c.frame_size);
        auto got = split_frame_into_datagrams(0x01020304, 0, frame, kVideoChunkSize, c.most);
        ASSERT_EQ(got.has_value(), c.count.has_value());
        if (!got) continue;
        ASSERT_EQ(got->size(), *c.count);
        Bytes joined;
        for (std::size_t i = 0; i < got->size(); ++i) {
            auto h = parse_video_datagram_header((*got)[i]);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->frame_id, 0x01020304u);
            EXPECT_EQ(h->fragment_index, i);
            EXPECT_EQ(h->fragment_count, *c.count);
            EXPECT_EQ(h->flags, 0);
            EXPECT_LE((*got)[i].size(), 1014u);
            joined.insert(joined.end(), h->fragment.begin(), h->fragment.end());
        }
        EXPECT_EQ(got->back().size(), 14 + c.last_fragment);
        EXPECT_EQ(joined, frame);
    }
    // Settings that could only make datagrams no receiver accepts.
    const Bytes frame = pattern(5000);
    EXPECT_FALSE(split_frame_into_datagrams(1, 0, frame, 0, 256));
    EXPECT_FALSE(split_frame_into_datagrams(1, 0, frame, 1101, 256));
    EXPECT_FALSE(split_frame_into_datagrams(1, 2, frame, 1000, 256));
    EXPECT_FALSE(split_frame_into_datagrams(1, 0, pattern(257), 1, 1000));
    auto widest = split_frame_into_datagrams(1, 1, frame, 1100, 256);
    ASSERT_TRUE(widest);
    EXPECT_EQ(widest->front().size(), 1114u);
    EXPECT_EQ(parse_video_datagram_header(widest->front())->flags, 1);
}

TEST(VideoDatagramHeader, RefusalTable) {
    struct Case {
        const char* what;
        Bytes datagram;
        bool valid;
    };
    Bytes bad_magic = data_datagram(10, 0, 1, 0, "QMVF1");
    const Case cases[] = {
        {"14 bytes", first_bytes(data_datagram(1, 0, 1), 14), false},
        {"15 bytes", data_datagram(1, 0, 1), true},
        {"1114 bytes", data_datagram(1100, 0, 1), true},
        {"1115 bytes", data_datagram(1101, 0, 1), false},
        {"magic", bad_magic, false},
        {"flags 1", data_datagram(10, 0, 1, 1), true},
        {"flags 2", data_datagram(10, 0, 1, 2), false},
        {"index equal to count", data_datagram(10, 3, 3), false},
        {"count 0", data_datagram(10, 0, 0), false},
        {"count 256", data_datagram(10, 255, 256), true},
        {"count 257", data_datagram(10, 0, 257), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_video_datagram_header(c.datagram).has_value(), c.valid);
    }
}

TEST(VideoParity, GroupsAndPayload) {
    struct Case {
        std::size_t fragments;
        std::vector<std::pair<std::uint16_t, std::uint8_t>> groups;  // start, size
    };
    const Case cases[] = {
        {1, {}}, {3, {}}, {4, {{0, 4}}}, {8, {{0, 8}}}, {9, {{0, 8}}}, {10, {{0, 8}, {8, 2}}},
        {17, {{0, 8}, {8, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fragments << " fragments");
        // A short last fragment, so the last group pads its shorter member.
        auto data = split(c.fragments * 1000 - 487);
        auto parity = build_parity_datagrams(data);
        ASSERT_TRUE(parity);
        ASSERT_EQ(parity->size(), c.groups.size());
        for (std::size_t g = 0; g < parity->size(); ++g) {
            auto p = parse_video_parity_header((*parity)[g]);
            ASSERT_TRUE(p);
            const auto [start, size] = c.groups[g];
            EXPECT_EQ(p->frame_id, 5u);
            EXPECT_EQ(p->fragment_count, c.fragments);
            EXPECT_EQ(p->group_start, start);
            EXPECT_EQ(p->group_size, size);
            Bytes expect(p->longest, 0);
            for (std::size_t j = 0; j < size; ++j) {
                const Bytes& d = data[start + j];
                EXPECT_EQ(p->lengths[j], d.size());  // the true length, not the padded one
                for (std::size_t i = 0; i < d.size(); ++i) expect[i] ^= d[i];
            }
            EXPECT_EQ(Bytes(p->xor_bytes.begin(), p->xor_bytes.end()), expect);
            EXPECT_EQ((*parity)[g].size(), 14 + 2 * size + p->longest);
        }
    }
    EXPECT_FALSE(build_parity_datagrams({}));
    auto bad_first = split(4000);
    bad_first[0][13] = 2;
    EXPECT_FALSE(build_parity_datagrams(bad_first));
    // Valid data datagrams, but longer than parity covers.
    EXPECT_FALSE(build_parity_datagrams(split(4400, 1100)));
    std::vector<Bytes> too_many(257, data_datagram(10, 0, 1));
    EXPECT_FALSE(build_parity_datagrams(too_many));
}

TEST(VideoPacketize, LargestFrameAndFragmentLimit) {
    auto packets = packetize_video_frame(0xA1B2C3D4, 77, pattern(256000), 256);
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 256u + 32u);
    for (std::size_t i = 0; i < packets->size(); ++i) {
        const Bytes& p = (*packets)[i];
        ASSERT_GE(p.size(), 4u);
        EXPECT_EQ(load_u32_be(p.data()), 0xA1B2C3D4u);
        ByteView inner = ByteView(p).subspan(4);
        if (i < 256) {
            auto h = parse_video_datagram_header(inner);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->fragment_index, i);
            EXPECT_LE(p.size(), 4u + 1014u);
        } else {
            auto h = parse_video_parity_header(inner);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->group_start, (i - 256) * 8);
            EXPECT_LE(p.size(), 4u + 1044u);
        }
    }
    EXPECT_FALSE(packetize_video_frame(1, 1, pattern(129000), 128));
    EXPECT_TRUE(packetize_video_frame(1, 1, pattern(129000), 256));
    EXPECT_FALSE(packetize_video_frame(1, 1, {}, 128));
}

TEST(VideoParity, ParityHeaderRefusalTable) {
    // A well-formed parity datagram for 10 fragments, group 8..9, then one field broken at a time.
    auto make = [](std::uint16_t count, std::uint16_t start, std::uint8_t size,
                   std::vector<std::uint16_t> lengths, int extra = 0) {
        ByteWriter w;
        w.text(kVideoParityMagic).u32(5).u16(count).u16(start).u8(size);
        std::size_t longest = 0;
        for (auto l : lengths) {
            w.u16(l);
            longest = std::max<std::size_t>(longest, l);
        }
        Bytes b = w.take();
        b.resize(static_cast<std::size_t>(static_cast<long>(b.size() + longest) + extra), 0x5A);
        return b;
    };
    struct Case {
        const char* what;
        Bytes datagram;
        bool valid;
    };
    const Case cases[] = {
        {"well formed", make(10, 8, 2, {1014, 514}), true},
        {"first group", make(10, 0, 8, {1014, 1014, 1014, 1014, 1014, 1014, 1014, 15}), true},
        {"count 0", make(0, 0, 2, {100, 100}), false},
        {"count 257", make(257, 0, 8, std::vector<std::uint16_t>(8, 100)), false},
        {"start not a multiple of 8", make(10, 4, 2, {100, 100}), false},
        {"size 1", make(9, 8, 1, {100}), false},
        {"size 9", make(20, 0, 9, std::vector<std::uint16_t>(9, 100)), false},
        {"past the count", make(9, 8, 2, {100, 100}), false},
        {"size not what is left", make(10, 0, 2, {100, 100}), false},
        {"length 14", make(10, 8, 2, {14, 100}), false},
        {"length 1015", make(10, 8, 2, {1015, 100}), false},
        {"one byte short", make(10, 8, 2, {100, 100}, -1), false},
        {"one byte long", make(10, 8, 2, {100, 100}, 1), false},
        {"header only", first_bytes(make(10, 8, 2, {100, 100}), 15), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_video_parity_header(c.datagram).has_value(), c.valid);
    }
}

TEST(VideoRecovery, RebuildsAnySingleLossOfAGroupInAnyOrder) {
    auto data = split(9500);  // 10 fragments, the last of 500 bytes
    auto parity = build_parity_datagrams(data).value();
    ASSERT_EQ(parity.size(), 2u);
    for (std::size_t lost = 0; lost < data.size(); ++lost) {
        for (bool parity_first : {true, false}) {
            SCOPED_TRACE(testing::Message() << "lost " << lost << (parity_first ? ", parity first" : ""));
            FecStore store;
            std::optional<Bytes> rebuilt;
            auto feed = [&](const Bytes& d) {
                auto r = recover_fec_group(store, d, 5);
                if (r) {
                    EXPECT_FALSE(rebuilt) << "rebuilt twice";
                    rebuilt = r;
                }
            };
            const Bytes& group_parity = parity[lost / 8];
            if (parity_first) feed(group_parity);
            for (std::size_t i = 0; i < data.size(); ++i)
                if (i != lost) feed(data[i]);
            if (!parity_first) feed(group_parity);
            ASSERT_TRUE(rebuilt);
            EXPECT_EQ(*rebuilt, data[lost]);
        }
    }
}

TEST(VideoRecovery, RefusesWhatCannotBeRebuilt) {
    auto data = split(9500);
    auto parity = build_parity_datagrams(data).value();
    {  // two lost in one group
        FecStore store;
        for (std::size_t i = 0; i < 8; ++i) {
            if (i == 3 || i == 4) continue;
            EXPECT_FALSE(recover_fec_group(store, data[i], 5));
        }
        EXPECT_FALSE(recover_fec_group(store, parity[0], 5));
    }
    {  // a frame outside the window of the expected frame is neither stored nor rebuilt
        for (std::uint32_t expected : {6u, 1u}) {
            FecStore store;
            for (std::size_t i = 1; i < 8; ++i) recover_fec_group(store, data[i], expected);
            EXPECT_FALSE(recover_fec_group(store, parity[0], expected));
            EXPECT_TRUE(store.empty());
        }
    }
    {  // a stored frame leaves once the expected frame moves past it
        FecStore store;
        recover_fec_group(store, data[0], 5);
        EXPECT_EQ(store.size(), 1u);
        recover_fec_group(store, data[1], 6);
        EXPECT_TRUE(store.empty());
    }
    {  // data datagrams with flags 1, or longer than parity covers, are not stored
        FecStore store;
        auto flagged = split_frame_into_datagrams(5, 1, pattern(4000), 1000, 256).value();
        EXPECT_FALSE(recover_fec_group(store, flagged[0], 5));
        auto wide = split(4400, 1100);
        EXPECT_FALSE(recover_fec_group(store, wide[0], 5));
        EXPECT_TRUE(store.empty());
    }
    {  // a parity datagram whose count disagrees with the stored frame
        FecStore store;
        for (std::size_t i = 1; i < 8; ++i) recover_fec_group(store, data[i], 5);
        auto other = build_parity_datagrams(split(16000)).value();  // 16 fragments, same frame id
        EXPECT_FALSE(recover_fec_group(store, other[0], 5));
        EXPECT_EQ(recover_fec_group(store, parity[0], 5), data[0]);
    }
    {  // missing_fragment_indices clamps its end to the slots
        std::vector<FragmentSlot> slots(5);
        slots[1] = Bytes{1};
        EXPECT_EQ(missing_fragment_indices(slots, 0, 8), (std::vector<std::size_t>{0, 2, 3, 4}));
        EXPECT_TRUE(missing_fragment_indices(slots, 1, 2).empty());
    }
}

}  // namespace
}  // namespace qm
