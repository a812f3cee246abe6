// The presence check against our relay server on 127.0.0.1 over real QUIC (hosts registered by
// scripted clients), the three-at-a-time loop with a scripted check, and the pure pieces.

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "presence/host_presence_id.h"
#include "presence/presence_client.h"
#include "server/relay_test_kit.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using namespace qm::server_test;
using Clock = std::chrono::steady_clock;

// A bound UDP port on 127.0.0.1 that never answers: a server that does not reply.
class SilentPort {
public:
    SilentPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~SilentPort() { ::close(fd_); }
    std::string endpoint() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    }

private:
    int fd_;
};

// Collects the job's reports until its channel closes; the io keeps the hosts' registrations
// alive meanwhile.
asio::awaitable<std::vector<PresenceReport>> collect(Receiver<PresenceReport>& rx,
                                                     std::chrono::milliseconds limit = 15s) {
    std::vector<PresenceReport> out;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        auto r = rx.try_receive();
        if (r) {
            out.push_back(std::move(*r));
            continue;
        }
        if (r.error() == ReceiveError::Closed) co_return out;
        co_await sleep_for(20ms);
    }
    ADD_FAILURE() << "the presence job did not end";
    co_return out;
}

std::map<std::string, PresenceStatus> by_number(const std::vector<PresenceReport>& reports) {
    std::map<std::string, PresenceStatus> m;
    for (const auto& r : reports) EXPECT_TRUE(m.emplace(r.number, r.status).second) << "two reports for " << r.number;
    return m;
}

class PresenceServer : public ::testing::Test {
protected:
    ServerSettings servers_of(const RunningServer& server) const {
        ServerSettings s;
        s.public_relay = fmt::format("127.0.0.1:{}", server.quic().port());
        s.relay_certificate = pki_.ca_file().string();
        s.server_name = kLoopback;
        return s;
    }

    // Registers number as a waiting host; the peer must stay alive while it is to be listed.
    asio::awaitable<Peer> register_host(const RunningServer& server, const std::string& number, const Key32& key) {
        auto peer = co_await open_peer(server.quic(), test::client_config(pki_));
        if (!peer) throw std::runtime_error(peer.error().text);
        auto answer = co_await ask(*peer, host_request(number, key));
        const RelayReady* ready = ready_of(answer);
        if (ready == nullptr || ready->status != RelayStatus::WaitingForPeer)
            throw std::runtime_error("host registration refused");
        co_return *peer;
    }

    test::TestPki pki_ = test::make_pki();
    asio::io_context io_;
};

// One host online; a PC that is not registered, and the online number asked with a wrong key,
// are not listed. A second endpoint group that never answers does not hold back the online
// one, and the others come out NotListed once that group has given up.
TEST_F(PresenceServer, OnlineOfflineAndWrongKey) {
    RunningServer server(pki_);
    SilentPort silent;
    run_bounded(io_, [&]() -> asio::awaitable<void> {
        const Peer host = co_await register_host(server, "4821", test_key(1));
        PresenceCheckInput input;
        input.servers = servers_of(server);
        input.servers.vpn_relay = silent.endpoint();  // its own group, tried at the same time
        input.peers.push_back({"4821", test_key(1)});
        input.peers.push_back({"5555", test_key(2)});
        input.peers.push_back({"4821", test_key(3)});
        const auto start = Clock::now();
        Receiver<PresenceReport> rx = start_presence_thread(std::move(input));
        // The first report is the online PC's, long before the silent group's 3 s are over.
        std::optional<PresenceReport> first;
        while (!first && Clock::now() - start < 10s) {
            if (auto r = rx.try_receive()) first = std::move(*r);
            else co_await sleep_for(10ms);
        }
        CO_ASSERT(first.has_value(), "no first report");
        EXPECT_EQ(*first, (PresenceReport{"4821", PresenceStatus::Listed}));
        EXPECT_LT(Clock::now() - start, 2500ms);
        const std::vector<PresenceReport> rest = co_await collect(rx);
        CO_ASSERT_EQ(rest.size(), 2u);
        for (const auto& r : rest) EXPECT_EQ(r.status, PresenceStatus::NotListed) << r.number;
        EXPECT_EQ((std::multiset<std::string>{rest[0].number, rest[1].number}),
                  (std::multiset<std::string>{"4821", "5555"}));
        EXPECT_GE(Clock::now() - start, 2900ms);  // they waited for the silent group
        (void)host;
    }(), 30s);
}

