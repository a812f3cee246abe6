#pragma once
// Scripted clients of the relay server on our QUIC engine, speaking to it as the program does
// (records from records/server_records.h, proofs from the access key), and the server program
// in a child process. Shared by the server tests and the server benchmark; no test framework.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/secret.h"
#include "quic/connection.h"
#include "quic/stream_frame.h"
#include "quic/tls_stream.h"
#include "records/server_records.h"
#include "runtime/task.h"
#include "secure_session/access_key.h"
#include "tunnel/tls_tunnel.h"

extern char** environ;

namespace qm::server_test {

inline asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

inline const std::string kLoopback = "127.0.0.1";

// An access key made up for a test (the server only ever sees proofs derived from it).
inline Key32 test_key(std::uint8_t seed) {
    Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

inline std::array<std::uint8_t, 32> proof_of(const Key32& key, std::string_view number) {
    AccessProof p = compute_access_proof(key, number);
    std::array<std::uint8_t, 32> out{};
    std::copy(p.data(), p.data() + 32, out.begin());
    return out;
}

inline std::array<std::uint8_t, 32> owner(std::uint8_t seed) {
    std::array<std::uint8_t, 32> t{};
    t.fill(seed);
    return t;
}

inline RelayRequest host_request(const std::string& number, const Key32& key, std::uint8_t slot = 0,
                                 std::uint8_t owner_seed = 7, bool observe = false) {
    RelayRequest r;
    r.request.access_id = number;
    r.request.device_id = "host-00000000000000000000000000000000";
    r.request.intent = PresenceIntent::RegisterHost;
    r.request.auth_token = proof_of(key, number);
    r.request.host_slot = HostSlot{slot, owner(owner_seed)};
    r.observe_paired_peer = observe;
    r.file_stream_version = kFileStreamVersion;
    return r;
}

inline RelayRequest viewer_request(const std::string& number, const Key32& key,
                                   std::string viewer_number = "3100", bool observe = false) {
    RelayRequest r;
    r.request.access_id = number;
    r.request.device_id = "pc-1234567";
    r.request.intent = PresenceIntent::ConnectToHost;
    r.request.auth_token = proof_of(key, number);
    r.request.viewer_number = std::move(viewer_number);
    r.observe_paired_peer = observe;
    r.file_stream_version = kFileStreamVersion;
    return r;
}

// One client connection with its session stream.
struct Peer {
    QuicConnection conn;
    QuicStream stream;
};

// Connects from local_ip (any 127.x address) to server.
inline asio::awaitable<Result<QuicConnection>> connect_from(
    asio::ip::udp::endpoint server, std::shared_ptr<const QuicClientConfig> config,
    std::string local_ip = kLoopback) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(ex);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind({asio::ip::make_address(local_ip), 0}, ec);
    if (ec) co_return fail(ErrorKind::Other, ec.message());
    co_return co_await quic_connect(std::move(socket), server, kLoopback, std::move(config));
}

inline asio::awaitable<Result<Peer>> open_peer(asio::ip::udp::endpoint server,
                                               std::shared_ptr<const QuicClientConfig> config,
                                               std::string local_ip = kLoopback) {
    auto conn = co_await connect_from(server, std::move(config), std::move(local_ip));
    if (!conn) co_return fail(conn.error());
    auto stream = co_await conn->open_bidi_stream(kControlStreamPriority);
    if (!stream) co_return fail(stream.error());
    co_return Peer{*conn, *stream};
}

inline asio::awaitable<Result<Handshake>> next_handshake(const QuicStream& stream) {
    auto frame = co_await read_stream_frame(stream);
    if (!frame) co_return fail(frame.error());
    co_return parse_handshake(*frame);
}

// Writes the request and reads the server's answer.
inline asio::awaitable<Result<Handshake>> ask(const Peer& peer, const RelayRequest& request) {
    auto bytes = relay_request_to_vec(request);
    if (!bytes) co_return fail(bytes.error());
    if (auto w = co_await write_stream_frame(peer.stream, *bytes); !w) co_return fail(w.error());
    co_return co_await next_handshake(peer.stream);
}

inline const RelayReady* ready_of(const Result<Handshake>& h) {
    return h ? std::get_if<RelayReady>(&h->response) : nullptr;
}

// The refusal code of an answer, or none.
inline std::optional<RejectCode> refusal_of(const Result<Handshake>& h) {
    if (!h) return std::nullopt;
    if (auto r = std::get_if<RelayReject>(&h->response)) return r->code;
    return std::nullopt;
}

inline std::string status_text(const Result<Handshake>& h) {
    if (!h) return "error: " + h.error().text;
    if (auto r = std::get_if<RelayReject>(&h->response))
        return std::string("rejected ") +
               std::string(json::layout_of<RejectCode>.names[static_cast<std::size_t>(r->code)]);
    if (auto r = std::get_if<RelayReady>(&h->response))
        return r->status == RelayStatus::Connected ? "ready Connected" : "ready WaitingForPeer";
    return "hosts";
}

// Registers a host and checks that it waits.
inline asio::awaitable<Result<Peer>> registered_host(asio::ip::udp::endpoint server,
                                                     std::shared_ptr<const QuicClientConfig> cfg,
                                                     RelayRequest request) {
    auto peer = co_await open_peer(server, cfg);
    if (!peer) co_return fail(peer.error());
    auto answer = co_await ask(*peer, request);
    if (status_text(answer) != "ready WaitingForPeer")
        co_return fail(ErrorKind::Other, "host not registered: " + status_text(answer));
    co_return *peer;
}

// Connects a viewer and checks that it is paired; the host's pairing answer is read as well.
inline asio::awaitable<Result<Peer>> paired_viewer(asio::ip::udp::endpoint server,
                                                   std::shared_ptr<const QuicClientConfig> cfg,
                                                   RelayRequest request, const Peer& host,
                                                   std::string local_ip = kLoopback) {
    auto peer = co_await open_peer(server, cfg, std::move(local_ip));
    if (!peer) co_return fail(peer.error());
    auto answer = co_await ask(*peer, request);
    if (status_text(answer) != "ready Connected")
        co_return fail(ErrorKind::Other, "viewer not paired: " + status_text(answer));
    auto told = co_await next_handshake(host.stream);
    if (status_text(told) != "ready Connected")
        co_return fail(ErrorKind::Other, "host not told: " + status_text(told));
    co_return *peer;
}

// One listing query as the presence client makes it: "[number]" when listed, "[]" when not,
// "rejected <code>" or an error text otherwise.
inline asio::awaitable<std::string> list_hosts(asio::ip::udp::endpoint server,
                                               std::shared_ptr<const QuicClientConfig> cfg,
                                               std::string number,
                                               std::array<std::uint8_t, 32> proof,
                                               std::string local_ip = kLoopback) {
    auto peer = co_await open_peer(server, std::move(cfg), std::move(local_ip));
    if (!peer) co_return "connect failed: " + peer.error().text;
    PresenceRequest q;
    q.access_id = number;
    q.device_id = "host-00000000000000000000000000000000";
    q.intent = PresenceIntent::ListHosts;
    q.auth_token = proof;
    Bytes bytes;
    write_presence_request(q, bytes);
    if (!co_await write_stream_frame(peer->stream, bytes)) co_return "write failed";
    auto frame = co_await read_stream_frame(peer->stream);
    if (!frame) co_return "read failed";
    peer->conn.close(0, "presence complete");
    auto answer = read_relay_response(*frame);
    if (!answer) co_return answer.error().text;
    if (auto r = std::get_if<RelayReject>(&*answer))
        co_return std::string("rejected ") +
            std::string(json::layout_of<RejectCode>.names[static_cast<std::size_t>(r->code)]);
    auto hosts = std::get_if<RelayHosts>(&*answer);
    if (!hosts) co_return "not a hosts answer";
    std::string out = "[";
    for (const auto& n : hosts->numbers) out += n;
    co_return out + "]";
}

// A frame of n bytes whose content depends on its index, so order and content can be checked.
inline Bytes numbered_frame(std::size_t index, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>('a' + (index * 7 + i) % 26);
    return b;
}

// Waits until the connection is closed, at most limit; its close info then.
inline asio::awaitable<std::optional<QuicCloseInfo>> closed_within(
    const QuicConnection& conn, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!conn.is_closed() && std::chrono::steady_clock::now() < until)
        co_await pause_for(std::chrono::milliseconds(20));
    co_return conn.close_info();
}

