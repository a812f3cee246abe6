// The server endpoint: one UDP socket, routing by connection id, new connections from client
// Initials, Version Negotiation for unknown versions.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/detail/conn_core.h"
#include "quic/detail/receive_loop.h"
#include "quic/server.h"

namespace qm {
namespace quic_detail {

namespace {
// A server socket carries many connections at once.
constexpr int kServerSocketBuffer = 16 << 20;

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

// A Retry token is good for this long: the client answers a Retry at once.
constexpr auto kRetryTokenLife = 10 * NGTCP2_SECONDS;

std::string default_source(const asio::ip::udp::endpoint& from) {
    auto a = from.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return asio::ip::address_v6(bytes).to_string() + "/64";
}
}  // namespace

// What the endpoints bound together on one address share: they split the clients between
// them, so limits per source and over all connections, and Retry tokens, hold across them.
class EndpointGroup {
public:
    EndpointGroup() { gnutls_rnd(GNUTLS_RND_KEY, retry_secret_.data(), retry_secret_.size()); }

    const std::array<std::uint8_t, 32>& retry_secret() const { return retry_secret_; }

    // Counts a handshake against source unless it already has cap under way (cap 0: no cap).
    bool begin_handshake(const std::string& source, std::size_t cap) {
        std::lock_guard lock(mutex_);
        auto& held = handshakes_by_source_[source];
        if (cap != 0 && held >= cap) {
            if (held == 0) handshakes_by_source_.erase(source);
            return false;
        }
        ++held;
        ++handshakes_;
        return true;
    }

    void end_handshake(const std::string& source) {
        std::lock_guard lock(mutex_);
        auto it = handshakes_by_source_.find(source);
        if (it == handshakes_by_source_.end()) return;
        if (--it->second == 0) handshakes_by_source_.erase(it);
        --handshakes_;
    }

    std::size_t handshakes() const { return handshakes_.load(std::memory_order_relaxed); }
    std::atomic<std::size_t> connections{0};

private:
    std::array<std::uint8_t, 32> retry_secret_{};
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> handshakes_by_source_;
    std::atomic<std::size_t> handshakes_{0};
};

class ServerCore final : public Transport,
                         public UdpReceiveSink,
                         public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore(asio::ip::udp::socket socket, asio::ip::udp::endpoint local,
               std::shared_ptr<const QuicServerConfig> config, std::shared_ptr<EndpointGroup> group)
        : socket_(std::move(socket)),
          local_(local),
          config_(std::move(config)),
          group_(std::move(group)),
          retry_secret_(group_->retry_secret()) {}

