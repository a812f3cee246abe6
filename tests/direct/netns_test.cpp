// The real LAN direct channel between two network namespaces of the test's own, host and
// viewer, joined by a veth pair. Each side has a private address (10.77.0.0/24) and a public
// one (203.0.113.0/24, a documentation range) on the link, so a viewer can also come from an
// address outside the private ranges. Needs root; nothing leaves the two namespaces.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "direct_screen/address.h"
#include "direct_screen/channel.h"
#include "direct_screen/frame.h"
#include "direct_screen/input.h"

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs ip with these arguments (no shell); true when it succeeded.
bool ip(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const asio::ip::address_v4 host_private = asio::ip::make_address_v4("10.77.0.1");
const asio::ip::address viewer_public = asio::ip::make_address("203.0.113.2");

// The two namespaces and their link; removed with the object, whatever happened in between.
struct DirectNet {
    std::string host = fmt::format("qmdirect-h-{}", ::getpid());
    std::string viewer = fmt::format("qmdirect-v-{}", ::getpid());
    bool created = false;

    bool create() {
        remove();
        created = ip({"netns", "add", host}) && ip({"netns", "add", viewer});
        if (!created) return false;
        return ip({"-n", host, "link", "add", "vh", "type", "veth", "peer", "name", "vv", "netns", viewer}) &&
               ip({"-n", host, "addr", "add", "10.77.0.1/24", "dev", "vh"}) &&
               ip({"-n", host, "addr", "add", "203.0.113.1/24", "dev", "vh"}) &&
               ip({"-n", viewer, "addr", "add", "10.77.0.2/24", "dev", "vv"}) &&
               ip({"-n", viewer, "addr", "add", "203.0.113.2/24", "dev", "vv"}) &&
               ip({"-n", host, "link", "set", "vh", "up"}) && ip({"-n", viewer, "link", "set", "vv", "up"}) &&
               ip({"-n", host, "link", "set", "lo", "up"}) && ip({"-n", viewer, "link", "set", "lo", "up"});
    }
    void remove() {
        ip({"netns", "del", host});
        ip({"netns", "del", viewer});
    }
    ~DirectNet() {
        if (created) remove();
    }
};

#define QM_NEED_NETNS(net)                                                                   \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test creates network namespaces"; \
    DirectNet net;                                                                           \
    if (!net.create()) GTEST_SKIP() << "`ip netns add` or the veth link failed: network namespaces unavailable"

// Runs body on a thread of its own inside namespace name, on an io_context of its own, until
// body ends. False when the thread could not enter the namespace or body threw.
std::thread side(const std::string& name, std::function<asio::awaitable<void>()> body, bool& ok) {
    ok = false;
    return std::thread([name, body = std::move(body), &ok] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        asio::io_context io;
        bool clean = false;
        asio::co_spawn(io, body, [&](std::exception_ptr e) { clean = !e; });
        io.run();
        ok = clean;
    });
}

struct Offer {
    tcp::endpoint address;
    DirectScreenId id{};
};

Bytes screen_message(std::string_view tag, std::size_t size, std::uint8_t fill) {
    Bytes m(size, fill);
    std::memcpy(m.data(), tag.data(), tag.size());
    return m;
}


