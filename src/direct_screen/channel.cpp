#include "direct_screen/channel.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <span>

#include <sodium.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "direct_screen/address.h"
#include "direct_screen/frame.h"
#include "quic/errors.h"
#include "records/builtin_servers.h"
#include "relay_network/server_connection.h"
#include "secure_session/e2e.h"
#include "secure_session/handshake.h"
#include "direct_screen/deadline.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;
using asio::experimental::as_tuple;
using asio::ip::tcp;

using direct_detail::deadline_text;
using direct_detail::within;

Result<Key32> channel_key(const DirectScreenId& id, const Key32& secret) {
    return derive_direct_screen_key(std::span<const std::uint8_t, 16>(id), secret);
}

void close_quietly(tcp::socket& socket) {
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void set_no_delay(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<Result<void>> write_sealed(tcp::socket& socket, SecureSession& session,
                                           ByteView message) {
    auto sealed = session.seal(SecureChannel::Ordered, message);
    if (!sealed) co_return fail(std::move(sealed.error()));
    co_return co_await write_direct_frame(socket, *sealed);
}

// Reads one sealed control message and checks that it is exactly line.
asio::awaitable<Result<void>> expect_line(tcp::socket& socket, SecureSession& session,
                                          std::string_view line) {
    auto frame = co_await read_direct_screen_frame(socket, direct_control_limit);
    if (!frame) co_return fail(std::move(frame.error()));
    auto plain = session.open(SecureChannel::Ordered, *frame);
    if (!plain || as_text(*plain) != line) co_return fail(direct_screen_error());
    co_return Result<void>{};
}

// The host's side of one connection's handshake.
asio::awaitable<Result<void>> host_handshake(tcp::socket& socket, const Key32& key,
                                             SecureSession& session) {
    auto first = co_await read_direct_screen_frame(socket, direct_control_limit);
    if (!first) co_return fail(std::move(first.error()));
    if (!as_text(*first).starts_with(noise_first_tag)) co_return fail(direct_screen_error());
    auto answer = answer_secure_responder(key, ByteView(*first).subspan(noise_first_tag.size()));
    if (!answer) co_return fail(std::move(answer.error()));
    auto written = co_await write_direct_frame(socket, answer->second_message);
    if (!written) co_return fail(std::move(written.error()));
    session.install_keys(std::move(answer->keys));
    auto ready = co_await expect_line(socket, session, direct_ready_line);
    if (!ready) co_return fail(std::move(ready.error()));
    auto probe = co_await write_sealed(socket, session, as_bytes(direct_probe_line));
    if (!probe) co_return fail(std::move(probe.error()));
    co_return co_await expect_line(socket, session, direct_select_line);
}

asio::awaitable<Result<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
    if (ec) co_return fail(direct_io_error(ec));
    co_return std::move(socket);
}

asio::awaitable<Result<DirectConnected>> connect_within_limit(tcp::socket& socket, tcp::endpoint offered,
                                                              DirectScreenId id, Key32 secret,
                                                              std::optional<std::chrono::milliseconds> relay) {
    auto [ec] = co_await socket.async_connect(offered, as_tuple(asio::use_awaitable));
    if (ec) co_return fail(direct_io_error(ec));
    set_no_delay(socket);
    auto key = channel_key(id, secret);
    if (!key) co_return fail(std::move(key.error()));

    auto start = start_secure_initiator(*key);
    if (!start) co_return fail(std::move(start.error()));
    auto sent = co_await write_direct_frame(socket, start->first_message);
    if (!sent) co_return fail(std::move(sent.error()));
    auto second = co_await read_direct_screen_frame(socket, direct_control_limit);
    if (!second) co_return fail(std::move(second.error()));
    if (!as_text(*second).starts_with(noise_second_tag)) co_return fail(direct_screen_error());
    auto keys = finish_secure_initiator(std::move(start->initiator),
                                        ByteView(*second).subspan(noise_second_tag.size()));
    if (!keys) co_return fail(std::move(keys.error()));
    auto session = std::make_unique<SecureSession>();
    session->install_keys(std::move(*keys));

    const auto started = Clock::now();
    auto ready = co_await write_sealed(socket, *session, as_bytes(direct_ready_line));
    if (!ready) co_return fail(std::move(ready.error()));
    auto probe = co_await expect_line(socket, *session, direct_probe_line);
    if (!probe) co_return fail(std::move(probe.error()));
    const auto round_trip = Clock::now() - started;
    if (!direct_route_wins(round_trip, relay))
        co_return fail(ErrorKind::Other, std::string(direct_relay_faster_text));
    auto select = co_await write_sealed(socket, *session, as_bytes(direct_select_line));
    if (!select) co_return fail(std::move(select.error()));

    DirectConnected out{DirectChannel{std::move(socket), std::move(session), id},
                        std::chrono::duration_cast<std::chrono::nanoseconds>(round_trip)};
    co_return out;
}

// Writes an already sealed message and waits for its acknowledgement; the frame's length on
// the wire.
asio::awaitable<Result<std::size_t>> exchange_sealed(tcp::socket& socket, SecureSession& session,
                                                     Bytes sealed) {
    auto written = co_await write_direct_frame(socket, sealed);
    if (!written) co_return fail(std::move(written.error()));
    auto ack = co_await expect_line(socket, session, direct_queued_line);
    if (!ack) co_return fail(std::move(ack.error()));
    co_return sealed.size() + 4;
}

}  // namespace

