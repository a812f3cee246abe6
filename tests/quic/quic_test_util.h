#pragma once
// Shared by the QUIC tests: a PKI, a server and client pair on one io_context, and a runner
// that bounds every test in time.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/config.h"
#include "quic/connection.h"
#include "quic/server.h"
#include "support/test_certs.h"

// g++ 12 cannot take co_await inside the gtest assertion macros; await first, then check.
#define CO_EXPECT_OK(expr)                                                           \
    do {                                                                             \
        auto co_expect_result_ = co_await (expr);                                    \
        EXPECT_TRUE(co_expect_result_.has_value())                                   \
            << (co_expect_result_ ? std::string() : co_expect_result_.error().text); \
    } while (false)

namespace qm::test {

inline const asio::ip::udp::endpoint kLoopbackAny{asio::ip::make_address("127.0.0.1"), 0};

// Runs coroutine on io until it completes; fails the test when it takes longer than limit.
// Afterwards the io_context runs until its remaining work (closing periods) ends.
inline void run_bounded(asio::io_context& io, asio::awaitable<void> coroutine,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr e) {
        done = true;
        error = e;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(50));
        if (io.stopped()) io.restart();
    }
    ASSERT_TRUE(done) << "test body did not finish in time";
    if (error) std::rethrow_exception(error);
    io.restart();
    io.run_for(std::chrono::seconds(3));
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

inline std::shared_ptr<const QuicServerConfig> server_config(
    const TestPki& pki, QuicTransportConfig transport = {},
    const ServerCertFiles* files = nullptr) {
    const ServerCertFiles& f = files ? *files : pki.server();
    auto identity = server_identity_from_files(f.certificate, f.private_key);
    EXPECT_TRUE(identity.has_value()) << (identity ? "" : identity.error().text);
    auto cfg = std::make_shared<QuicServerConfig>();
    if (identity) cfg->identity = *identity;
    cfg->transport = transport;
    return cfg;
}

inline std::shared_ptr<const QuicClientConfig> client_config(const TestPki& pki,
                                                             QuicTransportConfig transport = {}) {
    auto cfg = client_config_from_pem(pki.ca_pem(), transport);
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().text);
    return cfg ? *cfg : nullptr;
}

inline TestPki make_pki(const ServerCertOptions& options = {}) {
    auto pki = TestPki::create(options);
    if (!pki) throw std::runtime_error(pki.error().text);
    return std::move(*pki);
}

template <class T>
struct Outcome {
    bool done = false;
    bool threw = false;
    T value{};
};

template <class T>
void spawn_with_signal(asio::any_io_executor ex, asio::awaitable<T> op,
                       asio::cancellation_signal& signal, std::shared_ptr<Outcome<T>> out) {
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(signal.slot(), [out](std::exception_ptr e, T v) {
                       out->done = true;
                       out->threw = e != nullptr;
                       out->value = std::move(v);
                   }));
}

inline asio::awaitable<void> yield_a_few() {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Starts op, checks it is still pending after a while, cancels it and checks that it completed
// at once with the cancellation error.
template <class T>
asio::awaitable<void> cancel_pending(asio::awaitable<T> op, const char* what) {
    SCOPED_TRACE(what);
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    auto out = std::make_shared<Outcome<T>>();
    spawn_with_signal(ex, std::move(op), signal, out);
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(out->done);
    signal.emit(asio::cancellation_type::terminal);
    co_await yield_a_few();
    EXPECT_TRUE(out->done);
    EXPECT_FALSE(out->threw);
    if (out->done && !out->threw) {
        EXPECT_FALSE(out->value.has_value());
        if (!out->value) {
            EXPECT_TRUE(is_cancelled(out->value.error())) << out->value.error().text;
        }
    }
}

// A connected pair: a server endpoint with one accepted connection and the client.
struct Pair {
    QuicServer server;
    QuicConnection client;
    QuicConnection served;
};

inline asio::awaitable<Result<Pair>> connect_pair(std::shared_ptr<const QuicServerConfig> scfg,
                                                  std::shared_ptr<const QuicClientConfig> ccfg) {
    auto ex = co_await asio::this_coro::executor;
    auto server = QuicServer::bind(ex, kLoopbackAny, scfg);
    if (!server) co_return fail(server.error());
    auto client = co_await quic_connect(ex, server->local_endpoint(), "127.0.0.1", ccfg);
    if (!client) co_return fail(client.error());
    auto served = co_await server->accept();
    if (!served) co_return fail(served.error());
    co_return Pair{*server, *client, *served};
}

}  // namespace qm::test