    void start() {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this()] { drain_receive(self, self->socket_); });
    }

    // --- Transport --------------------------------------------------------------------
    SendStatus send_packets(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                            std::span<const std::size_t> lens, std::size_t& taken) override {
        taken = 0;
        if (!socket_.is_open()) return SendStatus::Failed;
        return sender_.send(socket_.native_handle(), to, data, lens, taken);
    }

    void wait_writable(std::shared_ptr<ConnCore> conn) override {
        if (!socket_.is_open()) return;
        write_waiters_.push_back(std::move(conn));
        if (write_waiting_) return;
        write_waiting_ = true;
        socket_.async_wait(asio::ip::udp::socket::wait_write,
                           [self = shared_from_this()](const std::error_code& ec) {
                               self->write_waiting_ = false;
                               auto waiters = std::move(self->write_waiters_);
                               self->write_waiters_.clear();
                               if (ec) return;
                               for (auto& c : waiters) c->on_writable();
                           });
    }

    void add_cid(ConnCore& conn, ByteView cid) override {
        by_cid_[cid_key(cid.data(), cid.size())] = conn.shared_from_this();
    }

    void remove_cid(ByteView cid) override { by_cid_.erase(cid_key(cid.data(), cid.size())); }

    void on_handshake_completed(ConnCore& conn) override {
        end_handshake(conn);
        if (closed_) return;
        if (accept_queue_.size() >= config_->accept_backlog) {
            // This runs inside a library callback: close from the next turn.
            asio::post(socket_.get_executor(),
                       [c = conn.shared_from_this()] { c->close(0, "server busy"); });
            return;
        }
        accept_queue_.push_back(conn.shared_from_this());
        accept_waiter.notify_all();
    }

    void on_closed(ConnCore& conn) override {
        end_handshake(conn);
        for (const auto& cid : conn.cids) {
            auto it = by_cid_.find(cid_key(cid.data(), cid.size()));
            if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
        }
        conn.cids.clear();
        std::erase_if(accept_queue_, [&](const auto& c) { return c.get() == &conn; });
        if (all_.erase(&conn) > 0) --group_->connections;
        owned_.erase(&conn);
    }

    asio::ip::udp::endpoint local_endpoint() const override { return local_; }

    Result<bool> send_raw(const asio::ip::udp::endpoint&, ByteView) override {
        return fail(ErrorKind::InvalidInput, "raw datagrams are for client sockets");
    }
    void wait_raw_writable(std::function<void()> ready) override {
        asio::post(socket_.get_executor(), std::move(ready));
    }

    // --- endpoint -----------------------------------------------------------------------
    std::shared_ptr<ConnCore> take_accepted() {
        if (accept_queue_.empty()) return nullptr;
        auto c = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        return c;
    }

    bool closed() const { return closed_; }
    asio::any_io_executor executor() { return socket_.get_executor(); }
    std::size_t connection_count() const { return all_.size(); }
    std::size_t handshake_count() const { return handshaking_.size(); }
    std::uint64_t retry_count() const { return retries_sent_.load(std::memory_order_relaxed); }
    std::size_t group_handshake_count() const { return group_->handshakes(); }

    void shutdown() {
        if (closed_) return;
        closed_ = true;
        // Say goodbye to every peer, then drop everything: the socket goes now.
        std::vector<std::shared_ptr<ConnCore>> conns;
        for (auto& [ptr, c] : owned_) conns.push_back(c);
        for (auto& c : conns) c->close(0, "");
        for (auto& c : conns) c->force_closed();
        by_cid_.clear();
        owned_.clear();
        group_->connections -= all_.size();
        all_.clear();
        for (auto& [conn, source] : handshaking_) group_->end_handshake(source);
        handshaking_.clear();
        accept_queue_.clear();
        accept_waiter.notify_all();
        std::error_code ec;
        socket_.close(ec);
    }

    Waiter accept_waiter;

