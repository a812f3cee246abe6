// Addresses, framing and the relay-versus-direct race of the LAN direct channel.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include "direct_screen/address.h"
#include "direct_screen/channel.h"
#include "direct_screen/frame.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(DirectAddress, PrivateRangesOnly) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"10.0.0.1", true},        {"10.255.255.255", true}, {"172.16.0.1", true},
        {"172.31.255.1", true},    {"172.15.0.1", false},    {"172.32.0.1", false},
        {"192.168.1.10", true},    {"192.169.0.1", false},   {"8.8.8.8", false},
        {"127.0.0.1", false},      {"100.64.0.1", false},    {"169.254.1.1", false},
        {"0.0.0.0", false},        {"::1", false},           {"::ffff:10.0.0.1", false},
        {"fd00::1", false},        {"10.1", false},          {" 10.0.0.1", false},
        {"10.0.0.1 ", false},      {"", false},              {"10.0.0.1:80", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_direct_ipv4(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
        if (!parsed) {
            EXPECT_EQ(parsed.error().text, direct_screen_error_text) << c.text;
        }
        std::error_code ec;
        const auto any = asio::ip::make_address(c.text, ec);
        if (!ec) {
            EXPECT_EQ(is_private_address(any), c.accepted) << c.text;
        }
    }
}

TEST(DirectAddress, OfferNeedsPrivateAddressAndPort) {
    const auto at = [](const char* a, std::uint16_t port) {
        return asio::ip::tcp::endpoint(asio::ip::make_address(a), port);
    };
    EXPECT_TRUE(check_offered_address(at("192.168.0.5", 40000)));
    EXPECT_EQ(check_offered_address(at("192.168.0.5", 0)).error().text, direct_screen_error_text);
    EXPECT_FALSE(check_offered_address(at("203.0.113.5", 40000)));
    EXPECT_FALSE(check_offered_address(at("fd00::5", 40000)));
}

TEST(DirectAddress, ListenerSettingMustBePrivate) {
    asio::io_context io;
    const asio::ip::udp::endpoint nowhere(asio::ip::make_address_v4("203.0.113.10"), 44330);
    for (const char* bad : {"172.32.0.1", "8.8.8.8", "not an address", ""}) {
        auto r = open_direct_listener_with(io.get_executor(), std::string(bad), nowhere);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text, direct_screen_error_text) << bad;
    }
    // A private address that is not ours passes the check and fails only at bind.
    auto r = open_direct_listener_with(io.get_executor(), std::string("172.31.250.250"), nowhere);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text, direct_screen_error_text);
}

TEST(DirectFrame, LengthLimits) {
    struct Case {
        std::uint32_t length;
        std::size_t limit;
        bool ok;
    };
    const Case cases[] = {
        {0, direct_control_limit, false},   {1, direct_control_limit, true},
        {128, direct_control_limit, true},  {129, direct_control_limit, false},
        {0, direct_frame_limit, false},     {8'388'608, direct_frame_limit, true},
        {8'388'609, direct_frame_limit, false}, {0xffffffffu, direct_frame_limit, false},
    };
    for (const auto& c : cases) {
        auto r = check_direct_frame_length(c.length, c.limit);
        EXPECT_EQ(r.has_value(), c.ok) << c.length << " / " << c.limit;
        if (!r) {
            EXPECT_EQ(r.error().text, direct_screen_error_text);
        }
    }
    const Bytes payload{1, 2, 3};
    EXPECT_EQ(*encode_direct_frame(payload), (Bytes{0, 0, 0, 3, 1, 2, 3}));
    EXPECT_FALSE(encode_direct_frame({}));
}

// Bytes written by a peer are read back as direct frames over a real loopback TCP connection.
TEST(DirectFrame, ReaderOnRealStream) {
    struct Case {
        const char* name;
        Bytes wire;
        std::size_t limit;
        std::optional<Bytes> payload;  // none: must fail
        ErrorKind kind;
    };
    const Case cases[] = {
        {"one byte", {0, 0, 0, 1, 7}, 128, Bytes{7}, ErrorKind::Other},
        {"zero length", {0, 0, 0, 0}, 128, std::nullopt, ErrorKind::InvalidData},
        {"129 in the handshake", {0, 0, 0, 129}, 128, std::nullopt, ErrorKind::InvalidData},
        {"cut short", {0, 0, 0, 5, 1, 2}, 128, std::nullopt, ErrorKind::UnexpectedEof},
        {"cut in the header", {0, 0}, 128, std::nullopt, ErrorKind::UnexpectedEof},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket writer(io);
        writer.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket reader = acceptor.accept();
        asio::write(writer, asio::buffer(c.wire));
        writer.close();
        std::optional<Result<Bytes>> got;
        asio::co_spawn(io, read_direct_screen_frame(reader, c.limit),
                       [&](std::exception_ptr, Result<Bytes> r) { got = std::move(r); });
        io.run();
        ASSERT_TRUE(got) << c.name;
        if (c.payload) {
            ASSERT_TRUE(*got) << c.name << ": " << got->error().text;
            EXPECT_EQ(**got, *c.payload) << c.name;
        } else {
            ASSERT_FALSE(*got) << c.name;
            EXPECT_EQ(got->error().kind, c.kind) << c.name;
        }
    }
}

TEST(DirectRace, DirectTakenOnlyWhenNotSlowerThanRelay) {
    struct Case {
        std::chrono::nanoseconds direct;
        std::optional<std::chrono::milliseconds> relay;
        bool direct_wins;
    };
    const Case cases[] = {
        {2ms, 1ms, true},        {2ms + 1ns, 1ms, false}, {1500us, 0ms, true},
        {10ms, 10ms, true},      {11ms, 10ms, false},     {30s, std::nullopt, true},
        {0ns, 0ms, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(direct_route_wins(c.direct, c.relay), c.direct_wins)
            << c.direct.count() << "ns vs " << (c.relay ? c.relay->count() : -1) << "ms";
}

TEST(DirectRace, RoundTripInWholeMillisecondsRoundedUp) {
    EXPECT_EQ(round_up_millis(0ns), 0u);
    EXPECT_EQ(round_up_millis(1ns), 1u);
    EXPECT_EQ(round_up_millis(1ms), 1u);
    EXPECT_EQ(round_up_millis(1ms + 1ns), 2u);
    EXPECT_EQ(round_up_millis(std::chrono::hours(24 * 365 * 200)), 0xffffffffu);
}

}  // namespace
}  // namespace qm
