#include "server/relay_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quic/connection.h"
#include "quic/server.h"
#include "quic/stream_frame.h"
#include "records/device_number.h"
#include "records/server_records.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "server/attempt_limiter.h"
#include "server/client_address.h"
#include "server/frame_relay.h"
#include "server/host_registry.h"
#include "server/relay_ping.h"
#include "tunnel/time_limit.h"
#include "tunnel/tunnel_server.h"

namespace qm::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKick = "QMRELAYKICK1";
constexpr std::string_view kKickReason = "host disconnected viewer";
constexpr std::string_view kFilePreamble = "QMFILESTREAM1";
// A request is a few hundred bytes; anything far larger is refused unread.
constexpr std::uint32_t kMaxRequestFrame = 8192;
constexpr std::size_t kMaxDeviceId = 128;
// How long an answer that ends the connection may take to reach the client.
constexpr auto kAnswerLinger = 3s;
// How long the frames a host sent before its kick may take to reach the viewer.
constexpr auto kKickLinger = 500ms;
// The file stream's opener writes its preamble at once; the acceptor gives up after 8 s.
constexpr auto kFilePreambleLimit = 8s;
constexpr std::uint16_t kProtocol = kServerProtocolVersion;

struct ClientInfo {
    asio::ip::address address;
    std::uint16_t port = 0;
    bool tunnelled = false;
    std::string source;  // key of the per-source limits
    std::string label;   // for the log

    SocketAddress observed() const { return observed_address(address, port); }
    std::optional<Ipv4SocketAddress> observed_v4() const {
        return observed_ipv4_address(address, port);
    }
};

struct ViewerSession {
    QuicConnection conn;
    QuicStream stream;
    ClientInfo client;
    bool forwarding = false;  // the host's frames and datagrams go to this viewer
    bool kicked = false;
};

struct HostSession {
    std::uint64_t id = 0;
    QuicConnection conn;
    QuicStream stream;
    ClientInfo client;
    std::string number;
    std::uint8_t slot = 0;
    bool observe_peer = false;
    std::uint8_t file_stream_version = 0;
    bool alive = true;
    std::shared_ptr<ViewerSession> viewer;  // while paired
    std::optional<Notify> pair_wake;        // raised when the host leaves a pairing

    std::string name() const { return fmt::format("host {} slot {}", number, slot); }
};

// The two halves of a joined file stream, so that the pairing can end them.
struct FileBridge {
    QuicStream viewer_side;
    QuicStream host_side;
    void reset() {
        if (viewer_side) viewer_side.reset(0);
        if (host_side) host_side.reset(0);
    }
};

std::string_view reject_message(RejectCode code) {
    switch (code) {
        case RejectCode::InvalidRequest: return "invalid request";
        case RejectCode::IdInUse: return "the number is registered by another host";
        case RejectCode::AuthenticationFailed: return "unknown number or wrong access proof";
        case RejectCode::RateLimited: return "too many attempts, try again later";
        case RejectCode::Busy: return "the host has no free connection";
    }
    return "refused";
}

std::string_view reject_name(RejectCode code) {
    return json::layout_of<RejectCode>.names[static_cast<std::size_t>(code)];
}

