#include "server/relay_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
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
#include "server/cross_thread.h"
#include "server/frame_relay.h"
#include "server/host_registry.h"
#include "server/registration_limiter.h"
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
// How long a registration that another one of the same key would replace has to answer.
constexpr auto kProbeLimit = 1500ms;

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

// A host and its viewer may be served by different threads: each session's QUIC objects are
// used on its own executor only, and what the other side reads of it is atomic or locked.
struct ViewerSession {
    asio::any_io_executor executor;
    QuicConnection conn;
    QuicStream stream;
    ClientInfo client;
    std::atomic<bool> forwarding{false};  // the host's frames and datagrams go to this viewer
    std::atomic<bool> kicked{false};
    // Datagrams from the host on their way to this viewer's thread, bytes.
    std::shared_ptr<std::atomic<std::size_t>> datagrams_queued =
        std::make_shared<std::atomic<std::size_t>>(0);
    // The relay's leg toward this viewer; used on the viewer's thread only.
    std::shared_ptr<DatagramLeg> datagram_leg =
        std::make_shared<DatagramLeg>(DatagramLeg{"relay to viewer"});
};

struct HostSession {
    std::uint64_t id = 0;
    asio::any_io_executor executor;
    QuicConnection conn;
    QuicStream stream;
    ClientInfo client;
    std::string number;
    std::uint8_t slot = 0;
    bool observe_peer = false;
    std::uint8_t file_stream_version = 0;
    std::atomic<bool> alive{true};
    bool holds_number = false;  // counted in the registration limits (under the server's lock)
    std::shared_ptr<std::atomic<std::size_t>> datagrams_queued =
        std::make_shared<std::atomic<std::size_t>>(0);
    // The relay's leg toward this host; used on the host's thread only.
    std::shared_ptr<DatagramLeg> datagram_leg =
        std::make_shared<DatagramLeg>(DatagramLeg{"relay to host"});

    std::string name() const { return fmt::format("host {} slot {}", number, slot); }

    std::shared_ptr<ViewerSession> paired() const {
        std::lock_guard lock(pair_mutex);
        return viewer;
    }
    void pair(std::shared_ptr<ViewerSession> v, std::optional<Notify> wake) {
        std::lock_guard lock(pair_mutex);
        viewer = std::move(v);
        pair_wake = std::move(wake);
    }
    // Ends the pairing with v if it is still the current one.
    bool unpair(const std::shared_ptr<ViewerSession>& v) {
        std::lock_guard lock(pair_mutex);
        if (viewer != v) return false;
        viewer = nullptr;
        pair_wake.reset();
        return true;
    }
    void wake_pair() {
        std::lock_guard lock(pair_mutex);
        if (pair_wake) pair_wake->notify_one();
    }

private:
    mutable std::mutex pair_mutex;
    std::shared_ptr<ViewerSession> viewer;  // while paired
    std::optional<Notify> pair_wake;        // raised when the host leaves a pairing
};

// The two halves of a joined file stream, so that the pairing can end them. Each half is held
// so that it is let go of on its own thread. Used on the viewer's thread.
struct FileBridge {
    asio::any_io_executor viewer_executor;
    asio::any_io_executor host_executor;
    std::shared_ptr<QuicStream> viewer_side;
    std::shared_ptr<QuicStream> host_side;
    void reset() {
        if (viewer_side) viewer_side->reset(0);
        if (auto h = host_side)
            run_there(viewer_executor, host_executor, [h] { h->reset(0); });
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
          presence_by_source(o.limits.presence_queries_per_source, o.limits.attempt_window),
          wrong_listings(1, o.limits.attempt_window),
          registrations(o.limits.new_numbers_per_source, o.limits.numbers_per_source,
                        o.limits.attempt_window) {
        randombytes_buf(listing_secret.data(), listing_secret.size());
    }

    asio::any_io_executor executor;  // of the tunnel and the ping
    ServerOptions options;
    ServerLog log;
    RelayEndpoints endpoints;
    RelayCounters counters;
    std::vector<QuicServer> quic;  // one endpoint per thread
    TunnelServer tunnel;
    std::shared_ptr<RelayPing> ping;
    // Guards what every thread shares: the registry and the hosts, next_id, the limiters and
    // the per-source counts. Never held across a suspension.
    std::mutex mutex;
    HostRegistry registry;
    std::unordered_map<std::uint64_t, std::shared_ptr<HostSession>> hosts;
    std::uint64_t next_id = 1;
    AttemptLimiter failed_by_source;
    AttemptLimiter failed_by_number;
    AttemptLimiter presence_by_source;
    // Each wrong proof a source lists a number with, once per window.
    AttemptLimiter wrong_listings;
    std::array<std::uint8_t, crypto_generichash_KEYBYTES> listing_secret{};
    RegistrationLimiter registrations;
    std::unordered_map<std::string, std::size_t> per_source;
    std::atomic<bool> stopped{false};

    template <class Task>
    void detach(const asio::any_io_executor& ex, Task task) {
        asio::co_spawn(ex, std::move(task),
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

    // Any thread. Each connection and listener is closed on its own thread.
    void stop() {
        if (stopped.exchange(true)) return;
        std::vector<std::shared_ptr<HostSession>> all;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, host] : hosts) all.push_back(host);
        }
        for (auto& host : all)
            asio::post(host->executor, [host] { host->conn.close(0, "server stopping"); });
        asio::post(executor, [tunnel = tunnel, ping = ping] {
            if (tunnel) tunnel.close();
            if (ping) ping->close();
        });
        for (auto& q : quic) asio::post(q.get_executor(), [q] { q.close(); });
    }
};

