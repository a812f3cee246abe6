// Streams: frames and their edge cases, stream-count credit, back-pressure, cancellation, reset,
// and the priority of the control stream over bulk data.

#include <algorithm>
#include <array>
#include <numeric>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

#include "quic/stream_frame.h"
#include "quic_test_util.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class StreamTest : public ::testing::Test {
protected:
    asio::io_context io;
    TestPki pki = make_pki();
    std::shared_ptr<const QuicServerConfig> scfg = server_config(pki);
    std::shared_ptr<const QuicClientConfig> ccfg = client_config(pki);
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// --- frames --------------------------------------------------------------------------------

struct FrameCase {
    const char* name;
    Bytes raw;  // what the writer puts on the stream before finishing it
    bool ok;
    std::size_t payload = 0;  // expected payload size when ok
    ErrorKind kind = ErrorKind::Other;
    std::string text;
};

Bytes header(std::uint32_t n) {
    Bytes b(4);
    store_u32_be(b.data(), n);
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(StreamTest, FrameEdgeCases) {
    const std::vector<FrameCase> cases = {
        {"zero length", header(0), false, 0, ErrorKind::InvalidData, "неверный размер кадра"},
        {"largest frame", concat(header(8'388'608), pattern(8'388'608, 3)), true, 8'388'608},
        {"one over the largest", concat(header(8'388'609), pattern(16, 1)), false, 0,
         ErrorKind::InvalidData, "неверный размер кадра"},
        {"two header bytes then the end", Bytes{0, 0}, false, 0, ErrorKind::UnexpectedEof, ""},
        {"end before the first byte", Bytes{}, false, 0, ErrorKind::UnexpectedEof, ""},
        {"payload cut short", concat(header(5), Bytes{'a', 'b', 'c'}), false, 0,
         ErrorKind::UnexpectedEof, ""},
        {"one byte", concat(header(1), Bytes{0x7f}), true, 1},
    };
    run_bounded(
        io, [](auto scfg, auto ccfg, std::vector<FrameCase> cases) -> asio::awaitable<void> {
            auto pair = co_await connect_pair(scfg, ccfg);
            EXPECT_TRUE(pair.has_value());
            if (!pair) co_return;
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                auto out = co_await pair->client.open_bidi_stream();
                EXPECT_TRUE(out.has_value());
                if (!out) co_return;
                // The peer only learns of a stream from its first byte: announce it.
                auto w = co_await out->write_all(as_bytes("S"));
                EXPECT_TRUE(w.has_value());
                auto in = co_await pair->served.accept_bidi_stream();
                EXPECT_TRUE(in.has_value());
                if (!in) co_return;
                std::array<std::uint8_t, 1> tag{};
                CO_EXPECT_OK(in->read_exact(tag));
                w = co_await out->write_all(c.raw);
                EXPECT_TRUE(w.has_value());
                EXPECT_TRUE(out->finish().has_value());
                auto frame = co_await read_stream_frame(*in);
                EXPECT_EQ(frame.has_value(), c.ok);
                if (c.ok && frame) {
                    EXPECT_EQ(frame->size(), c.payload);
                    EXPECT_TRUE(std::equal(frame->begin(), frame->end(), c.raw.begin() + 4));
                }
                if (!c.ok && !frame) {
                    EXPECT_EQ(frame.error().kind, c.kind) << frame.error().text;
                    if (!c.text.empty()) {
                        EXPECT_EQ(frame.error().text, c.text);
                    }
                }
            }
        }(scfg, ccfg, cases));
}

TEST_F(StreamTest, FramesBothWaysAndWireForm) {
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(scfg, ccfg);
        EXPECT_TRUE(pair.has_value());
        if (!pair) co_return;
        auto out = co_await pair->client.open_bidi_stream(kControlStreamPriority);
        EXPECT_TRUE(out.has_value());
        if (!out) co_return;
        // A 5-byte payload goes out as 00 00 00 05 and the five bytes.
        CO_EXPECT_OK(write_stream_frame(*out, as_bytes("hello")));
        auto in = co_await pair->served.accept_bidi_stream();
        EXPECT_TRUE(in.has_value());
        if (!in) co_return;
        std::array<std::uint8_t, 9> raw{};
        CO_EXPECT_OK(in->read_exact(raw));
        const std::array<std::uint8_t, 9> expected{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
        EXPECT_EQ(raw, expected);

        // Frames of several sizes, echoed back on the same stream.
        const std::vector<std::size_t> sizes = {1, 1000, 70'000, 1'300'000};
        for (std::size_t n : sizes) {
            CO_EXPECT_OK(write_stream_frame(*out, pattern(n, 9)));
            auto got = co_await read_stream_frame(*in);
            EXPECT_TRUE(got.has_value());
            if (!got) co_return;
            CO_EXPECT_OK(write_stream_frame(*in, *got));
            auto back = co_await read_stream_frame(*out);
            EXPECT_TRUE(back.has_value());
            if (back) {
                EXPECT_EQ(*back, pattern(n, 9));
            }
        }
        // A clean finish reads as the end of the stream.
        EXPECT_TRUE(out->finish().has_value());
        std::array<std::uint8_t, 16> buf{};
        auto end = co_await in->read_some(buf);
        EXPECT_TRUE(end.has_value() && *end == 0);
        auto late = co_await out->write_all(as_bytes("late"));
        EXPECT_FALSE(late.has_value());
    }(scfg, ccfg));
}