// A TCP connection to `to` from local_ip.
inline asio::awaitable<Result<asio::ip::tcp::socket>> tcp_from(asio::ip::tcp::endpoint to,
                                                               std::string local_ip) {
    asio::ip::tcp::socket tcp(co_await asio::this_coro::executor);
    std::error_code ec;
    tcp.open(asio::ip::tcp::v4(), ec);
    if (!ec) tcp.bind({asio::ip::make_address(local_ip), 0}, ec);
    if (ec) co_return fail(ErrorKind::Other, ec.message());
    co_await tcp.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::Other, ec.message());
    co_return std::move(tcp);
}

// A QUIC connection through the TLS tunnel on tcp (connected to the relay's tunnel), as the
// program makes it.
inline asio::awaitable<Result<QuicConnection>> quic_over_tunnel(asio::ip::tcp::socket tcp,
                                                                std::string ca_pem,
                                                                std::shared_ptr<const QuicClientConfig> cfg) {
    auto ex = co_await asio::this_coro::executor;
    auto trust = trust_from_pem(ca_pem);
    if (!trust) co_return fail(trust.error());
    auto tls = co_await tls_connect(std::move(tcp), kLoopback, *trust);
    if (!tls) co_return fail(tls.error());
    const asio::ip::udp::endpoint lo(asio::ip::make_address(kLoopback), 0);
    asio::ip::udp::socket quic_socket(ex, lo);
    asio::ip::udp::socket tunnel_socket(ex, lo);
    const auto quic_side = quic_socket.local_endpoint();
    const auto tunnel_side = tunnel_socket.local_endpoint();
    auto task = std::make_shared<TaskHandle<Result<void>>>(
        spawn(ex, run_tls_tunnel(*tls, std::move(tunnel_socket), quic_side)));
    auto conn = co_await quic_connect(std::move(quic_socket), tunnel_side, kLoopback, cfg);
    if (!conn) co_return fail(conn.error());
    conn->attach(task);
    co_return *conn;
}