void log_task_end(const ServerLog& log, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log.warn(fmt::format("a connection task ended by an exception: {}", x.what()));
    } catch (...) {
        log.warn("a connection task ended by an exception");
    }
}

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, const ServerOptions& o, ServerLog l)
        : executor(std::move(ex)),
          options(o),
          log(std::move(l)),
          failed_by_source(o.limits.failed_attempts_per_source, o.limits.attempt_window),
          failed_by_number(o.limits.failed_attempts_per_number, o.limits.attempt_window),
          presence_by_source(o.limits.presence_queries_per_source, o.limits.attempt_window) {}

    asio::any_io_executor executor;
    ServerOptions options;
    ServerLog log;
    RelayEndpoints endpoints;
    RelayCounters counters;
    QuicServer quic;
    TunnelServer tunnel;
    std::shared_ptr<RelayPing> ping;
    HostRegistry registry;
    std::unordered_map<std::uint64_t, std::shared_ptr<HostSession>> hosts;
    std::uint64_t next_id = 1;
    AttemptLimiter failed_by_source;
    AttemptLimiter failed_by_number;
    AttemptLimiter presence_by_source;
    std::unordered_map<std::string, std::size_t> per_source;
    bool stopped = false;

    template <class Task>
    void detach(Task task) {
        asio::co_spawn(executor, std::move(task),
                       [log = log](std::exception_ptr e) { log_task_end(log, e); });
    }

    ClientInfo client_info(const QuicConnection& conn) const {
        const auto peer = conn.remote_endpoint();
        ClientInfo c;
        c.address = unmapped(peer.address());
        c.port = peer.port();
        if (tunnel && c.address.is_loopback()) {
            if (auto tcp = tunnel.client_address(peer)) {
                c.address = unmapped(tcp->address());
                c.port = tcp->port();
                c.tunnelled = true;
            }
        }
        c.source = source_key(c.address);
        c.label = c.address.is_v6() ? fmt::format("[{}]:{}", c.address.to_string(), c.port)
                                    : fmt::format("{}:{}", c.address.to_string(), c.port);
        if (c.tunnelled) c.label += " (tunnel)";
        return c;
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        for (auto& [id, host] : hosts) host->conn.close(0, "server stopping");
        if (tunnel) tunnel.close();
        if (ping) ping->close();
        if (quic) quic.close();
    }
};

