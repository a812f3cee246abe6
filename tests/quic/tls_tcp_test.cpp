// TLS over TCP on Asio: handshakes, both directions at once on one stream, clean and abrupt
// ends, cancellation.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "quic/tls_stream.h"
#include "quic_test_util.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

struct TcpPair {
    Result<TlsStream> client = fail(ErrorKind::Other, "not run");
    Result<TlsStream> server = fail(ErrorKind::Other, "not run");
};

asio::awaitable<TcpPair> tls_pair(std::shared_ptr<const TlsServerIdentity> identity,
                                  std::shared_ptr<const TlsClientTrust> trust, std::string name) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto pair = std::make_shared<TcpPair>();
    bool server_done = false;
    asio::co_spawn(
        ex,
        [](tcp::acceptor& acceptor, auto identity, std::shared_ptr<TcpPair> pair,
           bool* done) -> asio::awaitable<void> {
            std::error_code ec;
            tcp::socket s =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) pair->server = co_await tls_accept(std::move(s), identity);
            *done = true;
        }(acceptor, identity, pair, &server_done),
        asio::detached);
    tcp::socket s(ex);
    std::error_code ec;
    co_await s.async_connect(acceptor.local_endpoint(),
                             asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_FALSE(ec);
    pair->client = co_await tls_connect(std::move(s), name, trust);
    for (int i = 0; i < 200 && !server_done; ++i) co_await sleep_for(5ms);
    co_return std::move(*pair);
}

class TlsTcpTest : public ::testing::Test {
protected:
    asio::io_context io;
    TestPki pki = make_pki();
    TestPki other = make_pki();
    std::shared_ptr<const TlsServerIdentity> identity =
        *server_identity_from_files(pki.server().certificate, pki.server().private_key);
    std::shared_ptr<const TlsClientTrust> trust = *trust_from_pem(pki.ca_pem());
    std::shared_ptr<const TlsClientTrust> other_trust = *trust_from_pem(other.ca_pem());
};

TEST_F(TlsTcpTest, HandshakeTable) {
    struct Case {
        const char* name;
        bool other_ca;
        std::string server_name;
        bool ok;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"good roots", false, "127.0.0.1", true, ""},
        {"another CA", true, "127.0.0.1", false, "issuer is unknown"},
        {"wrong address", false, "127.0.0.2", false, "does not match"},
        {"invalid name", false, "bad name", false, "invalid dns name"},
    };
    run_bounded(
        io,
        [](auto identity, auto trust, auto other_trust,
           std::vector<Case> cases) -> asio::awaitable<void> {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                auto pair =
                    co_await tls_pair(identity, c.other_ca ? other_trust : trust, c.server_name);
                EXPECT_EQ(pair.client.has_value(), c.ok)
                    << (pair.client ? "" : pair.client.error().text);
                if (c.ok && pair.client) {
                    EXPECT_TRUE(pair.server.has_value());
                    const auto v = pair.client->tls_version();
                    EXPECT_TRUE(v == "TLS1.3" || v == "TLS1.2") << v;
                }
                if (!c.ok && !pair.client) {
                    EXPECT_NE(pair.client.error().text.find(c.error_part), std::string::npos)
                        << pair.client.error().text;
                }
                if (pair.server) pair.server->close();
            }
        }(identity, trust, other_trust, cases));
}

asio::awaitable<void> send_pattern(TlsStream s, std::size_t total, bool* done) {
    Bytes chunk(100'000);
    std::size_t sent = 0;
    while (sent < total) {
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<std::uint8_t>((sent + i) % 251);
        std::size_t n = std::min(chunk.size(), total - sent);
        if (!(co_await s.write_all(ByteView(chunk.data(), n)))) co_return;
        sent += n;
    }
    *done = true;
}

asio::awaitable<void> check_pattern(TlsStream s, std::size_t total, bool* ok) {
    Bytes buf(70'000);
    std::size_t got = 0;
    while (got < total) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) co_return;
        for (std::size_t i = 0; i < *n; ++i)
            if (buf[i] != static_cast<std::uint8_t>((got + i) % 251)) co_return;
        got += *n;
    }
    *ok = true;
}

TEST_F(TlsTcpTest, BothDirectionsAtOnceThenCleanAndAbruptEnds) {
    run_bounded(
        io,
        [](auto identity, auto trust) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pair = co_await tls_pair(identity, trust, "127.0.0.1");
            EXPECT_TRUE(pair.client && pair.server);
            if (!pair.client || !pair.server) co_return;
            const std::size_t total = 8 * 1024 * 1024;
            bool a_sent = false, b_sent = false, a_ok = false, b_ok = false;
            // Each end reads and writes at the same time on one stream.
            asio::co_spawn(ex, send_pattern(*pair.client, total, &a_sent), asio::detached);
            asio::co_spawn(ex, send_pattern(*pair.server, total, &b_sent), asio::detached);
            asio::co_spawn(ex, check_pattern(*pair.server, total, &a_ok), asio::detached);
            asio::co_spawn(ex, check_pattern(*pair.client, total, &b_ok), asio::detached);
            for (int i = 0; i < 2000 && !(a_ok && b_ok && a_sent && b_sent); ++i)
                co_await sleep_for(5ms);
            EXPECT_TRUE(a_ok && b_ok && a_sent && b_sent);

            // close_notify reads as a clean end.
            CO_EXPECT_OK(pair.server->shutdown());
            Bytes buf(16);
            auto end = co_await pair.client->read_some(buf);
            EXPECT_TRUE(end.has_value() && *end == 0);

            // A TCP end without close_notify is an error of kind UnexpectedEof.
            auto second = co_await tls_pair(identity, trust, "127.0.0.1");
            EXPECT_TRUE(second.client && second.server);
            if (!second.client || !second.server) co_return;
            second.server->close();
            auto cut = co_await second.client->read_some(buf);
            EXPECT_FALSE(cut.has_value());
            if (!cut) {
                EXPECT_EQ(cut.error().kind, ErrorKind::UnexpectedEof) << cut.error().text;
            }
        }(identity, trust),
        60s);
}

TEST_F(TlsTcpTest, PendingReadIsCancelled) {
    run_bounded(io, [](auto identity, auto trust) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pair = co_await tls_pair(identity, trust, "127.0.0.1");
        EXPECT_TRUE(pair.client && pair.server);
        if (!pair.client || !pair.server) co_return;
        asio::cancellation_signal signal;
        bool done = false;
        Result<std::size_t> result = 0;
        asio::co_spawn(
            ex,
            [](TlsStream s) -> asio::awaitable<Result<std::size_t>> {
                Bytes buf(64);
                co_return co_await s.read_some(buf);
            }(*pair.client),
            asio::bind_cancellation_slot(signal.slot(),
                                         [&](std::exception_ptr, Result<std::size_t> r) {
                                             done = true;
                                             result = r;
                                         }));
        co_await sleep_for(50ms);
        EXPECT_FALSE(done);
        signal.emit(asio::cancellation_type::terminal);
        for (int i = 0; i < 5; ++i) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(done);
        EXPECT_TRUE(!result && is_cancelled(result.error()));
        // The stream still works afterwards.
        CO_EXPECT_OK(pair.server->write_all(as_bytes("after")));
        Bytes buf(5);
        CO_EXPECT_OK(pair.client->read_exact(buf));
        EXPECT_EQ(as_text(buf), "after");
    }(identity, trust));
}

}  // namespace
}  // namespace qm::test
