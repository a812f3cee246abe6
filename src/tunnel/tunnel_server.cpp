#include "tunnel/tunnel_server.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/tls_stream.h"
#include "runtime/task.h"
#include "tunnel/time_limit.h"
#include "tunnel/tls_tunnel.h"

namespace qm {
namespace tunnel_detail {

// The key a client's tunnels are counted under: its IPv4 address, or the /64 prefix of its
// IPv6 address (one site's addresses share it).
std::string source_of(const asio::ip::address& address) {
    auto a = address;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

struct Tunnel {
    asio::ip::tcp::endpoint client;
    std::string source;
    std::optional<asio::ip::udp::endpoint> quic_side;  // once its UDP socket is bound
    AbortOnDrop guard;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
    ServerState(asio::any_io_executor ex, asio::ip::udp::endpoint quic, TunnelServerConfig cfg)
        : executor(std::move(ex)),
          acceptor(std::make_shared<asio::ip::tcp::acceptor>(executor)),
          quic_server(quic),
          config(std::move(cfg)) {}
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;
    ~ServerState() { close(); }

    void close() {
        std::error_code ec;
        acceptor->close(ec);
        accept_guard.abort();
        // Aborting each tunnel makes it unwind; it finds the server gone and touches nothing.
        std::map<std::uint64_t, Tunnel> ending;
        ending.swap(tunnels);
        per_source.clear();
        std::lock_guard lock(clients_mutex);
        clients.clear();
    }

    void start_tunnel(asio::ip::tcp::socket socket, std::string source);

    void remove_tunnel(std::uint64_t id) {
        auto it = tunnels.find(id);
        if (it == tunnels.end()) return;
        auto count = per_source.find(it->second.source);
        if (count != per_source.end() && --count->second == 0) per_source.erase(count);
        if (it->second.quic_side) {
            std::lock_guard lock(clients_mutex);
            clients.erase(*it->second.quic_side);
        }
        tunnels.erase(it);
    }

    asio::any_io_executor executor;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    asio::ip::tcp::endpoint listen_endpoint;
    asio::ip::udp::endpoint quic_server;
    TunnelServerConfig config;
    AbortOnDrop accept_guard;
    std::map<std::uint64_t, Tunnel> tunnels;
    std::map<std::string, std::size_t> per_source;
    std::uint64_t next_id = 1;
    std::uint64_t refused = 0;
    // The client of each tunnel by the loopback address its QUIC side sends from; read from
    // the threads of the QUIC endpoints, hence its own lock.
    std::mutex clients_mutex;
    std::map<asio::ip::udp::endpoint, asio::ip::tcp::endpoint> clients;
};

namespace {

asio::awaitable<void> serve_tunnel(std::weak_ptr<ServerState> weak, std::uint64_t id,
                                   asio::ip::tcp::socket socket,
                                   std::shared_ptr<const TlsServerIdentity> identity,
                                   std::chrono::milliseconds handshake_limit,
                                   std::optional<std::chrono::milliseconds> first_frame_limit,
                                   asio::ip::udp::endpoint quic_server) {
    auto ex = co_await asio::this_coro::executor;
    struct Unregister {
        std::weak_ptr<ServerState> weak;
        std::uint64_t id;
        asio::any_io_executor ex;
        // Posted: the entry holds the guard bound to this very task.
        ~Unregister() {
            asio::post(ex, [weak = weak, id = id] {
                if (auto state = weak.lock()) state->remove_tunnel(id);
            });
        }
    } unregister{weak, id, ex};

    auto tls = co_await race_time_limit(tls_accept(std::move(socket), std::move(identity)),
                                        handshake_limit, ErrorKind::TimedOut, "timed out");
    if (!tls) co_return;
    // A client that completed TLS and then says nothing holds a place for nobody.
    std::optional<Bytes> first;
    if (first_frame_limit) {
        auto frame = co_await race_time_limit(read_tunnel_frame(*tls), *first_frame_limit,
                                              ErrorKind::TimedOut, "timed out");
        if (!frame) co_return;
        first = std::move(*frame);
    }

    const auto loopback = quic_server.address().is_v4()
                              ? asio::ip::address(asio::ip::address_v4::loopback())
                              : asio::ip::address(asio::ip::address_v6::loopback());
    asio::ip::udp::socket local(ex);
    std::error_code ec;
    local.open(quic_server.protocol(), ec);
    if (!ec) local.bind(asio::ip::udp::endpoint(loopback, 0), ec);
    asio::ip::udp::endpoint bound;
    if (!ec) bound = local.local_endpoint(ec);
    if (ec) co_return;
    {
        auto state = weak.lock();
        if (!state) co_return;
        auto it = state->tunnels.find(id);
        if (it == state->tunnels.end()) co_return;
        it->second.quic_side = bound;
        std::lock_guard lock(state->clients_mutex);
        state->clients[bound] = it->second.client;
    }
    if (first && first->size() <= 65507) {
        co_await local.async_send_to(asio::buffer(*first), quic_server,
                                     asio::redirect_error(asio::use_awaitable, ec));
    }
    (void)co_await run_tls_tunnel(std::move(*tls), std::move(local), quic_server);
}

asio::awaitable<void> accept_loop(std::weak_ptr<ServerState> weak,
                                  std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::error_code ec;
        asio::ip::tcp::socket socket =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: back off instead of spinning.
            asio::steady_timer pause(ex);
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            continue;
        }
        auto state = weak.lock();
        if (!state) co_return;
        const auto client = socket.remote_endpoint(ec);
        if (ec) continue;
        std::string source = source_of(client.address());
        const auto held = state->per_source.find(source);
        const std::size_t from_source = held == state->per_source.end() ? 0 : held->second;
        if (state->tunnels.size() >= state->config.max_tunnels ||
            (state->config.max_tunnels_per_source != 0 &&
             from_source >= state->config.max_tunnels_per_source)) {
            ++state->refused;
            socket.close(ec);
            continue;
        }
        state->start_tunnel(std::move(socket), std::move(source));
    }
}

}  // namespace

void ServerState::start_tunnel(asio::ip::tcp::socket socket, std::string source) {
    std::error_code ec;
    const auto client = socket.remote_endpoint(ec);
    if (ec) return;
    const std::uint64_t id = next_id++;
    Tunnel& tunnel = tunnels[id];
    tunnel.client = client;
    tunnel.source = source;
    ++per_source[source];
    asio::co_spawn(executor,
                   serve_tunnel(weak_from_this(), id, std::move(socket), config.identity,
                                config.handshake_limit, config.first_frame_limit, quic_server),
                   tunnel.guard.bind([](std::exception_ptr) {}));
}

}  // namespace tunnel_detail