Result<DirectListener> bind_private_listener(const asio::any_io_executor& executor,
                                             const asio::ip::address_v4& address) {
    if (!is_private_ipv4(address)) return fail(direct_screen_error());
    if (sodium_init() < 0) return fail(ErrorKind::Other, "random generator unavailable");
    tcp::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    if (!local.address().is_v4()) return fail(direct_screen_error());
    DirectListener out{std::move(acceptor), local, {}};
    randombytes_buf(out.id.data(), out.id.size());
    return out;
}

Result<DirectListener> open_direct_listener_with(const asio::any_io_executor& executor,
                                                 const std::optional<std::string>& setting,
                                                 const asio::ip::udp::endpoint& route_target) {
    asio::ip::address_v4 address;
    if (setting) {
        auto parsed = parse_direct_ipv4(*setting);
        if (!parsed) return fail(std::move(parsed.error()));
        address = *parsed;
    } else {
        auto socket = bind_server_socket(executor, {asio::ip::address_v4::any(), 0}, route_target,
                                         false);
        if (!socket) return fail(std::move(socket.error()));
        std::error_code ec;
        socket->connect(route_target, ec);  // picks the route; sends nothing
        if (ec) return fail(ErrorKind::Other, ec.message());
        const auto local = socket->local_endpoint(ec);
        if (ec) return fail(ErrorKind::Other, ec.message());
        if (!local.address().is_v4()) return fail(direct_screen_error());
        address = local.address().to_v4();
    }
    return bind_private_listener(executor, address);
}

asio::awaitable<Result<DirectListener>> open_direct_listener() {
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::string> setting;
    if (const char* value = std::getenv(direct_ipv4_env)) setting.emplace(value);
    std::error_code ec;
    const auto server = asio::ip::make_address_v4(std::string(builtin_main_server), ec);
    if (ec && !setting) co_return fail(direct_screen_error());
    co_return open_direct_listener_with(ex, setting, {server, direct_route_probe_port});
}

asio::awaitable<Result<DirectChannel>> serve_direct_screen(DirectListener& listener,
                                                           Key32 channel_secret) {
    auto key = channel_key(listener.id, channel_secret);
    if (!key) co_return fail(std::move(key.error()));
    const auto deadline = Clock::now() + direct_accept_window;
    for (;;) {
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) co_return fail(ErrorKind::TimedOut, std::string(deadline_text));
        tcp::acceptor& acceptor = listener.acceptor;
        auto accepted = co_await within<tcp::socket>(
            remaining, [&acceptor] { std::error_code ignored; acceptor.cancel(ignored); },
            accept_one(acceptor));
        if (!accepted) co_return fail(std::move(accepted.error()));
        tcp::socket socket = std::move(*accepted);

        std::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec || !is_private_address(peer.address())) {
            close_quietly(socket);
            continue;
        }
        set_no_delay(socket);
        auto session = std::make_unique<SecureSession>();
        const auto limit = std::min<Clock::duration>(deadline - Clock::now(), direct_handshake_limit);
        auto done = co_await within<void>(limit, [&socket] { close_quietly(socket); },
                                          host_handshake(socket, *key, *session));
        if (!done) {
            close_quietly(socket);
            if (is_cancelled(done.error())) co_return fail(std::move(done.error()));
            continue;  // the next viewer may still make it within the window
        }
        DirectChannel channel{std::move(socket), std::move(session), listener.id};
        co_return channel;
    }
}

