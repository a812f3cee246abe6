// The client side: a connection on its own UDP socket, and quic_connect.

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/detail/conn_core.h"
#include "quic/detail/receive_loop.h"

namespace qm {
namespace quic_detail {

Transport::SendStatus send_udp(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                               const std::uint8_t* data, std::size_t len) {
    std::error_code ec;
    socket.send_to(asio::buffer(data, len), to, 0, ec);
    if (!ec) return Transport::SendStatus::Sent;
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::no_buffer_space)
        return Transport::SendStatus::WouldBlock;
    return Transport::SendStatus::Failed;
}

class ClientTransport final : public Transport,
                              public UdpReceiveSink,
                              public std::enable_shared_from_this<ClientTransport> {
public:
    ClientTransport(asio::ip::udp::socket socket, asio::ip::udp::endpoint server,
                    asio::ip::udp::endpoint local,
                    std::function<bool(const asio::ip::udp::endpoint&, ByteView)> intercept)
        : socket_(std::move(socket)),
          server_(server),
          local_(local),
          intercept_(std::move(intercept)) {}

    void start(const std::shared_ptr<ConnCore>& conn) {
        conn_ = conn;
        // Datagrams may already wait on a socket handed over by its caller: read first.
        asio::post(socket_.get_executor(),
                   [self = shared_from_this()] { drain_receive(self, self->socket_); });
    }

    SendStatus send_packets(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                            std::span<const std::size_t> lens, std::size_t& taken) override {
        taken = 0;
        if (!socket_.is_open()) return SendStatus::Failed;
        return sender_.send(socket_.native_handle(), to, data, lens, taken);
    }

    void wait_writable(std::shared_ptr<ConnCore> conn) override {
        if (!socket_.is_open()) return;
        socket_.async_wait(
            asio::ip::udp::socket::wait_write,
            [self = shared_from_this(), conn = std::move(conn)](const std::error_code& ec) {
                if (!ec) conn->on_writable();
            });
    }

    void add_cid(ConnCore&, ByteView) override {}
    void remove_cid(ByteView) override {}
    void on_handshake_completed(ConnCore&) override {}
    void on_closed(ConnCore&) override { shut(); }
    asio::ip::udp::endpoint local_endpoint() const override { return local_; }

    Result<bool> send_raw(const asio::ip::udp::endpoint& to, ByteView data) override {
        if (!socket_.is_open()) return fail(ErrorKind::Other, "socket closed");
        std::error_code ec;
        socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
        if (!ec) return true;
        if (ec == asio::error::would_block || ec == asio::error::try_again ||
            ec == asio::error::no_buffer_space)
            return false;
        return fail(ErrorKind::Other, ec.message());
    }

    void wait_raw_writable(std::function<void()> ready) override {
        if (!socket_.is_open()) {
            asio::post(socket_.get_executor(), std::move(ready));
            return;
        }
        socket_.async_wait(asio::ip::udp::socket::wait_write,
                           [self = shared_from_this(), ready = std::move(ready)](
                               const std::error_code&) { ready(); });
    }

    void shut() {
        std::error_code ec;
        if (socket_.is_open()) socket_.close(ec);
    }

private:
    void on_packet(const std::uint8_t* data, std::size_t n,
                   const asio::ip::udp::endpoint& from) override {
        if (intercept_ && intercept_(from, ByteView(data, n))) return;
        if (from != server_) return;
        auto conn = conn_.lock();
        if (!conn) return;
        conn->on_datagram(data, n, from);
    }

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint server_;
    asio::ip::udp::endpoint local_;
    std::function<bool(const asio::ip::udp::endpoint&, ByteView)> intercept_;
    std::weak_ptr<ConnCore> conn_;
    UdpSender sender_;
};

}  // namespace quic_detail

using quic_detail::ConnCore;
using quic_detail::ConnState;

asio::awaitable<Result<QuicConnection>> quic_connect(asio::ip::udp::socket socket,
                                                     asio::ip::udp::endpoint server,
                                                     std::string server_name,
                                                     std::shared_ptr<const QuicClientConfig> config,
                                                     QuicConnectOptions options) {
    std::error_code ec;
    auto name = parse_server_name(server_name);
    if (!name) {
        socket.close(ec);
        co_return fail(name.error());
    }
    if (!config || !config->trust) {
        socket.close(ec);
        co_return fail(ErrorKind::InvalidInput, "no client configuration");
    }
    quic_detail::prepare_udp_socket(socket, ec);
    asio::ip::udp::endpoint local;
    if (!ec) local = socket.local_endpoint(ec);
    if (ec) {
        socket.close(ec);
        co_return fail(ErrorKind::Other, ec.message());
    }
    auto executor = socket.get_executor();
    auto transport = std::make_shared<quic_detail::ClientTransport>(
        std::move(socket), server, local, std::move(options.intercept));
    auto core = std::make_shared<ConnCore>(executor, false, config->transport, transport);
    if (auto r = core->init_client(local, server, *name, *config->trust); !r) {
        transport->shut();
        co_return fail(r.error());
    }
    // From here on the handle owns the attempt: dropping it closes the socket.
    QuicConnection connection = ConnCore::wrap_connection(core);
    transport->start(core);
    core->flush_now();

    asio::steady_timer limit(executor);
    limit.expires_after(options.time_limit);
    limit.async_wait([weak = std::weak_ptr<ConnCore>(core)](const std::error_code& e) {
        if (e) return;
        if (auto c = weak.lock())
            c->fail_handshake(Error{ErrorKind::TimedOut, "deadline has elapsed"});
    });
    while (core->state() != ConnState::Open) {
        if (!core->usable()) {
            limit.cancel();
            co_return fail(core->terminal_error());
        }
        std::error_code wait_ec;
        co_await core->state_waiter.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
        if (wait_ec) {
            limit.cancel();
            core->fail_handshake(cancelled_error());
            co_return fail(cancelled_error());
        }
    }
    limit.cancel();
    co_return connection;
}

asio::awaitable<Result<QuicConnection>> quic_connect(asio::any_io_executor executor,
                                                     asio::ip::udp::endpoint server,
                                                     std::string server_name,
                                                     std::shared_ptr<const QuicClientConfig> config,
                                                     QuicConnectOptions options) {
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    socket.open(server.protocol(), ec);
    if (!ec) {
        auto any = server.address().is_v4()
                       ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                       : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
        socket.bind(any, ec);
    }
    if (ec) co_return fail(ErrorKind::Other, ec.message());
    try {
        auto r = co_await quic_connect(std::move(socket), server, std::move(server_name),
                                       std::move(config), std::move(options));
        co_return r;
    } catch (const std::system_error&) {
        // Awaiting after the caller was already cancelled throws; report it as a value.
        co_return fail(cancelled_error());
    }
}

}  // namespace qm