private:
    void on_packet(const std::uint8_t* data, std::size_t len,
                   const asio::ip::udp::endpoint& from) override {
        from_ = from;
        handle(data, len);
    }

    void handle(const std::uint8_t* data, std::size_t len) {
        if (len == 0) return;
        ngtcp2_version_cid vc;
        int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
        if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
            send_version_negotiation(vc, len);
            return;
        }
        if (rv != 0) return;
        auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
        if (it != by_cid_.end()) {
            auto conn = it->second;  // the map entry may go while the packet is handled
            conn->on_datagram(data, len, from_);
            return;
        }
        if (closed_ || (data[0] & 0x80) == 0) return;  // short header of an unknown connection
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) return;
        if (group_->connections.load() >= config_->max_connections) return;

        // A token of ours proves that the client receives at its address; without one, and
        // with many handshakes under way, the client is asked for one first.
        std::optional<ngtcp2_cid> retried_from;
        if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 &&
            hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            retried_from = verify_retry_token(hd);
            if (!retried_from) return;
        } else if (config_->retry_above_handshakes &&
                   group_->handshakes() >= *config_->retry_above_handshakes) {
            if (hd.type == NGTCP2_PKT_INITIAL) send_retry(hd, len);
            return;
        }
        std::string source = config_->source_of ? config_->source_of(from_) : default_source(from_);
        if (!group_->begin_handshake(source, config_->max_handshakes_per_source)) return;

        std::uint8_t scid[kCidLength];
        gnutls_rnd(GNUTLS_RND_RANDOM, scid, sizeof scid);
        auto conn = std::make_shared<ConnCore>(socket_.get_executor(), true, config_->transport,
                                               shared_from_this());
        if (!conn->init_server(hd, local_, from_, *config_->identity, ByteView(scid, sizeof scid),
                               retried_from ? &*retried_from : nullptr)) {
            group_->end_handshake(source);
            return;
        }
        handshaking_.emplace(conn.get(), std::move(source));
        all_.insert(conn.get());
        ++group_->connections;
        owned_.emplace(conn.get(), conn);
        ByteView scid_view(scid, sizeof scid);
        ByteView odcid_view(hd.dcid.data, hd.dcid.datalen);
        add_cid(*conn, scid_view);
        add_cid(*conn, odcid_view);
        conn->cids.emplace_back(scid_view.begin(), scid_view.end());
        conn->cids.emplace_back(odcid_view.begin(), odcid_view.end());
        conn->on_datagram(data, len, from_);
    }

    void end_handshake(ConnCore& conn) {
        auto it = handshaking_.find(&conn);
        if (it == handshaking_.end()) return;
        group_->end_handshake(it->second);
        handshaking_.erase(it);
    }

    void send_retry(const ngtcp2_pkt_hd& hd, std::size_t len) {
        // Like Version Negotiation, only ever smaller than the packet it answers.
        if (len < kQuicMinimumMtu) return;
        ngtcp2_cid retry_scid;
        retry_scid.datalen = kCidLength;
        gnutls_rnd(GNUTLS_RND_RANDOM, retry_scid.data, retry_scid.datalen);
        std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
        const auto tokenlen = ngtcp2_crypto_generate_retry_token(
            token, retry_secret_.data(), retry_secret_.size(), hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(from_.data()),
            static_cast<ngtcp2_socklen>(from_.size()), &retry_scid, &hd.dcid, now_ts());
        if (tokenlen < 0) return;
        std::uint8_t out[1200];
        const auto n =
            ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                      token, static_cast<std::size_t>(tokenlen));
        if (n <= 0) return;
        ++retries_sent_;
        send_udp(socket_, from_, out, static_cast<std::size_t>(n));
    }

    std::optional<ngtcp2_cid> verify_retry_token(const ngtcp2_pkt_hd& hd) {
        ngtcp2_cid odcid;
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len,
                                             retry_secret_.data(), retry_secret_.size(), hd.version,
                                             reinterpret_cast<const ngtcp2_sockaddr*>(from_.data()),
                                             static_cast<ngtcp2_socklen>(from_.size()), &hd.dcid,
                                             kRetryTokenLife, now_ts()) != 0)
            return std::nullopt;
        return odcid;
    }

    void send_version_negotiation(const ngtcp2_version_cid& vc, std::size_t len) {
        // Only answer datagrams large enough to be a client's first flight, so that the
        // answer is never larger than the question.
        if (len < 1200) return;
        std::uint8_t out[1024];
        const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        std::uint8_t unused = 0;
        gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
        auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen,
                                                      vc.dcid, vc.dcidlen, versions, 1);
        if (n <= 0) return;
        send_udp(socket_, from_, out, static_cast<std::size_t>(n));
    }

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    std::shared_ptr<const QuicServerConfig> config_;
    UdpSender sender_;
    asio::ip::udp::endpoint from_;  // of the packet being handled

    std::shared_ptr<EndpointGroup> group_;
    std::array<std::uint8_t, 32> retry_secret_{};
    std::atomic<std::uint64_t> retries_sent_{0};  // read from other threads
    // Connections whose handshake is under way, with the source each counts against.
    std::unordered_map<ConnCore*, std::string> handshaking_;
    std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid_;
    std::unordered_set<ConnCore*> all_;
    // Keeps a connection alive until it is closed even when no id routes to it any more.
    std::unordered_map<ConnCore*, std::shared_ptr<ConnCore>> owned_;
    std::deque<std::shared_ptr<ConnCore>> accept_queue_;
    std::vector<std::shared_ptr<ConnCore>> write_waiters_;
    bool write_waiting_ = false;
    bool closed_ = false;
};