// No server answers with a hosts list: a refused question (the server's per-source limit), and
// endpoints that never answer, give NoAnswer; an empty list ends the job at once.
TEST_F(PresenceServer, NoHostsAnswer) {
    ServerLimits limits = test_limits();
    limits.presence_queries_per_source = 1;
    RunningServer server(pki_, limits);
    SilentPort silent;
    run_bounded(io_, [&]() -> asio::awaitable<void> {
        {
            PresenceCheckInput input;
            input.servers = servers_of(server);
            input.peers.push_back({"4821", test_key(1)});
            input.peers.push_back({"4822", test_key(1)});
            Receiver<PresenceReport> rx = start_presence_thread(std::move(input));
            const auto reports = co_await collect(rx);
            auto statuses = by_number(reports);
            CO_ASSERT_EQ(statuses.size(), 2u);
            // One question is answered (nobody listed), the other refused.
            std::multiset<PresenceStatus> seen{statuses["4821"], statuses["4822"]};
            EXPECT_EQ(seen, (std::multiset<PresenceStatus>{PresenceStatus::NotListed, PresenceStatus::NoAnswer}));
        }
        {
            PresenceCheckInput input;
            input.servers.public_relay = silent.endpoint();
            input.servers.relay_certificate = pki_.ca_file().string();
            input.servers.server_name = kLoopback;
            input.peers.push_back({"4821", test_key(1)});
            const auto start = Clock::now();
            Receiver<PresenceReport> rx = start_presence_thread(std::move(input));
            const auto reports = co_await collect(rx);
            EXPECT_EQ(reports, (std::vector<PresenceReport>{{"4821", PresenceStatus::NoAnswer}}));
            EXPECT_GE(Clock::now() - start, 2900ms);
            EXPECT_LT(Clock::now() - start, 6s);
        }
        {
            PresenceCheckInput input;
            input.servers = servers_of(server);
            Receiver<PresenceReport> rx = start_presence_thread(std::move(input));
            const auto start = Clock::now();
            EXPECT_TRUE((co_await collect(rx)).empty());
            EXPECT_LT(Clock::now() - start, 1s);
        }
    }(), 40s);
}

// The job cannot start with an unreadable certificate file: every PC NoAnswer, in input order,
// at once.
TEST(PresenceJob, UnreadableCertificateGivesNoAnswerForAll) {
    PresenceCheckInput input;
    input.servers.public_relay = "127.0.0.1:9";
    input.servers.relay_certificate = "/nonexistent/quillmarch-ca.pem";
    for (const char* n : {"1111", "2222", "3333", "4444"}) input.peers.push_back({n, test_key(5)});
    const auto start = Clock::now();
    Receiver<PresenceReport> rx = start_presence_thread(std::move(input));
    std::vector<PresenceReport> got;
    while (auto r = rx.receive_blocking_until(Clock::now() + 5s)) got.push_back(std::move(*r));
    EXPECT_EQ(got, (std::vector<PresenceReport>{{"1111", PresenceStatus::NoAnswer},
                                                {"2222", PresenceStatus::NoAnswer},
                                                {"3333", PresenceStatus::NoAnswer},
                                                {"4444", PresenceStatus::NoAnswer}}));
    EXPECT_LT(Clock::now() - start, 1s);
}