// A QUIC connection through the TLS tunnel from local_ip, as the program makes it.
inline asio::awaitable<Result<Peer>> tunnelled_peer(asio::ip::tcp::endpoint tunnel,
                                                    std::string ca_pem,
                                                    std::shared_ptr<const QuicClientConfig> cfg,
                                                    std::string local_ip) {
    auto tcp = co_await tcp_from(tunnel, local_ip);
    if (!tcp) co_return fail(tcp.error());
    auto conn = co_await quic_over_tunnel(std::move(*tcp), std::move(ca_pem), std::move(cfg));
    if (!conn) co_return fail(conn.error());
    auto stream = co_await conn->open_bidi_stream(kControlStreamPriority);
    if (!stream) co_return fail(stream.error());
    co_return Peer{*conn, *stream};
}

// The first datagrams of n client connections (each with its own connection ids), caught on a
// socket that never answers: what a client that sends nothing but first flights sends. Made
// in batches, so that the catching socket's buffer never overflows.
inline std::vector<Bytes> first_flights(std::shared_ptr<const QuicClientConfig> client,
                                        std::size_t n) {
    asio::io_context io{1};
    asio::ip::udp::socket catcher(io, {asio::ip::make_address(kLoopback), 0});
    const int room = 16 << 20;  // root may go past the system's default
    ::setsockopt(catcher.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    const auto to = catcher.local_endpoint();
    // By destination connection id: a client's repeated first flight counts once.
    std::map<std::string, Bytes> caught;
    while (caught.size() < n) {
        const std::size_t want = std::min<std::size_t>(n, caught.size() + 512);
        const std::size_t batch = want - caught.size();
        auto left = std::make_shared<std::size_t>(batch);
        for (std::size_t i = 0; i < batch; ++i) {
            asio::co_spawn(
                io,
                [](asio::ip::udp::endpoint to, std::shared_ptr<const QuicClientConfig> cfg,
                   std::shared_ptr<std::size_t> left,
                   asio::ip::udp::socket& catcher) -> asio::awaitable<void> {
                    asio::ip::udp::socket s(co_await asio::this_coro::executor,
                                            {asio::ip::make_address(kLoopback), 0});
                    QuicConnectOptions o;
                    // Long enough for a busy machine to send the first flight at all.
                    o.time_limit = std::chrono::milliseconds(2000);
                    (void)co_await quic_connect(std::move(s), to, kLoopback, cfg, o);
                    if (--*left == 0) catcher.cancel();
                }(to, client, left, catcher),
                asio::detached);
        }
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::array<std::uint8_t, 65536> buf{};
                while (caught.size() < want) {
                    asio::ip::udp::endpoint from;
                    std::error_code ec;
                    const std::size_t got = co_await catcher.async_receive_from(
                        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                    if (got < 6 || got < 6u + buf[5]) continue;
                    caught.try_emplace(std::string(buf.begin() + 6, buf.begin() + 6 + buf[5]),
                                       buf.data(), buf.data() + got);
                }
            },
            asio::detached);
        io.run_for(std::chrono::seconds(60));
        io.restart();
        if (caught.size() < want) break;
    }
    std::vector<Bytes> out;
    for (auto& [id, d] : caught) out.push_back(std::move(d));
    return out;
}