TEST(DirectChannelNetns, FramesArriveWithTheirIdAndAreAcknowledged) {
    QM_NEED_NETNS(net);
    const Key32 secret = Key32::random();
    std::promise<Offer> offer;
    const std::vector<Bytes> frames = {screen_message("QMSCREEN3", 9, 1),
                                       screen_message("QMSCREENH", 1 << 20, 2),
                                       screen_message("QMSCREEN3", 5000, 3)};
    // Host results.
    std::optional<Error> listen_error, serve_error;
    DirectScreenId offered_id{};
    std::vector<Result<std::size_t>> sent;
    Result<std::size_t> stray = fail(ErrorKind::Other, "not sent");
    // Viewer results.
    std::optional<Result<void>> received;
    std::vector<std::pair<Bytes, DirectScreenId>> delivered;
    std::optional<std::uint32_t> round_trip_ms;
    std::uint64_t counted = 0;

    bool host_ok = false, viewer_ok = false;
    std::thread host = side(net.host, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto listener = open_direct_listener_with(ex, host_private.to_string(), {});
        if (!listener) {
            listen_error = listener.error();
            offer.set_value({});
            co_return;
        }
        offered_id = listener->id;
        offer.set_value({listener->address, listener->id});
        auto channel = co_await serve_direct_screen(*listener, secret);
        if (!channel) {
            serve_error = channel.error();
            co_return;
        }
        DirectChannel ch = std::move(*channel);
        for (const Bytes& f : frames) {
            auto r = co_await send_direct_screen_frame(std::move(ch), f);
            sent.push_back(std::move(r.written));
            ch = std::move(r.channel);
        }
        // An old-style screen message on the direct channel ends the viewer's task.
        auto r = co_await send_direct_screen_frame(std::move(ch), screen_message("QMSCREEN1", 20, 4));
        stray = std::move(r.written);
    }, host_ok);
    std::thread viewer = side(net.viewer, [&]() -> asio::awaitable<void> {
        const Offer o = offer.get_future().get();
        if (o.address.port() == 0) co_return;
        DirectScreenSink sink;
        sink.connected = [&](std::uint32_t ms) { round_trip_ms = ms; };
        sink.count_received = [&](std::uint64_t n) { counted += n; };
        sink.deliver = [&](Bytes m, DirectScreenId id) -> asio::awaitable<Result<void>> {
            delivered.emplace_back(std::move(m), id);
            co_return Result<void>{};
        };
        received = co_await receive_direct_screen(o.address, o.id, secret, 1000ms, sink);
    }, viewer_ok);
    host.join();
    viewer.join();
    ASSERT_TRUE(host_ok && viewer_ok);
    ASSERT_FALSE(listen_error) << listen_error->text;
    ASSERT_FALSE(serve_error) << serve_error->text;

    ASSERT_EQ(sent.size(), frames.size());
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(sent[i]) << i << ": " << sent[i].error().text;
        EXPECT_EQ(*sent[i], frames[i].size() + sealed_message_overhead + 4) << i;
        written += *sent[i];
    }
    ASSERT_EQ(delivered.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(delivered[i].first, frames[i]) << i;
        EXPECT_EQ(delivered[i].second, offered_id) << i;
    }
    EXPECT_EQ(counted, written);
    ASSERT_TRUE(round_trip_ms);
    EXPECT_LE(*round_trip_ms, 1000u);

    ASSERT_TRUE(received);
    ASSERT_FALSE(*received);
    EXPECT_EQ(received->error().text, direct_screen_error_text);
    EXPECT_FALSE(stray);
}

