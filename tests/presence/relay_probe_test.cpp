// The relay ping against a scripted UDP answerer and our relay server on 127.0.0.1, and the
// route-health state machine over sequences of probe reports.

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "presence/relay_ping.h"
#include "presence/relay_route_health.h"
#include "server/relay_test_kit.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A UDP socket on 127.0.0.1 that answers the first datagram it gets, as the script says.
class Answerer {
public:
    // answer(ping) gives the bytes to send back (nothing: stay silent); from_other_port sends
    // them from a second socket; delay holds the answer back.
    Answerer(std::function<std::optional<Bytes>(ByteView)> answer, bool from_other_port = false,
             std::chrono::milliseconds delay = 0ms)
        : fd_(bound_socket()), other_fd_(from_other_port ? bound_socket() : -1) {
        thread_ = std::thread([this, answer = std::move(answer), delay] {
            std::uint8_t buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            auto reply = answer(ByteView(buf, static_cast<std::size_t>(n)));
            if (!reply) return;
            std::this_thread::sleep_for(delay);
            ::sendto(other_fd_ >= 0 ? other_fd_ : fd_, reply->data(), reply->size(), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
        });
    }
    ~Answerer() {
        ::shutdown(fd_, SHUT_RDWR);  // ends a receive that never got a ping
        thread_.join();
        ::close(fd_);
        if (other_fd_ >= 0) ::close(other_fd_);
    }

    std::string target() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    }

private:
    static int bound_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }

    int fd_;
    int other_fd_;
    std::thread thread_;
};

Bytes pong_for(ByteView ping) {
    Bytes b(ping.begin(), ping.end());
    std::memcpy(b.data(), "QMR1PONG", 8);
    return b;
}