inline void send_each(const std::vector<Bytes>& datagrams, asio::ip::udp::endpoint to,
                      const std::vector<std::string>& from) {
    asio::io_context io;
    std::vector<asio::ip::udp::socket> sockets;
    for (const auto& ip : from)
        sockets.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    for (std::size_t i = 0; i < datagrams.size(); ++i)
        sockets[i % sockets.size()].send_to(asio::buffer(datagrams[i]), to);
}

// quillmarch-server in a child process; its standard output is read until "ready".
class ServerProcess {
public:
    ServerProcess(std::string program, std::vector<std::string> args) {
        args.insert(args.begin(), std::move(program));
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The lines before "ready" ("quic 127.0.0.1:1234", ...) as name -> address; empty when
    // the program did not get ready within limit.
    std::map<std::string, std::string> bound(std::chrono::milliseconds limit) {
        std::map<std::string, std::string> lines;
        std::string pending;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return {};
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "ready") return lines;
                const auto space = line.find(' ');
                if (space != std::string::npos)
                    lines[line.substr(0, space)] = line.substr(space + 1);
            }
        }
        return {};
    }

    // The peak and the present resident size of the process, KiB (0 when unknown).
    unsigned long peak_kib() const { return status_kib("VmHWM:"); }
    unsigned long resident_kib() const { return status_kib("VmRSS:"); }

    // Sends SIGTERM and waits for the exit; the exit status, or -1 when it took over limit.
    int terminate(std::chrono::milliseconds limit) {
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    unsigned long status_kib(std::string_view key) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
        return 0;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
};

// "127.0.0.1:1234" as printed by the program.
inline asio::ip::udp::endpoint udp_endpoint_of(const std::string& text) {
    const auto colon = text.rfind(':');
    return {asio::ip::make_address(text.substr(0, colon)),
            static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

}  // namespace qm::server_test
