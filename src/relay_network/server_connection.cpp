#include "relay_network/server_connection.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/default_route.h"
#include "quic/errors.h"
#include "quic/tls_stream.h"
#include "records/socket_address.h"
#include "relay_network/server_endpoints.h"
#include "runtime/task.h"
#include "tunnel/time_limit.h"
#include "tunnel/tls_tunnel.h"

namespace qm {

namespace {

Error io_error(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return cancelled_error();
    return Error{ErrorKind::Other, ec.message()};
}

std::optional<asio::ip::address> to_address(const SocketAddress& parsed, std::uint16_t& port) {
    if (const auto* v4 = std::get_if<Ipv4SocketAddress>(&parsed)) {
        port = v4->port;
        return asio::ip::address(asio::ip::address_v4(v4->octets));
    }
    const auto& v6 = std::get<Ipv6SocketAddress>(parsed);
    port = v6.port;
    return asio::ip::address(asio::ip::address_v6(v6.octets, v6.scope_id));
}

// Whether the experimental WAN-direct test may share this connection's socket.
bool wan_direct_wanted(std::string_view endpoint, const ServerSettings& settings,
                       const asio::ip::udp::endpoint& server, const WanDirectHook& hook) {
    if (!hook.is_direct_candidate || !hook.receive) return false;
    if (endpoint != trim_unicode_space(settings.public_relay)) return false;
    if (endpoint == trim_unicode_space(settings.vpn_relay)) return false;
    const char* flag = std::getenv("QUILLMARCH_EXPERIMENTAL_WAN_P2P");
    if (!flag || std::string_view(flag) != "1") return false;
    return hook.is_direct_candidate(server);
}

// TCP to host_port, then the TLS client handshake against trust and server_name.
asio::awaitable<Result<TlsStream>> open_tunnel_stream(std::string host_port,
                                                      std::string server_name,
                                                      std::shared_ptr<const TlsClientTrust> trust) {
    auto tcp = co_await connect_relay_tcp(std::move(host_port));
    if (!tcp) co_return fail(tcp.error());
    co_return co_await tls_connect(std::move(*tcp), std::move(server_name), std::move(trust));
}

using TunnelTask = TaskHandle<Result<void>>;

asio::awaitable<Result<QuicConnection>> connect_endpoint_impl(
    std::string endpoint, ServerSettings settings,
    std::shared_ptr<const QuicClientConfig> shared_config, WanDirectHook wan_direct) {
    auto ex = co_await asio::this_coro::executor;
    const std::string server_name = endpoint_server_name(endpoint, settings);
    const bool tunnelled = std::string_view(endpoint).starts_with(kTunnelPrefix);

    std::shared_ptr<const QuicClientConfig> config = shared_config;
    if (is_second_server_endpoint(endpoint)) {
        auto pinned = root_store_from_pem(second_server_ca_pem());
        if (!pinned) co_return fail(pinned.error());
        config = std::move(*pinned);
    }

    if (!tunnelled) {
        auto server = parse_server_address(endpoint);
        if (!server) co_return fail(server.error());
        WanDirectReceive receive;
        if (wan_direct_wanted(endpoint, settings, *server, wan_direct))
            receive = wan_direct.receive;
        co_return co_await quic_client_connect(*server, server_name, std::move(config),
                                               kQuicHandshakeTimeLimit, false, std::move(receive));
    }

    auto trust = tunnel_trust(endpoint, settings);
    if (!trust) co_return fail(trust.error());
    auto tls = co_await race_time_limit(
        open_tunnel_stream(endpoint.substr(kTunnelPrefix.size()), server_name, std::move(*trust)),
        kTunnelConnectTimeLimit, ErrorKind::TimedOut, "timed out");
    if (!tls) co_return fail(tls.error());

    // The tunnel's own loopback socket, which the QUIC endpoint takes for its server.
    std::error_code ec;
    asio::ip::udp::socket local(ex);
    local.open(asio::ip::udp::v4(), ec);
    if (!ec) local.bind({asio::ip::address_v4::loopback(), 0}, ec);
    asio::ip::udp::endpoint tunnel_address;
    if (!ec) tunnel_address = local.local_endpoint(ec);
    if (ec) co_return fail(io_error(ec));

    // The QUIC socket is bound first, so that the tunnel knows the one sender it serves.
    auto quic_socket =
        bind_server_socket(ex, {asio::ip::address_v4::any(), 0}, tunnel_address, false);
    if (!quic_socket) co_return fail(quic_socket.error());
    const auto quic_local = quic_socket->local_endpoint(ec);
    if (ec) co_return fail(io_error(ec));
    const asio::ip::udp::endpoint peer(asio::ip::address_v4::loopback(), quic_local.port());

    auto tunnel = std::make_shared<TunnelTask>(
        spawn(ex, run_tls_tunnel(std::move(*tls), std::move(local), peer)));
    QuicConnectOptions options;
    options.time_limit = kQuicHandshakeTimeLimit;
    auto connection = co_await quic_connect(std::move(*quic_socket), tunnel_address, server_name,
                                            std::move(config), std::move(options));
    if (!connection) co_return fail(connection.error());  // the tunnel ends with its handle
    connection->attach(std::move(tunnel));
    co_return connection;
}

}  // namespace

Result<asio::ip::udp::endpoint> parse_server_address(std::string_view text) {
    auto parsed = parse_socket_address(text);
    if (!parsed) return fail(ErrorKind::Other, "invalid socket address syntax");
    std::uint16_t port = 0;
    auto address = to_address(*parsed, port);
    return asio::ip::udp::endpoint(*address, port);
}

asio::awaitable<Result<QuicConnection>> connect_server_endpoint(
    std::string endpoint, ServerSettings settings,
    std::shared_ptr<const QuicClientConfig> shared_config, WanDirectHook wan_direct) {
    try {
        co_return co_await connect_endpoint_impl(std::move(endpoint), std::move(settings),
                                                 std::move(shared_config), std::move(wan_direct));
    } catch (const std::system_error&) {
        // Awaiting after the caller was already cancelled throws; report it as a value.
        co_return fail(cancelled_error());
    }
}

Result<asio::ip::udp::socket> bind_server_socket(const asio::any_io_executor& executor,
                                                 const asio::ip::udp::endpoint& local,
                                                 const asio::ip::udp::endpoint& server,
                                                 bool no_pin) {
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    socket.open(local.protocol(), ec);
    if (!ec) socket.bind(local, ec);
    if (ec) return fail(io_error(ec));
    if (!no_pin && is_builtin_server_address(server.address(), server.port())) {
        auto index = default_route_interface();
        if (!index) return fail(index.error());
        if (auto pinned = pin_udp_socket_to_interface(socket.native_handle(), *index); !pinned)
            return fail(pinned.error());
    }
    socket.non_blocking(true, ec);
    if (ec) return fail(io_error(ec));
    return socket;
}

asio::awaitable<Result<QuicConnection>> quic_client_connect(
    asio::ip::udp::endpoint server, std::string server_name,
    std::shared_ptr<const QuicClientConfig> config, std::chrono::milliseconds time_limit,
    bool no_pin, WanDirectReceive wan_direct) {
    try {
        auto ex = co_await asio::this_coro::executor;
        const asio::ip::udp::endpoint local =
            server.address().is_v4() ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                                     : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
        auto socket = bind_server_socket(ex, local, server, no_pin);
        if (!socket) co_return fail(socket.error());
        QuicConnectOptions options;
        options.time_limit = time_limit;
        options.intercept = std::move(wan_direct);
        co_return co_await quic_connect(std::move(*socket), server, std::move(server_name),
                                        std::move(config), std::move(options));
    } catch (const std::system_error&) {
        co_return fail(cancelled_error());
    }
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_tcp_on_default_route(
    asio::ip::tcp::endpoint server) {
    try {
        auto ex = co_await asio::this_coro::executor;
        if (!server.address().is_v4())
            co_return fail(ErrorKind::InvalidInput, "not an IPv4 socket address");
        asio::ip::tcp::socket socket(ex);
        std::error_code ec;
        socket.open(asio::ip::tcp::v4(), ec);
        if (ec) co_return fail(io_error(ec));
        auto index = default_route_interface();
        if (!index) co_return fail(index.error());
        if (auto pinned = pin_tcp_socket_to_interface(socket.native_handle(), *index); !pinned)
            co_return fail(pinned.error());
        co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(io_error(ec));
        co_return socket;
    } catch (const std::system_error&) {
        co_return fail(cancelled_error());
    }
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_relay_tcp(std::string host_port) {
    try {
        auto ex = co_await asio::this_coro::executor;
        std::vector<asio::ip::tcp::endpoint> candidates;
        if (auto literal = parse_server_address(host_port)) {
            const asio::ip::tcp::endpoint server(literal->address(), literal->port());
            if (is_builtin_server_address(server.address(), server.port()))
                co_return co_await connect_tcp_on_default_route(server);
            candidates.push_back(server);
        } else {
            const auto colon = host_port.rfind(':');
            if (colon == std::string::npos)
                co_return fail(ErrorKind::InvalidInput, "invalid socket address");
            const std::string host = host_port.substr(0, colon);
            const std::string port = host_port.substr(colon + 1);
            std::uint16_t port_value = 0;
            const auto [end, err] =
                std::from_chars(port.data(), port.data() + port.size(), port_value);
            if (port.empty() || err != std::errc() || end != port.data() + port.size())
                co_return fail(ErrorKind::InvalidInput, "invalid port value");
            asio::ip::tcp::resolver resolver(ex);
            std::error_code ec;
            auto results = co_await resolver.async_resolve(
                host, port, asio::ip::resolver_base::numeric_service,
                asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return fail(io_error(ec));
            for (const auto& entry : results) candidates.push_back(entry.endpoint());
        }
        if (candidates.empty())
            co_return fail(ErrorKind::InvalidInput, "could not resolve to any address");
        Error last;
        for (const auto& candidate : candidates) {
            asio::ip::tcp::socket socket(ex);
            std::error_code ec;
            co_await socket.async_connect(candidate, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) co_return socket;
            last = io_error(ec);
            if (is_cancelled(last)) break;
        }
        co_return fail(std::move(last));
    } catch (const std::system_error&) {
        co_return fail(cancelled_error());
    }
}

}  // namespace qm