// --- stream-count credit ---------------------------------------------------------------------

asio::awaitable<void> echo_stream(QuicStream s, int* active, int* peak) {
    ++*active;
    *peak = std::max(*peak, *active);
    for (;;) {
        auto f = co_await read_stream_frame(s);
        if (!f) break;
        if (!(co_await write_stream_frame(s, *f))) break;
    }
    (void)s.finish();
    --*active;
}

asio::awaitable<void> echo_server(QuicConnection conn, int* active, int* peak) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto s = co_await conn.accept_bidi_stream();
        if (!s) co_return;
        asio::co_spawn(ex, echo_stream(std::move(*s), active, peak), asio::detached);
    }
}

asio::awaitable<void> one_exchange(QuicConnection conn, int i, int* ok) {
    auto s = co_await conn.open_bidi_stream();
    if (!s) co_return;
    Bytes msg = pattern(100 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    if (!(co_await write_stream_frame(*s, msg))) co_return;
    auto back = co_await read_stream_frame(*s);
    if (!back || *back != msg) co_return;
    (void)s->finish();
    std::array<std::uint8_t, 1> b{};
    auto end = co_await s->read_some(b);
    if (end && *end == 0) ++*ok;
}

TEST_F(StreamTest, TwoHundredFiftyStreamsThroughOneHundredCredits) {
    run_bounded(
        io,
        [](auto scfg, auto ccfg) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pair = co_await connect_pair(scfg, ccfg);
            EXPECT_TRUE(pair.has_value());
            if (!pair) co_return;
            int active = 0, peak = 0, ok = 0;
            asio::co_spawn(ex, echo_server(pair->served, &active, &peak), asio::detached);
            // All 250 at once: the ones past the credit wait until earlier streams end.
            for (int i = 0; i < 250; ++i)
                asio::co_spawn(ex, one_exchange(pair->client, i, &ok), asio::detached);
            for (int t = 0; t < 1500 && ok < 250; ++t) co_await sleep_for(10ms);
            EXPECT_EQ(ok, 250);
            EXPECT_LE(peak, 100);
            pair->client.close(0, "");
        }(scfg, ccfg),
        30s);
}

// --- back-pressure ---------------------------------------------------------------------------

asio::awaitable<void> write_big(QuicStream s, std::size_t total, bool* done) {
    Bytes chunk = pattern(64 * 1024, 1);
    std::size_t sent = 0;
    while (sent < total) {
        if (!(co_await s.write_all(chunk))) co_return;
        sent += chunk.size();
    }
    (void)s.finish();
    *done = true;
}

TEST_F(StreamTest, BackPressureBothWays) {
    run_bounded(
        io,
        [](auto scfg, auto ccfg) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pair = co_await connect_pair(scfg, ccfg);
            EXPECT_TRUE(pair.has_value());
            if (!pair) co_return;
            auto out = co_await pair->client.open_bidi_stream();
            EXPECT_TRUE(out.has_value());
            if (!out) co_return;
            const std::size_t total = 16 * 1024 * 1024;  // beyond stream window plus send window
            bool done = false;
            asio::co_spawn(ex, write_big(*out, total, &done), asio::detached);
            auto in = co_await pair->served.accept_bidi_stream();
            EXPECT_TRUE(in.has_value());
            if (!in) co_return;
            co_await sleep_for(500ms);
            // The reader does not read: the peer holds at most one stream window, the writer waits.
            EXPECT_FALSE(done);
            EXPECT_LE(in->readable_bytes(), 1'250'000u);
            EXPECT_GT(in->readable_bytes(), 0u);
            // Reading gives the credit back and the writer finishes.
            Bytes buf(256 * 1024);
            std::size_t got = 0;
            for (;;) {
                auto n = co_await in->read_some(buf);
                EXPECT_TRUE(n.has_value());
                if (!n || *n == 0) break;
                got += *n;
            }
            EXPECT_EQ(got, total);
            EXPECT_TRUE(done);
            auto acked = co_await out->wait_acknowledged();
            EXPECT_TRUE(acked.has_value());
        }(scfg, ccfg),
        60s);
}