namespace {

using Impl = RelayServer::Impl;
using ImplPtr = std::shared_ptr<Impl>;

// Hands a datagram to the connection of the other side, on its thread. What waits to cross
// threads is bounded like a datagram send buffer: beyond it datagrams are dropped. True when
// the datagram was taken (or is on its way).
// Passes a datagram on to `to`, on the thread that owns it: the leg there decides whether that
// connection can take it now.
bool pass_datagram(const ImplPtr& self, const asio::any_io_executor& here, const QuicConnection& to,
                   const asio::any_io_executor& there,
                   const std::shared_ptr<std::atomic<std::size_t>>& queued,
                   const std::shared_ptr<DatagramLeg>& leg, Bytes d) {
    auto& counters = self->counters;
    if (here == there) {
        const bool sent = forward_datagram(to, d, *leg, self->log);
        ++(sent ? counters.datagrams : counters.dropped_datagrams);
        return sent;
    }
    constexpr std::size_t kMaxQueued = 1'048'576;
    const std::size_t size = d.size();
    if (queued->fetch_add(size) + size > kMaxQueued) {
        *queued -= size;
        ++counters.dropped_datagrams;
        return false;
    }
    asio::post(there, [self, to, queued, leg, d = std::move(d)] {
        *queued -= d.size();
        const bool sent = forward_datagram(to, d, *leg, self->log);
        ++(sent ? self->counters.datagrams : self->counters.dropped_datagrams);
    });
    return true;
}


// Holds one place in the per-source count while a connection is served.
class SourceHold {
public:
    SourceHold(Impl& impl, std::string key) : impl_(impl), key_(std::move(key)) {
        std::lock_guard lock(impl_.mutex);
        count_ = ++impl_.per_source[key_];
    }
    SourceHold(const SourceHold&) = delete;
    SourceHold& operator=(const SourceHold&) = delete;
    ~SourceHold() {
        std::lock_guard lock(impl_.mutex);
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

// True the first time in a window that source lists number with this proof. The proof itself
// is kept only as a keyed hash.
bool first_wrong_listing(Impl& self, const std::string& source, const std::string& number,
                         std::span<const std::uint8_t, 32> proof, Clock::time_point now) {
    std::array<std::uint8_t, 16> digest{};
    crypto_generichash(digest.data(), digest.size(), proof.data(), proof.size(),
                       self.listing_secret.data(), self.listing_secret.size());
    std::string key = source;
    key.push_back('\n');
    key.append(number);
    key.push_back('\n');
    key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return self.wrong_listings.admit(key, now);
}

asio::awaitable<void> serve_presence(ImplPtr self, QuicConnection conn, QuicStream stream,
                                     const RelayRequest& request, ClientInfo client) {
    const auto& p = request.request;
    const auto now = Clock::now();
    const bool valid = is_valid_device_number(p.access_id);
    Bytes answer;
    std::unique_lock lock(self->mutex);
    // A listing answers whether a proof is right, so it is held to the limits of pairing
    // attempts: past them nothing is answered.
    if (!self->presence_by_source.admit(client.source, now) ||
        self->failed_by_source.exceeded(client.source, now) ||
        (valid && self->failed_by_number.exceeded(p.access_id, now))) {
        ++self->counters.refused;
        write_relay_response(RelayReject{RejectCode::RateLimited,
                                         std::string(reject_message(RejectCode::RateLimited))},
                             answer);
    } else {
        // A number is named only to a query that proves knowledge of that host's key, so the
        // server tells nobody else which numbers are online.
        RelayHosts hosts;
        if (valid && self->registry.listed(p.access_id, p.auth_token)) {
            hosts.numbers.push_back(p.access_id);
        } else if (valid && self->registry.registered(p.access_id) &&
                   first_wrong_listing(*self, client.source, p.access_id, p.auth_token, now)) {
            // A guess at the proof of an online number. The same stale proof listed again (a
            // saved PC whose password changed) tells nothing new and is counted once.
            ++self->counters.wrong_listings;
            self->failed_by_source.record(client.source, now);
            self->failed_by_number.record(p.access_id, now);
        }
        write_relay_response(hosts, answer);
    }
    lock.unlock();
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
    auto viewer = host.paired();
    if (!viewer || !viewer->forwarding) return;  // nobody to disconnect: nothing happens
    viewer->forwarding = false;
    viewer->kicked = true;
    ++self.counters.kicks;
    self.log.info(fmt::format("{} disconnected its viewer {}", host.name(), viewer->client.label));
    self.detach(viewer->executor, close_kicked(viewer));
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
        std::shared_ptr<ViewerSession> viewer = host->paired();
        if (viewer && !viewer->forwarding) viewer = nullptr;
        auto r =
            co_await pass_frame(host->stream, f, viewer ? &viewer->stream : nullptr, buffer, false);
        if (!r.source) co_return;
        if (r.delivered) ++self->counters.frames;
    }
}

asio::awaitable<void> host_datagrams(ImplPtr self, std::shared_ptr<HostSession> host) {
    for (;;) {
        auto d = co_await host->conn.recv_datagram();
        if (!d) co_return;
        if (d->empty()) {
            ++self->counters.empty_datagrams;
            continue;
        }
        auto viewer = host->paired();
        if (!viewer || !viewer->forwarding) continue;
        pass_datagram(self, host->executor, viewer->conn, viewer->executor,
                      viewer->datagrams_queued, viewer->datagram_leg, std::move(*d));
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

// Pings conn after each keep-alive interval of silence and closes it once its peer has
// answered nothing for the silence limit: a PC that crashed or lost its network says no
// goodbye, and its pairing or number would be held until the idle timeout.
asio::awaitable<void> watch_silence(ImplPtr self, QuicConnection conn, std::string who) {
    const auto& l = self->options.limits;
    conn.set_keep_alive(l.keep_alive_interval);
    const auto step = std::clamp<Clock::duration>(l.silence_limit / 5, 20ms, 1s);
    asio::steady_timer timer(conn.get_executor());
    while (!conn.is_closed()) {
        timer.expires_after(step);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (Clock::now() - conn.last_received() > l.silence_limit && !conn.is_closed()) {
            ++self->counters.silent_peers;
            self->log.info(fmt::format("{} answered nothing for {} ms: taken for gone", who,
                                       l.silence_limit.count()));
            conn.close(0, "no answer from peer");
            co_return;
        }
    }
}

// On conn's thread: pings conn at once and again until its peer is heard from after asked, the
// connection ends or limit passes.
asio::awaitable<bool> answers(ImplPtr self, QuicConnection conn, Clock::time_point asked,
                              Clock::duration limit) {
    conn.set_keep_alive(std::chrono::milliseconds(10));
    bool heard = false;
    asio::steady_timer timer(conn.get_executor());
    while (!heard && !conn.is_closed() && Clock::now() - asked < limit) {
        timer.expires_after(20ms);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        heard = !conn.is_closed() && conn.last_received() > asked;
    }
    conn.set_keep_alive(self->options.limits.keep_alive_interval);
    co_return heard;
}

// Whether any of the hosts hears from its peer within limit: each is pinged at once (on its
// own thread), and a live peer acknowledges.
asio::awaitable<bool> any_answers(ImplPtr self, std::vector<std::shared_ptr<HostSession>> hosts,
                                  Clock::duration limit) {
    struct Tally {
        std::atomic<std::size_t> left{0};
        std::atomic<bool> heard{false};
    };
    auto tally = std::make_shared<Tally>();
    tally->left = hosts.size();
    const auto asked = Clock::now();
    for (const auto& h : hosts)
        asio::co_spawn(h->executor, answers(self, h->conn, asked, limit),
                       [tally](std::exception_ptr e, bool heard) {
                           if (!e && heard) tally->heard = true;
                           --tally->left;
                       });
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (tally->left.load() > 0 && !tally->heard.load()) {
        timer.expires_after(20ms);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    co_return tally->heard.load();
}

// Ends a host: its registration at once (from any thread, not under the lock), then its
// connections and its viewer's on their own threads. here is the caller's executor.
void depart(const ImplPtr& self, const std::shared_ptr<HostSession>& host,
            const asio::any_io_executor& here) {
    if (!host->alive.exchange(false)) return;
    {
        std::lock_guard lock(self->mutex);
        if (host->holds_number)
            self->registrations.release(host->client.source, host->number, Clock::now());
        self->registry.remove(host->id);
        if (self->hosts.erase(host->id) > 0) --self->counters.hosts;
    }
    run_there(here, host->executor, [self, host] {
        if (auto viewer = host->paired()) {
            viewer->forwarding = false;
            run_there(host->executor, viewer->executor,
                      [viewer] { viewer->conn.close(0, "host left"); });
        }
        host->wake_pair();
        host->conn.close(0, "session ended");
        self->log.info(fmt::format("{} left", host->name()));
    });
}

asio::awaitable<void> serve_host(ImplPtr self, QuicConnection conn, QuicStream stream,
                                 const RelayRequest& request, ClientInfo client) {
    const auto& p = request.request;
    if (!is_valid_device_number(p.access_id) || !p.host_slot || p.host_slot->index >= kHostSlots ||
        p.device_id.empty() || p.device_id.size() > kMaxDeviceId) {
        co_await refuse(self, conn, stream, RejectCode::InvalidRequest, client, "host request");
        co_return;
    }
    const auto here = conn.get_executor();
    auto host = make_owned_by<HostSession>(here);
    host->executor = here;
    host->conn = conn;
    host->stream = stream;
    host->client = client;
    host->number = p.access_id;
    host->slot = p.host_slot->index;
    host->observe_peer = request.observe_paired_peer;
    host->file_stream_version = request.file_stream_version;

    const auto registration = [&] {
        HostRegistration r;
        r.number = host->number;
        r.slot = host->slot;
        r.owner_token = Secret<32>(std::span<const std::uint8_t, 32>(p.host_slot->owner_token));
        r.proof = Secret<32>(std::span<const std::uint8_t, 32>(p.auth_token));
        r.session = host->id;
        return r;
    };
    HostRegistry::AddOutcome added;
    bool admitted = false;
    {
        std::lock_guard lock(self->mutex);
        host->id = self->next_id++;
        // Each number a source takes is counted (IdInUse answers included, so that probing
        // for online numbers and squatting free ones stop after a handful).
        admitted = self->registrations.admit(client.source, host->number, Clock::now());
        if (admitted) added = self->registry.add(registration());
    }
    if (!admitted) {
        co_await refuse(self, conn, stream, RejectCode::RateLimited, client,
                        fmt::format("registration of {}", host->name()));
        co_return;
    }
    // The registrations this one replaces or waits on, as found under the lock.
    const auto holders_of = [&](const std::vector<std::uint64_t>& ids) {
        std::vector<std::shared_ptr<HostSession>> found;
        std::lock_guard lock(self->mutex);
        for (auto id : ids)
            if (auto h = self->hosts.find(id); h != self->hosts.end()) found.push_back(h->second);
        return found;
    };
    if (added.result == HostRegistry::Added::IdInUse && added.same_proof) {
        // The same PC started anew (its key, a new owner token) while the server still holds
        // its earlier registration: when that one no longer answers, the new one takes over.
        const auto holders = holders_of(added.holders);
        const bool alive = co_await any_answers(
            self, holders,
            std::min<Clock::duration>(kProbeLimit, self->options.limits.silence_limit));
        if (conn.is_closed()) co_return;
        if (!alive) {
            for (const auto& previous : holders_of(added.holders)) {
                self->log.info(fmt::format("{} does not answer: replaced by a new registration",
                                           previous->name()));
                ++self->counters.replaced_silent;
                depart(self, previous, here);
            }
            std::lock_guard lock(self->mutex);
            // Registrations without a session left (their host already went) go too.
            for (auto id : added.holders) self->registry.remove(id);
            added = self->registry.add(registration());
        }
    }
    if (added.result == HostRegistry::Added::IdInUse) {
        co_await refuse(self, conn, stream, RejectCode::IdInUse, client,
                        fmt::format("registration of {}", host->name()));
        co_return;
    }
    if (added.result == HostRegistry::Added::Replaced) {
        for (const auto& previous : holders_of({added.replaced_session})) {
            self->log.info(fmt::format("{} replaces its earlier registration", host->name()));
            depart(self, previous, here);
        }
    }
    {
        std::lock_guard lock(self->mutex);
        self->hosts[host->id] = host;
        ++self->counters.hosts;
        self->registrations.hold(client.source, host->number);
        host->holds_number = true;
    }
    self->log.info(fmt::format("{} registered from {}", host->name(), client.label));

    struct Leave {
        const ImplPtr& self;
        const std::shared_ptr<HostSession>& host;
        ~Leave() { depart(self, host, host->executor); }
    } leave{self, host};

    auto waiting =
        co_await write_handshake(stream, ready_answer("host", RelayStatus::WaitingForPeer, client),
                                 host_file_version(*host));
    if (!waiting || !host->alive) co_return;
    {
        std::lock_guard lock(self->mutex);
        self->registry.set_waiting(host->id, true);
    }

    auto datagrams = spawn(here, host_datagrams(self, host));
    auto streams = spawn(here, refuse_streams(conn));
    auto alive = spawn(here, watch_silence(self, conn, host->name()));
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
            run_there(viewer->executor, host->executor,
                      [host] { host->conn.close(0, "session ended"); });
            co_return;
        }
        ++self->counters.frames;
    }
}

asio::awaitable<void> viewer_datagrams(ImplPtr self, std::shared_ptr<HostSession> host,
                                       std::shared_ptr<ViewerSession> viewer) {
    for (;;) {
        auto d = co_await viewer->conn.recv_datagram();
        if (!d) co_return;
        if (d->empty()) {
            ++self->counters.empty_datagrams;
            continue;
        }
        if (!host->alive || host->paired() != viewer || !viewer->forwarding) continue;
        pass_datagram(self, viewer->executor, host->conn, host->executor, host->datagrams_queued,
                      host->datagram_leg, std::move(*d));
    }
}

// One direction of a joined file stream, on the thread of `from`; a clean end is passed on as
// one. `to` may belong to the other side's thread.
asio::awaitable<void> file_frames(ImplPtr self, QuicStream from, std::shared_ptr<QuicStream> to) {
    const auto here = from.get_executor();
    const auto there = to->get_executor();
    const auto end_to = [&](bool clean) {
        run_there(here, there, [to, clean] {
            if (clean)
                (void)to->finish();
            else
                to->reset(0);
        });
    };
    Bytes buffer(kRelayChunk);
    for (;;) {
        auto start = co_await read_frame_start(from);
        if (!start) {
            end_to(false);
            co_return;
        }
        if (!*start) {
            end_to(true);
            co_return;
        }
        auto r = co_await pass_frame(from, **start, to.get(), buffer, false);
        if (!r.source || !r.delivered) {
            end_to(false);
            from.reset(0);
            co_return;
        }
        ++self->counters.frames;
    }
}

// Joins the viewer's file stream with a stream that the server opens to the host: the
// preamble first (checked, then written anew), then frames both ways. Viewer's thread.
asio::awaitable<void> join_file_streams(ImplPtr self, std::shared_ptr<HostSession> host,
                                        std::shared_ptr<FileBridge> bridge) {
    std::array<std::uint8_t, kFilePreamble.size()> preamble{};
    std::shared_ptr<QuicStream> viewer_side = bridge->viewer_side;
    auto got = co_await race_time_limit(viewer_side->read_exact(preamble), kFilePreambleLimit,
                                        ErrorKind::TimedOut, "timed out");
    if (!got || std::memcmp(preamble.data(), kFilePreamble.data(), preamble.size()) != 0) {
        viewer_side->reset(0);
        co_return;
    }
    viewer_side->set_priority(kFileStreamPriority);
    if (!host->alive) co_return;
    auto opened =
        co_await run_on(host->executor, host->conn.open_bidi_stream(kFileStreamPriority));
    if (!opened) {
        viewer_side->reset(0);
        co_return;
    }
    auto host_side = make_owned_by<QuicStream>(host->executor, std::move(*opened));
    bridge->host_side = host_side;
    if (!co_await write_to(*host_side, preamble)) {
        bridge->reset();
        co_return;
    }
    auto up = spawn(bridge->viewer_executor, file_frames(self, *viewer_side, host_side));
    auto down = spawn(bridge->viewer_executor,
                      run_on(host->executor, file_frames(self, *host_side, viewer_side)));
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
        bridge->viewer_side = make_owned_by<QuicStream>(viewer->executor, std::move(*s));
        join = spawn(viewer->executor, join_file_streams(self, host, bridge));
    }
}

// Runs one pairing until the viewer leaves (or is kicked) or the host goes, then tells a
// host that stays that it waits again. Viewer's thread.
asio::awaitable<void> run_pair(ImplPtr self, std::shared_ptr<HostSession> host,
                               std::shared_ptr<ViewerSession> viewer, bool files) {
    Notify wake;
    const auto here = viewer->executor;
    host->pair(viewer, wake);
    viewer->forwarding = true;
    ++self->counters.pairs;
    ++self->counters.pairings;
    if (host->executor != here) ++self->counters.cross_thread_pairings;
    self->log.info(fmt::format("viewer {} paired with {}", viewer->client.label, host->name()));

    auto bridge = make_owned_by<FileBridge>(here);
    bridge->viewer_executor = here;
    bridge->host_executor = host->executor;
    auto frames = spawn(here, viewer_frames(self, host, viewer), wake);
    auto datagrams = spawn(here, viewer_datagrams(self, host, viewer));
    auto streams = spawn(here, viewer_streams(self, host, viewer, files, bridge));
    auto alive = spawn(here, watch_silence(self, viewer->conn, "viewer " + viewer->client.label));
    while (!frames.finished() && host->alive) (void)co_await wake.async_wait();

    viewer->forwarding = false;
    alive.abort();
    streams.abort();
    datagrams.abort();
    frames.abort();
    bridge->reset();
    --self->counters.pairs;
    viewer->conn.close(0, viewer->kicked ? kKickReason
                          : host->alive  ? std::string_view("session ended")
                                         : std::string_view("host left"));
    if (!host->alive || !host->unpair(viewer)) co_return;
    self->log.info(fmt::format("viewer {} left {}", viewer->client.label, host->name()));
    // A host learns that its viewer is gone from the relay, so it can reset and wait again.
    auto told = co_await run_on(
        host->executor,
        write_handshake(host->stream,
                        ready_answer("host", RelayStatus::WaitingForPeer, host->client),
                        host_file_version(*host)));
    if (!told) {
        run_there(here, host->executor, [host] { host->conn.close(0, "session ended"); });
        co_return;
    }
    if (host->alive) {
        std::lock_guard lock(self->mutex);
        self->registry.set_waiting(host->id, true);
    }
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
    const auto here = conn.get_executor();
    std::optional<RejectCode> refusal;
    std::shared_ptr<HostSession> host;
    {
        std::lock_guard lock(self->mutex);
        if (self->failed_by_source.exceeded(client.source, now) ||
            self->failed_by_number.exceeded(p.access_id, now)) {
            refusal = RejectCode::RateLimited;
        } else {
            auto found = self->registry.find_for_viewer(p.access_id, p.auth_token);
            auto it = self->hosts.find(found.session);
            if (found.result == HostRegistry::Found::Waiting && it == self->hosts.end())
                found.result = HostRegistry::Found::NoMatch;
            if (found.result == HostRegistry::Found::NoMatch) {
                self->failed_by_source.record(client.source, now);
                self->failed_by_number.record(p.access_id, now);
                refusal = RejectCode::AuthenticationFailed;
            } else if (found.result == HostRegistry::Found::Busy) {
                refusal = RejectCode::Busy;
            } else {
                host = it->second;
                self->registry.set_waiting(host->id, false);
            }
        }
    }
    if (refusal) {
        co_await refuse(self, conn, stream, *refusal, client, what);
        co_return;
    }
    const auto wait_again = [&] {
        if (!host->alive) return;
        std::lock_guard lock(self->mutex);
        self->registry.set_waiting(host->id, true);
    };
    auto viewer = make_owned_by<ViewerSession>(here);
    viewer->executor = here;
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
        wait_again();
        conn.close(0, "session ended");
        co_return;
    }