TEST(RelayPing, MessagesAndPongCheck) {
    const RelayPingMessage ping = relay_ping_message(0x0102030405060708ULL);
    EXPECT_EQ(std::string(ping.begin(), ping.begin() + 8), "QMR1PING");
    EXPECT_EQ(std::vector<std::uint8_t>(ping.begin() + 8, ping.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    const Bytes good = pong_for(ping);
    EXPECT_TRUE(is_relay_pong(ping, good));
    Bytes other_value = good;
    other_value[15] ^= 1;
    EXPECT_FALSE(is_relay_pong(ping, other_value));
    EXPECT_FALSE(is_relay_pong(ping, ByteView(ping)));  // the ping itself is no pong
    EXPECT_FALSE(is_relay_pong(ping, ByteView(good).first(15)));
}

// One ping per case against the scripted answerer.
TEST(RelayPing, AnswersTable) {
    struct Case {
        const char* name;
        std::function<std::optional<Bytes>(ByteView)> answer;
        bool other_port;
        std::chrono::milliseconds delay;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"echoed value", [](ByteView p) { return pong_for(p); }, false, 0ms, true},
        {"from another port of the same address", [](ByteView p) { return pong_for(p); }, true, 0ms, true},
        {"answer to an older ping",
         [](ByteView p) {
             Bytes b = pong_for(p);
             b[15] ^= 0xFF;
             return std::optional<Bytes>(b);
         },
         false, 0ms, false},
        {"15 bytes",
         [](ByteView p) {
             Bytes b = pong_for(p);
             b.pop_back();
             return std::optional<Bytes>(b);
         },
         false, 0ms, false},
        {"17 bytes",
         [](ByteView p) {
             Bytes b = pong_for(p);
             b.push_back(0);
             return std::optional<Bytes>(b);
         },
         false, 0ms, false},
        {"late", [](ByteView p) { return pong_for(p); }, false, 600ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answerer answerer(c.answer, c.other_port, c.delay);
        const auto rtt = relay_ping(answerer.target(), 300ms);
        EXPECT_EQ(rtt.has_value(), c.answered);
    }
}

TEST(RelayPing, BadTargetsAreAbsent) {
    for (const char* target : {"", "127.0.0.1", "127.0.0.1:", "no such host.invalid:44331", ":44331"}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(relay_ping(target, 100ms).has_value());
    }
}

// The probe thread against silence waits its 0.9 s and reports no bridge answer; against our
// relay server's ping port it reports the round trip.
TEST(RelayPing, ProbeThreadReportsSilenceAndOurServer) {
    {
        Answerer silent([](ByteView) { return std::optional<Bytes>(); });
        const auto start = Clock::now();
        Receiver<RelayProbeReport> rx = start_server_probe(silent.target());
        auto report = rx.receive_blocking_until(Clock::now() + 10s);
        ASSERT_TRUE(report.has_value());
        EXPECT_FALSE(report->bridge.has_value());
        EXPECT_FALSE(report->primary.has_value());
        EXPECT_GE(report->at - start, 850ms);
        EXPECT_FALSE(rx.receive_blocking_until(Clock::now() + 5s).has_value());  // exactly one report
    }
    auto pki = test::make_pki();
    server_test::RunningServer server(pki);
    Receiver<RelayProbeReport> rx = start_server_probe(fmt::format("127.0.0.1:{}", server.ping().port()));
    auto report = rx.receive_blocking_until(Clock::now() + 10s);
    ASSERT_TRUE(report.has_value());
    ASSERT_TRUE(report->bridge.has_value());
    EXPECT_LT(*report->bridge, 900ms);
}

// ---- route health ----------------------------------------------------------------------

constexpr const char* kNotMeasured = "нужно больше проверок";
constexpr const char* kPrimaryUp = "немецкий relay отвечает";
constexpr const char* kBridgeOnly = "немецкий вход недоступен, российский мост отвечает";
constexpr const char* kBothDown = "оба входа не отвечают";

struct Step {
    int at_s;      // the report's instant, seconds from the start
    bool primary;  // the primary entry answered
    bool bridge;   // the bridge entry answered
    const char* text;
    bool changed;
};

void run_steps(RelayRouteHealth& health, Clock::time_point t0, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(fmt::format("step {} at {} s", i, s.at_s));
        RelayProbeReport r;
        if (s.primary) r.primary = 20ms;
        if (s.bridge) r.bridge = 30ms;
        r.at = t0 + std::chrono::seconds(s.at_s);
        const RelayRouteUpdate u = health.update(r.at, r);
        EXPECT_EQ(u.text, s.text);
        EXPECT_EQ(u.changed, s.changed);
        EXPECT_EQ(relay_route_text(u.state), u.text);
    }
}

TEST(RelayRouteHealth, TransitionsTable) {
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Sequence> sequences = {
        {"three bridge-only reports leave the primary entry",
         {{0, false, true, kNotMeasured, false},
          {5, false, true, kNotMeasured, false},
          {10, false, true, kBridgeOnly, true},
          {15, false, false, kBothDown, true},
          {20, false, true, kBridgeOnly, true}}},
        {"the primary entry is taken back only after a minute without a miss",
         {{0, false, true, kNotMeasured, false},
          {0, false, true, kNotMeasured, false},
          {0, false, true, kBridgeOnly, true},
          {100, true, true, kBridgeOnly, false},  // good since 100
          {130, true, true, kBridgeOnly, false},
          {159, true, true, kBridgeOnly, false},
          {161, true, true, kPrimaryUp, true}}},
        {"a miss restarts the minute from the next answer",
         {{0, false, true, kNotMeasured, false},
          {0, false, true, kNotMeasured, false},
          {0, false, true, kBridgeOnly, true},
          {100, true, true, kBridgeOnly, false},
          {130, false, true, kBridgeOnly, false},
          {140, true, true, kBridgeOnly, false},  // good since 140
          {170, true, true, kBridgeOnly, false},
          {199, true, true, kBridgeOnly, false},
          {200, true, true, kPrimaryUp, true}}},
        {"two misses while up change nothing and the count starts over",
         {{0, true, false, kPrimaryUp, true},
          {5, false, true, kPrimaryUp, false},
          {10, false, true, kPrimaryUp, false},
          {15, true, true, kPrimaryUp, false},
          {20, false, true, kPrimaryUp, false},
          {25, false, true, kPrimaryUp, false},
          {30, false, false, kBothDown, true},
          {35, true, false, kPrimaryUp, true}}},
    };
    for (const Sequence& seq : sequences) {
        SCOPED_TRACE(seq.name);
        RelayRouteHealth health;
        run_steps(health, Clock::now(), seq.steps);
    }
}

TEST(RelayRouteHealth, FreshValuesAndSaturation) {
    RelayRouteHealth health;
    EXPECT_EQ(health.window, 60s);
    EXPECT_EQ(health.threshold, 3);
    EXPECT_EQ(health.failures, 0);
    EXPECT_FALSE(health.good_since.has_value());
    EXPECT_EQ(health.state, RelayRouteState::NotMeasured);
    const auto t0 = Clock::now();
    for (int i = 0; i < 300; ++i) (void)health.update(t0, RelayProbeReport{std::nullopt, std::nullopt, t0});
    EXPECT_EQ(health.failures, 255);
    EXPECT_EQ(health.state, RelayRouteState::BothDown);
    // A report instant before good_since counts as no time passed.
    health.state = RelayRouteState::BridgeOnly;
    health.good_since = t0 + 10s;
    const auto u = health.update(t0, RelayProbeReport{20ms, 20ms, t0});
    EXPECT_EQ(u.state, RelayRouteState::BridgeOnly);
    EXPECT_EQ(health.failures, 0);
}

}  // namespace
}  // namespace qm