struct ServerHandle {
    explicit ServerHandle(std::shared_ptr<ServerCore> c) : core(std::move(c)) {}
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;
    ~ServerHandle() { core->shutdown(); }
    std::shared_ptr<ServerCore> core;
};

}  // namespace quic_detail

using quic_detail::ServerCore;

namespace {
Result<asio::ip::udp::socket> bind_socket(asio::any_io_executor executor,
                                          const asio::ip::udp::endpoint& local, bool reuse_port) {
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    socket.open(local.protocol(), ec);
    if (!ec && reuse_port) {
        // Every endpoint of a group binds the same address; the kernel spreads the clients
        // over them by their addresses.
        int on = 1;
        if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            ec = std::error_code(errno, std::system_category());
    }
    if (!ec) socket.bind(local, ec);
    if (!ec) quic_detail::prepare_udp_socket(socket, ec, quic_detail::kServerSocketBuffer);
    if (ec)
        return fail(ErrorKind::Other,
                    fmt::format("cannot bind {}: {}", local.port(), ec.message()));
    return socket;
}
}  // namespace

Result<QuicServer> QuicServer::bind(asio::any_io_executor executor, asio::ip::udp::endpoint local,
                                    std::shared_ptr<const QuicServerConfig> config) {
    auto group = bind_group(std::span<const asio::any_io_executor>(&executor, 1), local,
                            std::move(config));
    if (!group) return fail(group.error());
    return std::move(group->front());
}

Result<std::vector<QuicServer>> QuicServer::bind_group(
    std::span<const asio::any_io_executor> executors, asio::ip::udp::endpoint local,
    std::shared_ptr<const QuicServerConfig> config) {
    if (!config || !config->identity)
        return fail(ErrorKind::InvalidInput, "no server configuration");
    if (executors.empty()) return fail(ErrorKind::InvalidInput, "no executor");
    const bool reuse_port = executors.size() > 1;
    auto group = std::make_shared<quic_detail::EndpointGroup>();
    std::vector<QuicServer> servers;
    for (const auto& executor : executors) {
        auto socket = bind_socket(executor, local, reuse_port);
        if (!socket) return fail(socket.error());
        std::error_code ec;
        const auto bound = socket->local_endpoint(ec);
        if (ec) return fail(ErrorKind::Other, ec.message());
        // A port picked by the first endpoint is the port of the others.
        local = bound;
        auto core = std::make_shared<ServerCore>(std::move(*socket), bound, config, group);
        core->start();
        servers.push_back(QuicServer(std::make_shared<quic_detail::ServerHandle>(std::move(core))));
    }
    return servers;
}

namespace {
asio::awaitable<Result<QuicConnection>> accept_impl(std::shared_ptr<ServerCore> s) {
    if (!s) co_return fail(ErrorKind::InvalidInput, "no server");
    for (;;) {
        if (auto c = s->take_accepted())
            co_return quic_detail::ConnCore::wrap_connection(std::move(c));
        if (s->closed()) co_return fail(ErrorKind::Other, "server closed");
        std::error_code ec;
        co_await s->accept_waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(cancelled_error());
    }
}
}  // namespace

asio::awaitable<Result<QuicConnection>> QuicServer::accept() const {
    return accept_impl(handle_ ? handle_->core : nullptr);
}

asio::any_io_executor QuicServer::get_executor() const {
    return handle_ ? handle_->core->executor() : asio::any_io_executor{};
}

asio::ip::udp::endpoint QuicServer::local_endpoint() const {
    return handle_ ? handle_->core->local_endpoint() : asio::ip::udp::endpoint{};
}

std::size_t QuicServer::connection_count() const {
    return handle_ ? handle_->core->connection_count() : 0;
}

std::size_t QuicServer::handshake_count() const {
    return handle_ ? handle_->core->handshake_count() : 0;
}

std::size_t QuicServer::group_handshake_count() const {
    return handle_ ? handle_->core->group_handshake_count() : 0;
}

std::uint64_t QuicServer::retry_count() const {
    return handle_ ? handle_->core->retry_count() : 0;
}

void QuicServer::close() const {
    if (handle_) handle_->core->shutdown();
}

}  // namespace qm