// --- reset -----------------------------------------------------------------------------------

TEST_F(StreamTest, ResetReachesTheReader) {
    run_bounded(io, [](auto scfg, auto ccfg) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(scfg, ccfg);
        EXPECT_TRUE(pair.has_value());
        if (!pair) co_return;
        auto out = co_await pair->client.open_bidi_stream();
        EXPECT_TRUE(out.has_value());
        if (!out) co_return;
        CO_EXPECT_OK(write_stream_frame(*out, as_bytes("partial")));
        auto in = co_await pair->served.accept_bidi_stream();
        EXPECT_TRUE(in.has_value());
        if (!in) co_return;
        CO_EXPECT_OK(read_stream_frame(*in));
        out->reset(7);
        auto f = co_await read_stream_frame(*in);
        EXPECT_FALSE(f.has_value());
        if (!f) {
            EXPECT_NE(f.error().text.find("reset"), std::string::npos) << f.error().text;
        }
        auto w = co_await out->write_all(as_bytes("after reset"));
        EXPECT_FALSE(w.has_value());
        // The connection carries on.
        auto again = co_await pair->client.open_bidi_stream();
        EXPECT_TRUE(again.has_value());
    }(scfg, ccfg));
}

// --- cancellation ----------------------------------------------------------------------------

asio::awaitable<Result<std::size_t>> read_into_owned(QuicStream s) {
    Bytes buf(64);
    co_return co_await s.read_some(buf);
}

asio::awaitable<Result<QuicStream>> open_many_then_one(QuicConnection c,
                                                       std::vector<QuicStream>* keep) {
    // Use up the peer's stream-count credit; the next open waits.
    for (int i = 0; i < 100; ++i) {
        auto s = co_await c.open_bidi_stream();
        if (!s) co_return s;
        keep->push_back(*s);
    }
    co_return co_await c.open_bidi_stream();
}

asio::awaitable<Result<void>> write_until_blocked(QuicStream s) {
    Bytes chunk(1 << 20, 0x55);
    for (;;) {
        auto r = co_await s.write_all(chunk);
        if (!r) co_return r;
    }
}

TEST_F(StreamTest, CancellationOfEveryPendingOperation) {
    run_bounded(
        io,
        [](auto scfg, auto ccfg) -> asio::awaitable<void> {
            auto pair = co_await connect_pair(scfg, ccfg);
            EXPECT_TRUE(pair.has_value());
            if (!pair) co_return;
            auto out = co_await pair->client.open_bidi_stream();
            EXPECT_TRUE(out.has_value());
            if (!out) co_return;
            CO_EXPECT_OK(write_stream_frame(*out, as_bytes("a")));
            auto in = co_await pair->served.accept_bidi_stream();
            EXPECT_TRUE(in.has_value());
            if (!in) co_return;
            CO_EXPECT_OK(read_stream_frame(*in));

            co_await cancel_pending(read_into_owned(*in), "read_some");
            co_await cancel_pending(read_stream_frame(*in), "read_stream_frame");
            co_await cancel_pending(pair->served.accept_bidi_stream(), "accept_bidi_stream");
            co_await cancel_pending(pair->served.recv_datagram(), "recv_datagram");
            std::vector<QuicStream> keep;
            co_await cancel_pending(open_many_then_one(pair->client, &keep), "open_bidi_stream");
            auto blocked = co_await pair->served.open_bidi_stream();
            EXPECT_TRUE(blocked.has_value());
            if (blocked) co_await cancel_pending(write_until_blocked(*blocked), "write_all");

            // The stream whose reads were cancelled still works.
            CO_EXPECT_OK(write_stream_frame(*out, as_bytes("after")));
            auto f = co_await read_stream_frame(*in);
            EXPECT_TRUE(f.has_value());
            if (f) {
                EXPECT_EQ(as_text(*f), "after");
            }

            // A race against a timer through the awaitable operators: the timer wins, the read
            // unwinds.
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(50ms);
            const auto t0 = std::chrono::steady_clock::now();
            auto winner = co_await (read_into_owned(*in) || timer.async_wait(asio::use_awaitable));
            EXPECT_EQ(winner.index(), 1u);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        }(scfg, ccfg),
        30s);
}

// --- priorities --------------------------------------------------------------------------------

asio::awaitable<void> drain(QuicStream s, std::size_t* got, bool* done) {
    Bytes buf(256 * 1024);
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) break;
        *got += *n;
    }
    *done = true;
}

asio::awaitable<void> control_reader(QuicStream s, std::vector<std::chrono::nanoseconds>* latencies,
                                     bool* done) {
    for (;;) {
        auto f = co_await read_stream_frame(s);
        if (!f || f->size() != 8) break;
        const auto sent =
            std::chrono::nanoseconds(static_cast<std::int64_t>(load_u64_be(f->data())));
        latencies->push_back(std::chrono::steady_clock::now().time_since_epoch() - sent);
    }
    *done = true;
}