namespace {

using Impl = RelayServer::Impl;
using ImplPtr = std::shared_ptr<Impl>;

// Holds one place in the per-source count while a connection is served.
class SourceHold {
public:
    SourceHold(Impl& impl, std::string key) : impl_(impl), key_(std::move(key)) {
        count_ = ++impl_.per_source[key_];
    }
    SourceHold(const SourceHold&) = delete;
    SourceHold& operator=(const SourceHold&) = delete;
    ~SourceHold() {
        auto it = impl_.per_source.find(key_);
        if (it != impl_.per_source.end() && --it->second == 0) impl_.per_source.erase(it);
    }
    std::size_t count() const { return count_; }

private:
    Impl& impl_;
    std::string key_;
    std::size_t count_ = 0;
};

class OpenCount {
public:
    explicit OpenCount(RelayCounters& c) : c_(c) {
        ++c_.connections;
        ++c_.open_connections;
    }
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;
    ~OpenCount() { --c_.open_connections; }

private:
    RelayCounters& c_;
};

asio::awaitable<Result<Bytes>> read_request(const QuicStream& stream) {
    std::array<std::uint8_t, 4> header{};
    if (auto r = co_await stream.read_exact(header); !r) co_return fail(r.error());
    const std::uint32_t length = load_u32_be(header.data());
    if (length == 0 || length > kMaxRequestFrame)
        co_return fail(ErrorKind::InvalidData, "request frame size out of bounds");
    Bytes payload(length);
    if (auto r = co_await stream.read_exact(payload); !r) co_return fail(r.error());
    co_return payload;
}

// Waits until the client has everything written on stream, at most kAnswerLinger.
asio::awaitable<void> linger(const QuicStream& stream, Clock::duration limit) {
    (void)co_await race_time_limit(stream.wait_acknowledged(), limit, ErrorKind::TimedOut,
                                   "timed out");
}

asio::awaitable<Result<void>> write_handshake(const QuicStream& stream, RelayResponse response,
                                              std::uint8_t file_stream_version) {
    auto bytes = handshake_to_vec(Handshake{std::move(response), file_stream_version});
    if (!bytes) co_return fail(bytes.error());
    co_return co_await write_stream_frame(stream, *bytes);
}

// Answers "rejected" with code, lets the answer arrive and closes.
asio::awaitable<void> refuse(ImplPtr self, QuicConnection conn, QuicStream stream, RejectCode code,
                             ClientInfo client, std::string what) {
    ++self->counters.refused;
    self->log.info(fmt::format("{} from {}: {}", what, client.label, reject_name(code)));
    RelayReject reject{code, std::string(reject_message(code))};
    if (co_await write_handshake(stream, reject, 0)) {
        (void)stream.finish();
        co_await linger(stream, kAnswerLinger);
    }
    conn.close(0, "refused");
}

RelayReady ready_answer(std::string_view role, RelayStatus status, const ClientInfo& own) {
    RelayReady r;
    r.protocol_version = kProtocol;
    r.relay_role = std::string(role);
    r.status = status;
    r.observed_addr = own.observed();
    return r;
}

std::uint8_t host_file_version(const HostSession& host) {
    return host.file_stream_version == kFileStreamVersion ? kFileStreamVersion : 0;
}

// ---- presence ----------------------------------------------------------------------------

asio::awaitable<void> serve_presence(ImplPtr self, QuicConnection conn, QuicStream stream,
                                     const RelayRequest& request, ClientInfo client) {
    const auto& p = request.request;
    Bytes answer;
    if (!self->presence_by_source.admit(client.source, Clock::now())) {
        ++self->counters.refused;
        write_relay_response(RelayReject{RejectCode::RateLimited,
                                         std::string(reject_message(RejectCode::RateLimited))},
                             answer);
    } else {
        // A number is named only to a query that proves knowledge of that host's key, so the
        // server tells nobody else which numbers are online.
        RelayHosts hosts;
        if (is_valid_device_number(p.access_id) && self->registry.listed(p.access_id, p.auth_token))
            hosts.numbers.push_back(p.access_id);
        write_relay_response(hosts, answer);
    }
    if (co_await write_stream_frame(stream, answer)) {
        (void)stream.finish();
        co_await linger(stream, kAnswerLinger);
    }
    conn.close(0, "presence complete");
}

// ---- host side ----------------------------------------------------------------------------

// Closes a kicked viewer once what the host sent before the kick has arrived (or soon).
asio::awaitable<void> close_kicked(std::shared_ptr<ViewerSession> viewer) {
    co_await linger(viewer->stream, kKickLinger);
    viewer->conn.close(0, kKickReason);
}

void kick_viewer(Impl& self, HostSession& host) {
    auto viewer = host.viewer;
    if (!viewer || !viewer->forwarding) return;  // nobody to disconnect: nothing happens
    viewer->forwarding = false;
    viewer->kicked = true;
    ++self.counters.kicks;
    self.log.info(fmt::format("{} disconnected its viewer {}", host.name(), viewer->client.label));
    self.detach(close_kicked(viewer));
}

// Reads the host's stream until it ends: frames go to the paired viewer, or nowhere while
// none is paired; the kick is the relay's own message and goes nowhere.
asio::awaitable<void> host_frames(ImplPtr self, std::shared_ptr<HostSession> host) {
    Bytes buffer(kRelayChunk);
    for (;;) {
        auto start = co_await read_frame_start(host->stream);
        if (!start || !*start) co_return;
        const FrameStart& f = **start;
        if (f.length == kKick.size() &&
            std::memcmp(f.head.data(), kKick.data(), kKick.size()) == 0) {
            kick_viewer(*self, *host);
            continue;
        }
        std::shared_ptr<ViewerSession> viewer =
            host->viewer && host->viewer->forwarding ? host->viewer : nullptr;
        auto r =
            co_await pass_frame(host->stream, f, viewer ? &viewer->stream : nullptr, buffer, false);
        if (!r.source) co_return;
        if (r.delivered) ++self->counters.frames;
    }
}

asio::awaitable<void> host_datagrams(ImplPtr self, std::shared_ptr<HostSession> host) {
    DatagramLeg leg{"relay to viewer"};
    for (;;) {
        auto d = co_await host->conn.recv_datagram();
        if (!d) co_return;
        auto viewer = host->viewer;
        if (!viewer || !viewer->forwarding) continue;
        if (forward_datagram(viewer->conn, *d, leg, self->log))
            ++self->counters.datagrams;
        else
            ++self->counters.dropped_datagrams;
    }
}

// Streams that nobody expects are ended at once, so they hold no buffers here.
asio::awaitable<void> refuse_streams(QuicConnection conn) {
    for (;;) {
        auto s = co_await conn.accept_bidi_stream();
        if (!s) co_return;
        s->reset(0);
    }
}

void depart(Impl& self, HostSession& host) {
    if (!host.alive) return;
    host.alive = false;
    self.registry.remove(host.id);
    if (self.hosts.erase(host.id) > 0) --self.counters.hosts;
    if (auto viewer = host.viewer) {
        viewer->forwarding = false;
        viewer->conn.close(0, "host left");
    }
    if (host.pair_wake) host.pair_wake->notify_one();
    host.conn.close(0, "session ended");
    self.log.info(fmt::format("{} left", host.name()));
}

asio::awaitable<void> serve_host(ImplPtr self, QuicConnection conn, QuicStream stream,
                                 const RelayRequest& request, ClientInfo client) {
    const auto& p = request.request;
    if (!is_valid_device_number(p.access_id) || !p.host_slot || p.host_slot->index >= kHostSlots ||
        p.device_id.empty() || p.device_id.size() > kMaxDeviceId) {
        co_await refuse(self, conn, stream, RejectCode::InvalidRequest, client, "host request");
        co_return;
    }
    auto host = std::make_shared<HostSession>();
    host->id = self->next_id++;
    host->conn = conn;
    host->stream = stream;
    host->client = client;
    host->number = p.access_id;
    host->slot = p.host_slot->index;
    host->observe_peer = request.observe_paired_peer;
    host->file_stream_version = request.file_stream_version;

    HostRegistration registration;
    registration.number = host->number;
    registration.slot = host->slot;
    registration.owner_token =
        Secret<32>(std::span<const std::uint8_t, 32>(p.host_slot->owner_token));
    registration.proof = Secret<32>(std::span<const std::uint8_t, 32>(p.auth_token));
    registration.session = host->id;
    const auto added = self->registry.add(std::move(registration));
    if (added.result == HostRegistry::Added::IdInUse) {
        co_await refuse(self, conn, stream, RejectCode::IdInUse, client,
                        fmt::format("registration of {}", host->name()));
        co_return;
    }
    if (added.result == HostRegistry::Added::Replaced) {
        if (auto old = self->hosts.find(added.replaced_session); old != self->hosts.end()) {
            self->log.info(fmt::format("{} replaces its earlier registration", host->name()));
            auto previous = old->second;
            depart(*self, *previous);
        }
    }
    self->hosts[host->id] = host;
    ++self->counters.hosts;
    self->log.info(fmt::format("{} registered from {}", host->name(), client.label));

    struct Leave {
        Impl& self;
        HostSession& host;
        ~Leave() { depart(self, host); }
    } leave{*self, *host};

    auto waiting =
        co_await write_handshake(stream, ready_answer("host", RelayStatus::WaitingForPeer, client),
                                 host_file_version(*host));
    if (!waiting || !host->alive) co_return;
    self->registry.set_waiting(host->id, true);

    auto datagrams = spawn(self->executor, host_datagrams(self, host));
    auto streams = spawn(self->executor, refuse_streams(conn));
    co_await host_frames(self, host);
}

// ---- viewer side --------------------------------------------------------------------------

// Reads the viewer's stream until it ends and forwards every frame to the host, except those
// that begin with "{": only the relay speaks JSON to a host.
asio::awaitable<void> viewer_frames(ImplPtr self, std::shared_ptr<HostSession> host,
                                    std::shared_ptr<ViewerSession> viewer) {
    Bytes buffer(kRelayChunk);
    for (;;) {
        auto start = co_await read_frame_start(viewer->stream);
        if (!start || !*start) co_return;
        const FrameStart& f = **start;
        if (f.head[0] == '{') {
            ++self->counters.forged_frames;
            if (!co_await drop_frame(viewer->stream, f, buffer)) co_return;
            continue;
        }
        if (!host->alive) co_return;
        auto r = co_await pass_frame(viewer->stream, f, &host->stream, buffer, true);
        if (!r.source) co_return;
        if (!r.delivered) {
            // The host's stream no longer takes frames: that host is gone.
            host->conn.close(0, "session ended");
            co_return;
        }
        ++self->counters.frames;
    }
}

asio::awaitable<void> viewer_datagrams(ImplPtr self, std::shared_ptr<HostSession> host,
                                       std::shared_ptr<ViewerSession> viewer) {
    DatagramLeg leg{"relay to host"};
    for (;;) {
        auto d = co_await viewer->conn.recv_datagram();
        if (!d) co_return;
        if (!host->alive || host->viewer != viewer || !viewer->forwarding) continue;
        if (forward_datagram(host->conn, *d, leg, self->log))
            ++self->counters.datagrams;
        else
            ++self->counters.dropped_datagrams;
    }
}

// One direction of a joined file stream; a clean end is passed on as one.
asio::awaitable<void> file_frames(ImplPtr self, QuicStream from, QuicStream to) {
    Bytes buffer(kRelayChunk);
    for (;;) {
        auto start = co_await read_frame_start(from);
        if (!start) {
            to.reset(0);
            co_return;
        }
        if (!*start) {
            (void)to.finish();
            co_return;
        }
        auto r = co_await pass_frame(from, **start, &to, buffer, false);
        if (!r.source || !r.delivered) {
            to.reset(0);
            from.reset(0);
            co_return;
        }
        ++self->counters.frames;
    }
}

// Joins the viewer's file stream with a stream that the server opens to the host: the
// preamble first (checked, then written anew), then frames both ways.
asio::awaitable<void> join_file_streams(ImplPtr self, std::shared_ptr<HostSession> host,
                                        std::shared_ptr<FileBridge> bridge) {
    std::array<std::uint8_t, kFilePreamble.size()> preamble{};
    QuicStream viewer_side = bridge->viewer_side;
    auto got = co_await race_time_limit(viewer_side.read_exact(preamble), kFilePreambleLimit,
                                        ErrorKind::TimedOut, "timed out");
    if (!got || std::memcmp(preamble.data(), kFilePreamble.data(), preamble.size()) != 0) {
        viewer_side.reset(0);
        co_return;
    }
    viewer_side.set_priority(kFileStreamPriority);
    if (!host->alive) co_return;
    auto host_side = co_await host->conn.open_bidi_stream(kFileStreamPriority);
    if (!host_side) {
        viewer_side.reset(0);
        co_return;
    }
    bridge->host_side = *host_side;
    if (!co_await host_side->write_all(preamble)) {
        bridge->reset();
        co_return;
    }
    auto up = spawn(self->executor, file_frames(self, viewer_side, *host_side));
    auto down = spawn(self->executor, file_frames(self, *host_side, viewer_side));
    (void)co_await up.async_wait();
    (void)co_await down.async_wait();
}

// Further streams of a paired viewer: the first becomes its file stream when both PCs
// announced one; every other is ended.
asio::awaitable<void> viewer_streams(ImplPtr self, std::shared_ptr<HostSession> host,
                                     std::shared_ptr<ViewerSession> viewer, bool files,
                                     std::shared_ptr<FileBridge> bridge) {
    TaskHandle<void> join;
    for (;;) {
        auto s = co_await viewer->conn.accept_bidi_stream();
        if (!s) co_return;
        if (!files || bridge->viewer_side) {
            s->reset(0);
            continue;
        }
        bridge->viewer_side = *s;
        join = spawn(self->executor, join_file_streams(self, host, bridge));
    }
}

// Runs one pairing until the viewer leaves (or is kicked) or the host goes, then tells a
// host that stays that it waits again.
asio::awaitable<void> run_pair(ImplPtr self, std::shared_ptr<HostSession> host,
                               std::shared_ptr<ViewerSession> viewer, bool files) {
    Notify wake;
    host->viewer = viewer;
    host->pair_wake = wake;
    viewer->forwarding = true;
    ++self->counters.pairs;
    ++self->counters.pairings;
    self->log.info(fmt::format("viewer {} paired with {}", viewer->client.label, host->name()));

    auto bridge = std::make_shared<FileBridge>();
    auto frames = spawn(self->executor, viewer_frames(self, host, viewer), wake);
    auto datagrams = spawn(self->executor, viewer_datagrams(self, host, viewer));
    auto streams = spawn(self->executor, viewer_streams(self, host, viewer, files, bridge));
    while (!frames.finished() && host->alive) (void)co_await wake.async_wait();

    viewer->forwarding = false;
    streams.abort();
    datagrams.abort();
    frames.abort();
    bridge->reset();
    --self->counters.pairs;
    viewer->conn.close(0, viewer->kicked ? kKickReason
                          : host->alive  ? std::string_view("session ended")
                                         : std::string_view("host left"));
    if (!host->alive || host->viewer != viewer) co_return;
    host->viewer = nullptr;
    host->pair_wake.reset();
    self->log.info(fmt::format("viewer {} left {}", viewer->client.label, host->name()));
    // A host learns that its viewer is gone from the relay, so it can reset and wait again.
    auto told = co_await write_handshake(
        host->stream, ready_answer("host", RelayStatus::WaitingForPeer, host->client),
        host_file_version(*host));
    if (!told) {
        host->conn.close(0, "session ended");
        co_return;
    }
    if (host->alive) self->registry.set_waiting(host->id, true);
}

asio::awaitable<void> serve_viewer(ImplPtr self, QuicConnection conn, QuicStream stream,
                                   const RelayRequest& request, ClientInfo client) {
    const auto& p = request.request;
    if (!is_valid_device_number(p.access_id) || p.device_id.size() > kMaxDeviceId) {
        co_await refuse(self, conn, stream, RejectCode::InvalidRequest, client, "viewer request");
        co_return;
    }
    const std::string what = fmt::format("viewer for {}", p.access_id);
    const auto now = Clock::now();
    if (self->failed_by_source.exceeded(client.source, now) ||
        self->failed_by_number.exceeded(p.access_id, now)) {
        co_await refuse(self, conn, stream, RejectCode::RateLimited, client, what);
        co_return;
    }
    auto found = self->registry.find_for_viewer(p.access_id, p.auth_token);
    auto it = self->hosts.find(found.session);
    if (found.result == HostRegistry::Found::Waiting && it == self->hosts.end())
        found.result = HostRegistry::Found::NoMatch;
    if (found.result == HostRegistry::Found::NoMatch) {
        self->failed_by_source.record(client.source, now);
        self->failed_by_number.record(p.access_id, now);
        co_await refuse(self, conn, stream, RejectCode::AuthenticationFailed, client, what);
        co_return;
    }
    if (found.result == HostRegistry::Found::Busy) {
        co_await refuse(self, conn, stream, RejectCode::Busy, client, what);
        co_return;
    }
    auto host = it->second;
    self->registry.set_waiting(host->id, false);
    auto viewer = std::make_shared<ViewerSession>();
    viewer->conn = conn;
    viewer->stream = stream;
    viewer->client = client;
    const std::uint8_t files =
        host_file_version(*host) != 0 && request.file_stream_version == kFileStreamVersion
            ? kFileStreamVersion
            : 0;

    RelayReady to_viewer = ready_answer("viewer", RelayStatus::Connected, client);
    if (request.observe_paired_peer) to_viewer.peer_observed_addr = host->client.observed_v4();
    auto told_viewer = co_await write_handshake(stream, to_viewer, files);
    if (!told_viewer || !host->alive) {
        if (host->alive) self->registry.set_waiting(host->id, true);
        conn.close(0, "session ended");
        co_return;
    }

    RelayReady to_host = ready_answer("host", RelayStatus::Connected, host->client);
    // The host shows this number; only a well-formed number is passed on.
    if (p.viewer_number && is_valid_device_number(*p.viewer_number))
        to_host.viewer_number = p.viewer_number;
    if (host->observe_peer) to_host.peer_observed_addr = client.observed_v4();
    auto told_host = co_await write_handshake(host->stream, to_host, files);
    if (!told_host) host->conn.close(0, "session ended");
    if (!told_host || !host->alive) {
        conn.close(0, "host left");
        co_return;
    }
    co_await run_pair(self, host, viewer, files != 0);
}

// ---- every connection -----------------------------------------------------------------------

asio::awaitable<void> serve_connection(ImplPtr self, QuicConnection conn) {
    OpenCount open(self->counters);
    const ClientInfo client = self->client_info(conn);
    SourceHold hold(*self, client.source);
    if (hold.count() > self->options.limits.max_connections_per_source) {
        ++self->counters.closed_early;
        self->log.info(fmt::format("too many connections from {}", client.label));
        conn.close(0, "too many connections from this address");
        co_return;
    }

    // The first request must be complete within the request time.
    asio::steady_timer watchdog(self->executor);
    watchdog.expires_after(self->options.limits.request_timeout);
    watchdog.async_wait([conn, counters = &self->counters](const std::error_code& ec) {
        if (ec) return;
        ++counters->closed_early;
        conn.close(0, "no request in time");
    });
    auto stream = co_await conn.accept_bidi_stream();
    if (!stream) co_return;
    stream->set_priority(kControlStreamPriority);
    auto frame = co_await read_request(*stream);
    watchdog.cancel();
    if (!frame) {
        if (frame.error().kind == ErrorKind::InvalidData && !conn.is_closed())
            co_await refuse(self, conn, *stream, RejectCode::InvalidRequest, client, "request");
        co_return;
    }
    auto request = read_relay_request(*frame);
    // The request holds the client's proof: keep no copy of it beyond its use.
    sodium_memzero(frame->data(), frame->size());
    struct Wipe {
        Result<RelayRequest>& request;
        ~Wipe() {
            if (!request) return;
            auto& p = request->request;
            sodium_memzero(p.auth_token.data(), p.auth_token.size());
            if (p.host_slot) sodium_memzero(p.host_slot->owner_token.data(), 32);
        }
    } wipe{request};
    if (!request || request->request.protocol_version != kProtocol) {
        co_await refuse(self, conn, *stream, RejectCode::InvalidRequest, client, "request");
        co_return;
    }
    switch (request->request.intent) {
        case PresenceIntent::ListHosts:
            co_await serve_presence(self, conn, *stream, *request, client);
            break;
        case PresenceIntent::RegisterHost:
            co_await serve_host(self, conn, *stream, *request, client);
            break;
        case PresenceIntent::ConnectToHost:
            co_await serve_viewer(self, conn, *stream, *request, client);
            break;
    }
}

asio::awaitable<void> accept_connections(ImplPtr self) {
    for (;;) {
        auto conn = co_await self->quic.accept();
        if (!conn || self->stopped) co_return;
        self->detach(serve_connection(self, std::move(*conn)));
    }
}

std::shared_ptr<const QuicServerConfig> quic_config(const ServerLimits& limits,
                                                    std::shared_ptr<const TlsServerIdentity> id) {
    auto cfg = std::make_shared<QuicServerConfig>();
    cfg->identity = std::move(id);
    cfg->transport.max_idle_timeout = limits.idle_timeout;
    cfg->transport.keep_alive_interval.reset();
    // A session stream and a file stream per client, and one more that is being ended.
    cfg->transport.max_concurrent_bidi_streams = 3;
    cfg->transport.max_concurrent_uni_streams = 0;
    cfg->transport.stream_receive_window = limits.stream_window;
    cfg->transport.send_window = limits.send_window;
    cfg->max_connections = limits.max_connections;
    cfg->accept_backlog = std::min<std::size_t>(limits.max_connections, 1024);
    return cfg;
}

}  // namespace

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor,
                                                        const ServerOptions& options,
                                                        ServerLog log) {
    auto identity = server_identity_from_files(options.certificate, options.private_key);
    if (!identity)
        return fail(identity.error().kind,
                    fmt::format("certificate or key: {}", identity.error().text));
    return start(std::move(executor), options, std::move(*identity), std::move(log));
}