// Each channel carries one direction: a screen channel whose viewer takes a frame and never
// acknowledges it, then an input channel whose host reads an input and never acknowledges it.
TEST(DirectChannelNetns, UnacknowledgedMessagesEndTheChannel) {
    QM_NEED_NETNS(net);
    const Key32 secret = Key32::random();
    std::promise<Offer> screen_offer, input_offer;
    std::optional<Error> setup_error;
    std::optional<Result<std::size_t>> frame_result;
    Clock::duration frame_took{};
    std::optional<Bytes> input_seen_by_host;
    std::optional<Result<Bytes>> after_input;
    std::optional<Result<void>> input_result;
    std::vector<Bytes> on_control;
    bool channel_dropped = false;
    Clock::duration input_took{};

    bool host_ok = false, viewer_ok = false;
    std::thread host = side(net.host, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (auto* offer : {&screen_offer, &input_offer}) {
            auto listener = open_direct_listener_with(ex, host_private.to_string(), {});
            if (!listener) {
                setup_error = listener.error();
                offer->set_value({});
                co_return;
            }
            offer->set_value({listener->address, listener->id});
            auto channel = co_await serve_direct_screen(*listener, secret);
            if (!channel) {
                setup_error = channel.error();
                co_return;
            }
            if (offer == &screen_offer) {
                const auto start = Clock::now();
                auto r = co_await send_direct_screen_frame(std::move(*channel),
                                                           screen_message("QMSCREEN3", 100, 1));
                frame_took = Clock::now() - start;
                frame_result = std::move(r.written);
            } else {
                // Read the viewer's input and never acknowledge it; wait for the viewer to go.
                auto input = co_await read_direct_screen_frame(channel->socket, direct_frame_limit);
                if (input) input_seen_by_host = channel->session->open(SecureChannel::Ordered, *input).value_or(Bytes{});
                after_input = co_await read_direct_screen_frame(channel->socket, direct_frame_limit);
            }
        }
    }, host_ok);
    std::thread viewer = side(net.viewer, [&]() -> asio::awaitable<void> {
        const Offer screen = screen_offer.get_future().get();
        if (screen.address.port() == 0) co_return;
        auto connected = co_await connect_direct_screen(screen.address, screen.id, secret, std::nullopt);
        if (!connected) {
            setup_error = connected.error();
            co_return;
        }
        // Take the host's frame and never acknowledge it; the host gives up and hangs up.
        (void)co_await read_direct_screen_frame(connected->channel.socket, direct_frame_limit);
        (void)co_await read_direct_screen_frame(connected->channel.socket, direct_frame_limit);

        const Offer input = input_offer.get_future().get();
        if (input.address.port() == 0) co_return;
        auto input_channel = co_await connect_direct_screen(input.address, input.id, secret, std::nullopt);
        if (!input_channel) {
            setup_error = input_channel.error();
            co_return;
        }
        LanInputRoute route{std::move(input_channel->channel), 0};
        const ControlSend control = [&](Bytes m) -> asio::awaitable<Result<void>> {
            on_control.push_back(std::move(m));
            co_return Result<void>{};
        };
        const auto start = Clock::now();
        input_result = co_await send_remote_input(route, R"({"Text":"a"})", control);
        input_took = Clock::now() - start;
        channel_dropped = !route.channel.has_value();
    }, viewer_ok);
    host.join();
    viewer.join();
    ASSERT_TRUE(host_ok && viewer_ok);
    ASSERT_FALSE(setup_error) << setup_error->text;

    ASSERT_TRUE(frame_result);
    ASSERT_FALSE(*frame_result);
    EXPECT_EQ(frame_result->error().kind, ErrorKind::TimedOut);
    EXPECT_GE(frame_took, 340ms);
    EXPECT_LT(frame_took, 1500ms);

    ASSERT_TRUE(input_result);
    EXPECT_TRUE(*input_result);
    EXPECT_TRUE(channel_dropped);
    EXPECT_GE(input_took, 140ms);
    EXPECT_LT(input_took, 1000ms);
    ASSERT_EQ(on_control.size(), 1u);
    EXPECT_EQ(as_text(on_control[0]).substr(0, 8), "QMINPUT2");
    EXPECT_EQ(load_u64_be(on_control[0].data() + 8), 1u);
    ASSERT_TRUE(input_seen_by_host);
    EXPECT_EQ(*input_seen_by_host, on_control[0]) << "the same message went both ways";
    ASSERT_TRUE(after_input);
    EXPECT_FALSE(*after_input) << "the viewer closed the input channel";
}

