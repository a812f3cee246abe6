// The time limits of one attempt, against servers on 127.0.0.1 that never answer.

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "quic/quic_test_util.h"
#include "relay_network/server_connection.h"
#include "relay_network/server_endpoints.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AttemptLimits : public ::testing::Test {
protected:
    asio::io_context io;
    TestPki pki = make_pki();
    ServerSettings settings{"", "", pki.ca_file().string(), "127.0.0.1"};
};

TEST_F(AttemptLimits, TlsServerThatNeverAnswersTheHandshakeFailsAfter8s) {
    run_bounded(
        io,
        [](ServerSettings settings) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Accepts the TCP connection (the backlog does) and never says a word.
            asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
            auto roots = private_ca_roots(settings.relay_certificate);
            EXPECT_TRUE(roots);
            const auto endpoint = fmt::format("tls://127.0.0.1:{}", silent.local_endpoint().port());
            const auto start = Clock::now();
            auto connection = co_await connect_server_endpoint(endpoint, settings, *roots);
            const auto took = Clock::now() - start;
            EXPECT_FALSE(connection);
            if (connection) co_return;
            EXPECT_EQ(connection.error(), (Error{ErrorKind::TimedOut, "timed out"}));
            EXPECT_GE(took, 7900ms);
            EXPECT_LT(took, 9500ms);
        }(settings),
        20s);
}

TEST_F(AttemptLimits, SilentQuicServerFailsAfter4s) {
    run_bounded(
        io,
        [](ServerSettings settings) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::udp::socket silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
            auto roots = private_ca_roots(settings.relay_certificate);
            EXPECT_TRUE(roots);
            const auto endpoint = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
            const auto start = Clock::now();
            auto connection = co_await connect_server_endpoint(endpoint, settings, *roots);
            const auto took = Clock::now() - start;
            EXPECT_FALSE(connection);
            if (connection) co_return;
            EXPECT_EQ(connection.error(), (Error{ErrorKind::TimedOut, "deadline has elapsed"}));
            EXPECT_GE(took, 3900ms);
            EXPECT_LT(took, 5500ms);
            // The Initial packets did reach the server's socket.
            EXPECT_GT(silent.available(), 0u);
        }(settings),
        20s);
}

// The presence check bounds whole attempts by cancelling them: both kinds unwind at once.
TEST_F(AttemptLimits, CancelledAttemptsEndAtOnce) {
    run_bounded(io, [](ServerSettings settings) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor silent_tcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::udp::socket silent_udp(ex, {asio::ip::make_address("127.0.0.1"), 0});
        auto roots = private_ca_roots(settings.relay_certificate);
        EXPECT_TRUE(roots);
        const auto tunnelled =
            fmt::format("tls://127.0.0.1:{}", silent_tcp.local_endpoint().port());
        const auto plain = fmt::format("127.0.0.1:{}", silent_udp.local_endpoint().port());
        co_await cancel_pending(connect_server_endpoint(tunnelled, settings, *roots), "tunnel");
        co_await cancel_pending(connect_server_endpoint(plain, settings, *roots), "quic");
    }(settings));
}

}  // namespace
}  // namespace qm::test