Result<std::shared_ptr<RelayServer>> RelayServer::start(
    asio::any_io_executor executor, const ServerOptions& options,
    std::shared_ptr<const TlsServerIdentity> identity, ServerLog log) {
    auto impl = std::make_shared<Impl>(executor, options, std::move(log));
    auto quic = QuicServer::bind(executor, options.quic, quic_config(options.limits, identity));
    if (!quic) return fail(quic.error().kind, fmt::format("quic: {}", quic.error().text));
    impl->quic = std::move(*quic);
    impl->endpoints.quic = impl->quic.local_endpoint();
    if (options.tunnel) {
        TunnelServerConfig tc;
        tc.identity = identity;
        tc.max_tunnels = options.limits.max_tunnels;
        auto tunnel = TunnelServer::bind(executor, *options.tunnel, impl->endpoints.quic, tc);
        if (!tunnel) {
            impl->stop();
            return fail(tunnel.error().kind, fmt::format("tunnel: {}", tunnel.error().text));
        }
        impl->tunnel = std::move(*tunnel);
        impl->endpoints.tunnel = impl->tunnel.local_endpoint();
    }
    if (options.ping) {
        auto ping = RelayPing::start(executor, *options.ping);
        if (!ping) {
            impl->stop();
            return fail(ping.error());
        }
        impl->ping = std::move(*ping);
        impl->endpoints.ping = impl->ping->local_endpoint();
    }
    impl->detach(accept_connections(impl));
    return std::shared_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::~RelayServer() {
    if (impl_) impl_->stop();
}

const RelayEndpoints& RelayServer::endpoints() const {
    return impl_->endpoints;
}
const RelayCounters& RelayServer::counters() const {
    return impl_->counters;
}
void RelayServer::stop() {
    impl_->stop();
}

}  // namespace qm::server