TEST(DirectChannelNetns, HostKeepsAcceptingUntilItsWindowCloses) {
    QM_NEED_NETNS(net);
    const Key32 secret = Key32::random();
    std::promise<Offer> offer;
    std::optional<Error> setup_error;
    // Only plain values leave the sides: sockets must not outlive their io_context.
    std::optional<Result<DirectScreenId>> served;
    Clock::duration serve_took{};
    // Viewer side: what each bad visitor saw, then the good one.
    std::optional<std::error_code> public_visitor;
    std::optional<Error> wrong_secret;
    std::optional<std::error_code> silent_visitor;
    std::optional<Clock::duration> silent_held;
    std::optional<Result<DirectScreenId>> good;

    bool host_ok = false, viewer_ok = false;
    std::thread host = side(net.host, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto listener = open_direct_listener_with(ex, host_private.to_string(), {});
        if (!listener) {
            setup_error = listener.error();
            offer.set_value({});
            co_return;
        }
        offer.set_value({listener->address, listener->id});
        const auto start = Clock::now();
        auto channel = co_await serve_direct_screen(*listener, secret);
        serve_took = Clock::now() - start;
        if (channel) served = channel->id;
        else served = fail(channel.error());
    }, host_ok);
    std::thread viewer = side(net.viewer, [&]() -> asio::awaitable<void> {
        using asio::experimental::as_tuple;
        const Offer o = offer.get_future().get();
        if (o.address.port() == 0) co_return;
        auto ex = co_await asio::this_coro::executor;
        std::array<std::uint8_t, 64> buffer{};
        {
            // From a public address: closed unheard.
            tcp::socket s(ex);
            s.open(tcp::v4());
            s.bind({viewer_public, 0});
            auto [ec] = co_await s.async_connect(o.address, as_tuple(asio::use_awaitable));
            if (!ec) {
                auto [rec, n] = co_await asio::async_read(s, asio::buffer(buffer), as_tuple(asio::use_awaitable));
                (void)n;
                public_visitor = rec;
            } else {
                public_visitor = ec;
            }
        }
        {
            // The right id with another secret: the Noise answer is refused, the host hangs up.
            auto r = co_await connect_direct_screen(o.address, o.id, Key32::random(), std::nullopt);
            if (!r) wrong_secret = r.error();
        }
        {
            // Connects and says nothing: the host gives up after its handshake limit.
            tcp::socket s(ex);
            auto [ec] = co_await s.async_connect(o.address, as_tuple(asio::use_awaitable));
            const auto start = Clock::now();
            if (!ec) {
                auto [rec, n] = co_await asio::async_read(s, asio::buffer(buffer), as_tuple(asio::use_awaitable));
                (void)n;
                silent_visitor = rec;
                silent_held = Clock::now() - start;
            } else {
                silent_visitor = ec;
            }
        }
        auto connected = co_await connect_direct_screen(o.address, o.id, secret, std::nullopt);
        if (connected) good = connected->channel.id;
        else good = fail(connected.error());
    }, viewer_ok);
    host.join();
    viewer.join();
    ASSERT_TRUE(host_ok && viewer_ok);
    ASSERT_FALSE(setup_error) << setup_error->text;

    ASSERT_TRUE(public_visitor);
    EXPECT_TRUE(*public_visitor == asio::error::eof || *public_visitor == asio::error::connection_reset)
        << public_visitor->message();
    ASSERT_TRUE(wrong_secret);
    EXPECT_EQ(wrong_secret->kind, ErrorKind::UnexpectedEof) << wrong_secret->text;
    ASSERT_TRUE(silent_visitor && silent_held);
    EXPECT_TRUE(*silent_visitor == asio::error::eof || *silent_visitor == asio::error::connection_reset);
    EXPECT_GE(*silent_held, 600ms);
    EXPECT_LT(*silent_held, 1200ms);

    ASSERT_TRUE(good);
    ASSERT_TRUE(*good) << good->error().text;
    ASSERT_TRUE(served);
    ASSERT_TRUE(*served) << served->error().text;
    EXPECT_EQ(**served, **good);
    EXPECT_LT(serve_took, 2000ms);
}

TEST(DirectChannelNetns, WindowEndsWithATimeout) {
    QM_NEED_NETNS(net);
    std::optional<Result<DirectScreenId>> served;
    Clock::duration took{};
    bool ok = false;
    std::thread host = side(net.host, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto listener = bind_private_listener(ex, host_private);
        if (!listener) {
            served = fail(listener.error());
            co_return;
        }
        EXPECT_EQ(listener->address.address(), asio::ip::address(host_private));
        EXPECT_NE(listener->address.port(), 0);
        const auto start = Clock::now();
        auto channel = co_await serve_direct_screen(*listener, Key32::random());
        took = Clock::now() - start;
        if (channel) served = channel->id;
        else served = fail(channel.error());
    }, ok);
    host.join();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(served);
    ASSERT_FALSE(*served);
    EXPECT_EQ(served->error().kind, ErrorKind::TimedOut);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3000ms);
}

}  // namespace
}  // namespace qm