bool direct_route_wins(std::chrono::nanoseconds direct_round_trip,
                       std::optional<std::chrono::milliseconds> relay_round_trip) {
    if (!relay_round_trip) return true;
    const std::chrono::nanoseconds bound = std::max(*relay_round_trip, std::chrono::milliseconds(2));
    return direct_round_trip <= bound;
}

asio::awaitable<Result<DirectConnected>> connect_direct_screen(
    tcp::endpoint offered, DirectScreenId id, Key32 channel_secret,
    std::optional<std::chrono::milliseconds> relay_round_trip) {
    auto checked = check_offered_address(offered);
    if (!checked) co_return fail(std::move(checked.error()));
    tcp::socket socket(co_await asio::this_coro::executor);
    co_return co_await within<DirectConnected>(
        direct_connect_limit, [&socket] { close_quietly(socket); },
        connect_within_limit(socket, offered, id, std::move(channel_secret), relay_round_trip));
}

asio::awaitable<Result<void>> send_direct_message(DirectChannel& channel, ByteView message) {
    if (!channel.session) co_return fail(direct_screen_error());
    auto sealed = channel.session->seal(SecureChannel::Ordered, message);
    if (!sealed) co_return fail(std::move(sealed.error()));
    auto sent = co_await exchange_sealed(channel.socket, *channel.session, std::move(*sealed));
    if (!sent) co_return fail(std::move(sent.error()));
    co_return Result<void>{};
}

asio::awaitable<DirectFrameSent> send_direct_screen_frame(DirectChannel channel, Bytes message) {
    Result<std::size_t> written = fail(direct_screen_error());
    if (channel.session) {
        auto sealed = channel.session->seal(SecureChannel::Ordered, message);
        if (!sealed) {
            written = fail(std::move(sealed.error()));
        } else if (sealed->size() <= direct_frame_limit) {
            tcp::socket& socket = channel.socket;
            written = co_await within<std::size_t>(
                direct_frame_ack_limit, [&socket] { close_quietly(socket); },
                exchange_sealed(socket, *channel.session, std::move(*sealed)));
        }
    }
    DirectFrameSent out{std::move(channel), std::move(written)};
    co_return out;
}

asio::awaitable<Result<void>> receive_direct_screen(tcp::endpoint offered, DirectScreenId id,
                                                    Key32 channel_secret,
                                                    std::optional<std::chrono::milliseconds> relay_round_trip,
                                                    DirectScreenSink sink) {
    auto connected = co_await connect_direct_screen(offered, id, std::move(channel_secret),
                                                    relay_round_trip);
    if (!connected) co_return fail(std::move(connected.error()));
    DirectChannel channel = std::move(connected->channel);
    if (sink.connected) sink.connected(round_up_millis(connected->round_trip));
    for (;;) {
        auto frame = co_await read_direct_screen_frame(channel.socket, direct_frame_limit);
        if (!frame) co_return fail(std::move(frame.error()));
        auto plain = channel.session->open(SecureChannel::Ordered, *frame);
        if (!plain) co_return fail(direct_screen_error());
        const std::string_view text = as_text(*plain);
        if (text.size() < 9 || !(text.starts_with("QMSCREEN3") || text.starts_with("QMSCREENH")))
            co_return fail(direct_screen_error());
        if (sink.count_received) sink.count_received(frame->size() + 4);
        if (sink.deliver) {
            auto delivered = co_await sink.deliver(std::move(*plain), channel.id);
            if (!delivered) co_return fail(std::move(delivered.error()));
        }
        auto ack = co_await write_sealed(channel.socket, *channel.session, as_bytes(direct_queued_line));
        if (!ack) co_return fail(std::move(ack.error()));
    }
}

std::uint32_t round_up_millis(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace qm
