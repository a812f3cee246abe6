#pragma once
// Shared by the server tests: a relay server on a thread of its own with a fresh PKI, the
// scripted clients of relay_client_kit.h, and assertions that coroutines can use.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "quic/connection.h"
#include "quic/quic_test_util.h"
#include "server/relay_client_kit.h"
#include "server/relay_server.h"

// gtest's ASSERT_* return from the function, which a coroutine cannot do: these report the
// failure and end the coroutine.
#define CO_ASSERT(cond, message)                                \
    do {                                                        \
        if (!(cond)) {                                          \
            ADD_FAILURE() << "failed: " #cond " " << (message); \
            co_return;                                          \
        }                                                       \
    } while (false)
#define CO_ASSERT_EQ(a, b)                              \
    do {                                                \
        auto&& co_assert_a_ = (a);                      \
        auto&& co_assert_b_ = (b);                      \
        EXPECT_EQ(co_assert_a_, co_assert_b_);          \
        if (!(co_assert_a_ == co_assert_b_)) co_return; \
    } while (false)

namespace qm::server_test {

using namespace std::chrono_literals;
using namespace qm::server;
using qm::test::run_bounded;
using qm::test::sleep_for;

inline ServerLimits test_limits() {
    ServerLimits l;
    l.request_timeout = 2000ms;
    l.max_connections_per_source = 1000;
    // The tests' clients all come from 127.0.0.0/8; the tests of these limits set their own.
    l.max_tunnels_per_source = 1000;
    l.max_handshakes_per_source = 1000;
    l.new_numbers_per_source = 0;
    l.numbers_per_source = 0;
    // A client on a machine busy with every test at once may answer late; the tests of the
    // silence limit set their own.
    l.silence_limit = 20'000ms;
    return l;
}

// A relay server on 127.0.0.1 (every listener on a free port), run by a thread of its own.
class RunningServer {
public:
    // threads: one QUIC endpoint per thread, as the program runs on several cores.
    explicit RunningServer(const test::TestPki& pki, ServerLimits limits = test_limits(),
                           std::size_t threads = 1) {
        for (std::size_t i = 0; i < threads; ++i) {
            ios_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(ios_.back()->get_executor());
            executors_.push_back(ios_.back()->get_executor());
        }
        ServerOptions o;
        const auto lo = asio::ip::make_address(kLoopback);
        o.quic = {lo, 0};
        o.tunnel = asio::ip::tcp::endpoint{lo, 0};
        o.ping = asio::ip::udp::endpoint{lo, 0};
        o.certificate = pki.server().certificate;
        o.private_key = pki.server().private_key;
        o.limits = limits;
        ServerLog log([lines = lines_, mutex = mutex_](std::string_view line) {
            std::lock_guard lock(*mutex);
            lines->emplace_back(line);
        });
        auto s = RelayServer::start(executors_, o, log);
        if (!s) throw std::runtime_error(s.error().text);
        server_ = *s;
        for (auto& io : ios_) threads_.emplace_back([&io = *io] { io.run(); });
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;
    ~RunningServer() {
        asio::post(*ios_.front(), [s = server_] { s->stop(); });
        guards_.clear();
        for (auto& t : threads_) t.join();
        server_.reset();
        // As in the program, the contexts stay to the end of the process: their queues may
        // still hold objects of several threads at once (see server/main.cpp).
        static auto* const kept = new std::vector<std::unique_ptr<asio::io_context>>();
        for (auto& io : ios_) kept->push_back(std::move(io));
    }

    asio::ip::udp::endpoint quic() const { return server_->endpoints().quic; }
    asio::ip::tcp::endpoint tunnel() const { return *server_->endpoints().tunnel; }
    asio::ip::udp::endpoint ping() const { return *server_->endpoints().ping; }
    const RelayCounters& counters() const { return server_->counters(); }
    // Runs f(server) on the server's first thread (its tunnel's) and returns its result.
    template <class F>
    auto on_server(F f) const {
        std::promise<decltype(f(*server_))> done;
        asio::post(*ios_.front(), [&] { done.set_value(f(*server_)); });
        return done.get_future().get();
    }
    std::size_t quic_handshakes() const {
        return on_server([](const RelayServer& s) { return s.quic_handshakes(); });
    }
    std::uint64_t quic_retries() const {
        return on_server([](const RelayServer& s) { return s.quic_retries(); });
    }
    std::size_t tunnels() const {
        return on_server([](const RelayServer& s) { return s.tunnels(); });
    }
    std::vector<std::string> log_lines() const {
        std::lock_guard lock(*mutex_);
        return *lines_;
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<asio::any_io_executor> executors_;
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<RelayServer> server_;
    std::vector<std::thread> threads_;
};

inline std::string text_of(ByteView b) {
    return std::string(as_text(b));
}

// What every relay test starts from: a fresh PKI, a client configuration that trusts it and a
// context for the test's own coroutines.
class RelayFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
    test::TestPki pki = test::make_pki();
    std::shared_ptr<const QuicClientConfig> client = test::client_config(pki);
    asio::io_context io{1};
};

// A pair that must keep working whatever else the server is put through.
inline asio::awaitable<void> check_pair_still_works(const Peer& host, const Peer& viewer,
                                                    std::size_t round) {
    CO_EXPECT_OK(write_stream_frame(viewer.stream, numbered_frame(round, 500)));
    CO_EXPECT_OK(write_stream_frame(host.stream, numbered_frame(round + 1, 500)));
    auto at_host = co_await read_stream_frame(host.stream);
    auto at_viewer = co_await read_stream_frame(viewer.stream);
    EXPECT_TRUE(at_host && *at_host == numbered_frame(round, 500));
    EXPECT_TRUE(at_viewer && *at_viewer == numbered_frame(round + 1, 500));
}

// A host writing count numbered frames of frame_size bytes from a task of its own, as fast as the
// relay takes them; written counts what was taken (the frames with their length prefixes).
struct FrameFlood {
    TaskHandle<void> writer;
    std::shared_ptr<std::size_t> written;
};
inline FrameFlood flood_frames(const asio::any_io_executor& ex, QuicStream s, std::size_t count,
                               std::size_t frame_size) {
    auto written = std::make_shared<std::size_t>(0);
    auto writer = spawn(ex, [](QuicStream to, std::shared_ptr<std::size_t> taken, std::size_t n,
                               std::size_t size) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < n; ++i) {
            if (!co_await write_stream_frame(to, numbered_frame(i, size))) co_return;
            *taken += size + 4;
        }
    }(std::move(s), written, count, frame_size));
    return FrameFlood{std::move(writer), std::move(written)};
}

// Waits until the flood's writes stop getting through (no progress for 750 ms); what was taken.
inline asio::awaitable<std::size_t> until_held_back(const FrameFlood& flood) {
    std::size_t held = 0;
    for (int still = 0, k = 0; still < 3 && k < 60; ++k) {
        co_await sleep_for(250ms);
        still = *flood.written == held ? still + 1 : 0;
        held = *flood.written;
    }
    co_return held;
}

}  // namespace qm::server_test