using tunnel_detail::ServerState;

Result<TunnelServer> TunnelServer::bind(asio::any_io_executor executor,
                                        asio::ip::tcp::endpoint listen,
                                        asio::ip::udp::endpoint quic_server,
                                        TunnelServerConfig config) {
    if (!config.identity) return fail(ErrorKind::InvalidInput, "no server identity");
    if (quic_server.address().is_unspecified()) {
        quic_server.address(quic_server.address().is_v4()
                                ? asio::ip::address(asio::ip::address_v4::loopback())
                                : asio::ip::address(asio::ip::address_v6::loopback()));
    }
    auto state = std::make_shared<ServerState>(executor, quic_server, std::move(config));
    std::error_code ec;
    auto& acceptor = *state->acceptor;
    acceptor.open(listen.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(listen, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) state->listen_endpoint = acceptor.local_endpoint(ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    asio::co_spawn(executor, tunnel_detail::accept_loop(state, state->acceptor),
                   state->accept_guard.bind([](std::exception_ptr) {}));
    return TunnelServer(std::move(state));
}

asio::ip::tcp::endpoint TunnelServer::local_endpoint() const {
    return state_ ? state_->listen_endpoint : asio::ip::tcp::endpoint{};
}

std::optional<asio::ip::tcp::endpoint> TunnelServer::client_address(
    const asio::ip::udp::endpoint& quic_peer) const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->clients_mutex);
    auto it = state_->clients.find(quic_peer);
    if (it == state_->clients.end()) return std::nullopt;
    return it->second;
}

std::size_t TunnelServer::tunnel_count() const {
    return state_ ? state_->tunnels.size() : 0;
}

std::uint64_t TunnelServer::refused_count() const {
    return state_ ? state_->refused : 0;
}

void TunnelServer::close() const {
    if (state_) state_->close();
}

}  // namespace qm