asio::awaitable<void> datagram_reader(QuicConnection c,
                                      std::vector<std::chrono::nanoseconds>* latencies) {
    for (;;) {
        auto d = co_await c.recv_datagram();
        if (!d || d->size() != 8) co_return;
        const auto sent =
            std::chrono::nanoseconds(static_cast<std::int64_t>(load_u64_be(d->data())));
        latencies->push_back(std::chrono::steady_clock::now().time_since_epoch() - sent);
    }
}

std::chrono::nanoseconds median_of(std::vector<std::chrono::nanoseconds> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::chrono::nanoseconds::max() : v[v.size() / 2];
}

// The control stream (+8) and datagrams overtake a bulk transfer (-8) that keeps the send
// window full.
TEST_F(StreamTest, ControlStreamOvertakesBulk) {
    run_bounded(
        io,
        [](auto scfg, auto ccfg) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pair = co_await connect_pair(scfg, ccfg);
            EXPECT_TRUE(pair.has_value());
            if (!pair) co_return;
            auto bulk = co_await pair->client.open_bidi_stream(kFileStreamPriority);
            auto control = co_await pair->client.open_bidi_stream(kControlStreamPriority);
            EXPECT_TRUE(bulk && control);
            if (!bulk || !control) co_return;
            CO_EXPECT_OK(bulk->write_all(as_bytes("B")));
            CO_EXPECT_OK(control->write_all(as_bytes("C")));
            QuicStream in_bulk, in_control;
            for (int i = 0; i < 2; ++i) {
                auto s = co_await pair->served.accept_bidi_stream();
                EXPECT_TRUE(s.has_value());
                if (!s) co_return;
                std::array<std::uint8_t, 1> tag{};
                CO_EXPECT_OK(s->read_exact(tag));
                (tag[0] == 'B' ? in_bulk : in_control) = *s;
            }
            EXPECT_TRUE(in_bulk && in_control);
            if (!in_bulk || !in_control) co_return;

            std::size_t bulk_got = 0;
            bool bulk_read = false, control_done = false, bulk_written = false;
            std::vector<std::chrono::nanoseconds> latencies, datagram_latencies;
            asio::co_spawn(ex, datagram_reader(pair->served, &datagram_latencies), asio::detached);
            asio::co_spawn(ex, drain(in_bulk, &bulk_got, &bulk_read), asio::detached);
            asio::co_spawn(ex, control_reader(in_control, &latencies, &control_done),
                           asio::detached);
            const std::size_t total = 24 * 1024 * 1024;
            const auto t0 = std::chrono::steady_clock::now();
            asio::co_spawn(ex, write_big(*bulk, total, &bulk_written), asio::detached);
            co_await sleep_for(50ms);  // let the bulk fill the window
            int sent = 0;
            while (!bulk_written && sent < 2000) {
                Bytes msg(8);
                store_u64_be(msg.data(),
                             static_cast<std::uint64_t>(
                                 std::chrono::steady_clock::now().time_since_epoch().count()));
                CO_EXPECT_OK(write_stream_frame(*control, msg));
                (void)pair->client.send_datagram(msg);
                ++sent;
                co_await sleep_for(5ms);
            }
            EXPECT_TRUE(control->finish().has_value());
            for (int i = 0; i < 3000 && !(bulk_read && control_done); ++i) co_await sleep_for(10ms);
            const auto bulk_time = std::chrono::steady_clock::now() - t0;
            EXPECT_TRUE(bulk_read && control_done);
            EXPECT_EQ(bulk_got, total);
            EXPECT_GE(latencies.size(), 10u) << "the bulk transfer ended too soon to measure";
            if (latencies.size() < 10) co_return;
            std::sort(latencies.begin(), latencies.end());
            const auto median = latencies[latencies.size() / 2];
            const auto worst = latencies.back();
            std::printf("bulk %.0f ms, control messages %zu, median %.2f ms, max %.2f ms\n",
                        std::chrono::duration<double, std::milli>(bulk_time).count(),
                        latencies.size(), std::chrono::duration<double, std::milli>(median).count(),
                        std::chrono::duration<double, std::milli>(worst).count());
            // Behind the bulk data a message would wait for most of the 10 MB send window to drain
            // (hundreds of ms); ahead of it, it waits for packets already in flight.
            EXPECT_LT(median, 100ms);
            EXPECT_LT(worst, 1s);
            EXPECT_GE(datagram_latencies.size(), latencies.size() / 2);
            EXPECT_LT(median_of(datagram_latencies), 100ms);
        }(scfg, ccfg),
        90s);
}

}  // namespace
}  // namespace qm::test
