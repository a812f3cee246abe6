// The viewer's input numbering and route choice.

#include <string>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "direct_screen/input.h"

namespace qm {
namespace {

std::string text(const Bytes& b) { return std::string(as_text(b)); }

TEST(RemoteInputRoute, PlainUntilAChannelThenNumberedForGood) {
    LanInputRoute route;
    const std::string json = R"({"Key":{"code":30,"down":true}})";
    auto first = next_remote_input_message(route, json);
    ASSERT_TRUE(first);
    EXPECT_EQ(text(*first), "QMINPUT1" + json);
    EXPECT_EQ(route.counter, 0u);

    // A channel arrives (a dummy one: only its presence matters here).
    asio::io_context io;
    route.channel.emplace(DirectChannel{asio::ip::tcp::socket(io), nullptr, {}});
    for (std::uint64_t n = 1; n <= 2; ++n) {
        auto m = next_remote_input_message(route, json);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->size(), 16 + json.size());
        EXPECT_EQ(text(*m).substr(0, 8), "QMINPUT2");
        EXPECT_EQ(load_u64_be(m->data() + 8), n);
        EXPECT_EQ(text(*m).substr(16), json);
    }
    // Gone again: numbering goes on.
    route.channel.reset();
    auto later = next_remote_input_message(route, json);
    ASSERT_TRUE(later);
    EXPECT_EQ(text(*later).substr(0, 8), "QMINPUT2");
    EXPECT_EQ(load_u64_be(later->data() + 8), 3u);
}

TEST(RemoteInputRoute, OversizedNumberedInputIsDropped) {
    LanInputRoute route;
    route.counter = 5;
    EXPECT_TRUE(next_remote_input_message(route, std::string(8208 - 16, 'x')));
    EXPECT_FALSE(next_remote_input_message(route, std::string(8208 - 15, 'x')));
    // The plain form has no such limit of its own here.
    LanInputRoute plain;
    EXPECT_TRUE(next_remote_input_message(plain, std::string(9000, 'x')));
}

}  // namespace
}  // namespace qm

#include "direct_screen/control.h"

namespace qm {
namespace {

TEST(LanControlMessages, IdMessagesAndOffers) {
    DirectScreenId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
    const Bytes start = lan_id_message(lan_screen_start_tag, id);
    EXPECT_EQ(start.size(), 28u);
    EXPECT_EQ(lan_id_message(lan_screen_stop_tag, id).size(), 27u);
    EXPECT_EQ(parse_lan_id_message(lan_screen_start_tag, start), id);
    EXPECT_FALSE(parse_lan_id_message(lan_screen_ready_tag, start));
    EXPECT_FALSE(parse_lan_id_message(lan_screen_start_tag, ByteView(start).first(27)));

    LanOffer offer{id, Ipv4SocketAddress{{192, 168, 3, 4}, 40001}};
    auto endpoint = offered_endpoint(offer);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->address().to_string(), "192.168.3.4");
    EXPECT_EQ(endpoint->port(), 40001);
    offer.address.port = 0;
    EXPECT_FALSE(offered_endpoint(offer)) << "port 0 fails before any connection attempt";
    offer.address = Ipv4SocketAddress{{8, 8, 8, 8}, 40001};
    EXPECT_FALSE(offered_endpoint(offer));
}

}  // namespace
}  // namespace qm