    RelayReady to_host = ready_answer("host", RelayStatus::Connected, host->client);
    // The host shows this number; only a well-formed number is passed on.
    if (p.viewer_number && is_valid_device_number(*p.viewer_number))
        to_host.viewer_number = p.viewer_number;
    if (host->observe_peer) to_host.peer_observed_addr = client.observed_v4();
    auto told_host =
        co_await run_on(host->executor, write_handshake(host->stream, to_host, files));
    if (!told_host) run_there(here, host->executor, [host] { host->conn.close(0, "session ended"); });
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
    asio::steady_timer watchdog(conn.get_executor());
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

// Each endpoint's connections are served on its own thread.
asio::awaitable<void> accept_connections(ImplPtr self, QuicServer quic) {
    for (;;) {
        auto conn = co_await quic.accept();
        if (!conn || self->stopped) co_return;
        const auto ex = conn->get_executor();
        self->detach(ex, serve_connection(self, std::move(*conn)));
    }
}

std::shared_ptr<const QuicServerConfig> quic_config(const ServerLimits& limits,
                                                    std::shared_ptr<const TlsServerIdentity> id,
                                                    std::weak_ptr<Impl> weak) {
    auto cfg = std::make_shared<QuicServerConfig>();
    cfg->max_handshakes_per_source = limits.max_handshakes_per_source;
    cfg->retry_above_handshakes = limits.retry_above_handshakes;
    // Tunnelled clients all arrive from loopback sockets: they count by their TCP address.
    cfg->source_of = [weak](const asio::ip::udp::endpoint& from) {
        if (auto self = weak.lock(); self && self->tunnel && from.address().is_loopback())
            if (auto tcp = self->tunnel.client_address(from)) return source_key(tcp->address());
        return source_key(from.address());
    };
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
    return start(std::span<const asio::any_io_executor>(&executor, 1), options, std::move(log));
}

Result<std::shared_ptr<RelayServer>> RelayServer::start(
    std::span<const asio::any_io_executor> executors, const ServerOptions& options,
    ServerLog log) {
    auto identity = server_identity_from_files(options.certificate, options.private_key);
    if (!identity)
        return fail(identity.error().kind,
                    fmt::format("certificate or key: {}", identity.error().text));
    return start(executors, options, std::move(*identity), std::move(log));
}

Result<std::shared_ptr<RelayServer>> RelayServer::start(
    asio::any_io_executor executor, const ServerOptions& options,
    std::shared_ptr<const TlsServerIdentity> identity, ServerLog log) {
    return start(std::span<const asio::any_io_executor>(&executor, 1), options,
                 std::move(identity), std::move(log));
}

Result<std::shared_ptr<RelayServer>> RelayServer::start(
    std::span<const asio::any_io_executor> executors, const ServerOptions& options,
    std::shared_ptr<const TlsServerIdentity> identity, ServerLog log) {
    if (executors.empty()) return fail(ErrorKind::InvalidInput, "no executor");
    const asio::any_io_executor executor = executors.front();
    auto impl = std::make_shared<Impl>(executor, options, std::move(log));
    auto quic = QuicServer::bind_group(executors, options.quic,
                                       quic_config(options.limits, identity, impl));
    if (!quic) return fail(quic.error().kind, fmt::format("quic: {}", quic.error().text));
    impl->quic = std::move(*quic);
    impl->endpoints.quic = impl->quic.front().local_endpoint();
    if (options.tunnel) {
        TunnelServerConfig tc;
        tc.identity = identity;
        tc.max_tunnels = options.limits.max_tunnels;
        tc.max_tunnels_per_source = options.limits.max_tunnels_per_source;
        tc.first_frame_limit = options.limits.request_timeout;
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
    for (const auto& q : impl->quic) impl->detach(q.get_executor(), accept_connections(impl, q));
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
std::size_t RelayServer::quic_handshakes() const {
    return impl_->quic.front().group_handshake_count();
}
std::uint64_t RelayServer::quic_retries() const {
    std::uint64_t n = 0;
    for (const auto& q : impl_->quic) n += q.retry_count();
    return n;
}
std::size_t RelayServer::tunnels() const {
    return impl_->tunnel.tunnel_count();
}
std::uint64_t RelayServer::refused_tunnels() const {
    return impl_->tunnel.refused_count();
}

}  // namespace qm::server