// Seven PCs are checked as groups of 3, 3 and 1: a group starts only when the previous one has
// ended. A check that ends abnormally takes its group's unfinished checks with it, and the job
// goes on with the next group; a closed channel ends the job.
TEST(PresenceJob, ThreeAtATime) {
    struct Outcome {
        std::vector<std::string> events;  // "start n" and "end n", as the checks ran
        std::vector<std::string> reported;
    };
    auto run = [](std::vector<std::string> numbers, std::map<std::string, int> delays_ms, std::string breaks,
                  bool drop_receiver_after_first) {
        Outcome out;
        asio::io_context io;
        auto [tx, rx] = make_unbounded_channel<PresenceReport>();
        std::vector<PresencePeer> peers;
        for (auto& n : numbers) peers.push_back({n, test_key(1)});
        // The check's coroutine may outlive the closure (cancelled ones unwind later), so it
        // takes what it needs as its own parameters.
        auto body = [](Outcome* o, std::string n, int delay, bool broken) -> asio::awaitable<PresenceReport> {
            o->events.push_back("start " + n);
            // Unlike sleep_for, this wait ends the check when the check is cancelled.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
            co_await timer.async_wait(asio::use_awaitable);
            if (broken) throw std::runtime_error("check broke");
            o->events.push_back("end " + n);
            co_return PresenceReport{n, PresenceStatus::NotListed};
        };
        PresenceCheck check = [&out, delays_ms, breaks, body](const PresencePeer& peer) {
            return body(&out, peer.number, delays_ms.at(peer.number), peer.number == breaks);
        };
        bool done = false;
        auto drain = [&]() -> asio::awaitable<void> {
            while (!done) {
                while (auto r = rx.try_receive()) {
                    out.reported.push_back(r->number);
                    if (drop_receiver_after_first) rx = Receiver<PresenceReport>();
                }
                co_await sleep_for(1ms);
            }
        };
        run_bounded(io, [&]() -> asio::awaitable<void> {
            asio::co_spawn(io, drain(), asio::detached);
            co_await presence_main(std::move(tx), peers, check);
            co_await sleep_for(30ms);
            done = true;
        }(), 20s);
        return out;
    };

    const auto all = run({"1", "2", "3", "4", "5", "6", "7"},
                         {{"1", 30}, {"2", 90}, {"3", 60}, {"4", 10}, {"5", 40}, {"6", 20}, {"7", 10}}, "", false);
    EXPECT_EQ(all.events, (std::vector<std::string>{"start 1", "start 2", "start 3", "end 1", "end 3", "end 2",
                                                    "start 4", "start 5", "start 6", "end 4", "end 6", "end 5",
                                                    "start 7", "end 7"}));
    EXPECT_EQ(all.reported, (std::vector<std::string>{"1", "3", "2", "4", "6", "5", "7"}));

    // "2" breaks after "1" has ended: "3" is cancelled unreported; the next group runs.
    const auto broken = run({"1", "2", "3", "4"}, {{"1", 10}, {"2", 40}, {"3", 300}, {"4", 10}}, "2", false);
    EXPECT_EQ(broken.events, (std::vector<std::string>{"start 1", "start 2", "start 3", "end 1", "start 4", "end 4"}));
    EXPECT_EQ(broken.reported, (std::vector<std::string>{"1", "4"}));

    // The window went away after the first report: the job ends at its next report.
    const auto dropped = run({"1", "2", "3", "4"}, {{"1", 10}, {"2", 60}, {"3", 300}, {"4", 10}}, "", true);
    EXPECT_EQ(dropped.events, (std::vector<std::string>{"start 1", "start 2", "start 3", "end 1", "end 2"}));
    EXPECT_EQ(dropped.reported, (std::vector<std::string>{"1"}));
}

TEST(PresencePieces, QueryAndPresenceId) {
    const Key32 key = test_key(9);
    const std::string id = host_presence_id(key, "4821");
    ASSERT_EQ(id.size(), 37u);
    EXPECT_TRUE(id.starts_with("host-"));
    EXPECT_EQ(id.substr(5).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(host_presence_id(key, "4822"), id);
    EXPECT_NE(host_presence_id(test_key(10), "4821"), id);

    const PresenceRequest q = presence_query("4821", key);
    EXPECT_EQ(q.protocol_version, 2);
    EXPECT_EQ(q.intent, PresenceIntent::ListHosts);
    EXPECT_EQ(q.access_id, "4821");
    EXPECT_EQ(q.device_id, id);
    EXPECT_EQ(q.auth_token, proof_of(key, "4821"));
    EXPECT_FALSE(q.host_slot.has_value());
    EXPECT_FALSE(q.viewer_number.has_value());
}

TEST(PresencePieces, EndpointGroups) {
    const std::string main(builtin_main_server), second(builtin_second_server);
    ServerSettings builtin;
    builtin.public_relay = main + ":44330";
    // The main server's list: its QUIC and tunnel endpoints, then the second server's.
    EXPECT_EQ(presence_endpoint_groups(server_endpoints(builtin)),
              (std::vector<std::vector<std::string>>{{main + ":44330", "tls://" + main + ":18446"},
                                                     {second + ":44330", "tls://" + second + ":18446"}}));
    const std::vector<ServerEndpoint> own = {{"VPN", "10.8.0.1:44330"},
                                             {"Интернет", "relay.example:44330"},
                                             {"Резерв", "tls://" + main + ":18446"}};
    EXPECT_EQ(presence_endpoint_groups(own),
              (std::vector<std::vector<std::string>>{{"10.8.0.1:44330"}, {"relay.example:44330"},
                                                     {"tls://" + main + ":18446"}}));
    EXPECT_TRUE(presence_endpoint_groups({}).empty());
}

}  // namespace
}  // namespace qm
