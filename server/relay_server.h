#pragma once
// The presence and relay server: QUIC over UDP, the same QUIC through the TLS/TCP tunnel, and
// the UDP relay ping, on one executor or one QUIC endpoint per executor.
//
// A client opens one stream and sends one request frame. A host ("RegisterHost") registers its
// number and slot and waits; a viewer ("ConnectToHost") is paired with the host whose proof
// matches; a listing query ("ListHosts") is answered with the numbers it may know about. Once
// paired, every frame of either session stream goes to the other side unchanged and in order
// (the relay's own messages aside), the file streams of the two PCs are joined, and datagrams go
// both ways. Forwarding holds a bounded amount per direction: a side that does not drain holds
// the other back, and datagrams that cannot be taken are dropped.
//
// What the server itself says on a host's stream: a "ready" answer on registration
// ("WaitingForPeer"), on each pairing ("Connected", before the viewer's first frame), and after
// each viewer leaves ("WaitingForPeer" again). A viewer's frame that begins with "{" is never
// forwarded, so only the server can speak JSON to a host; "QMRELAYKICK1" from the host (never
// from a viewer) closes the viewer with the reason "host disconnected viewer".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/error.h"
#include "quic/config.h"
#include "server/server_log.h"
#include "server/server_options.h"

namespace qm::server {

struct RelayEndpoints {
    asio::ip::udp::endpoint quic;
    std::optional<asio::ip::tcp::endpoint> tunnel;
    std::optional<asio::ip::udp::endpoint> ping;
};

// Running totals, readable from any thread.
struct RelayCounters {
    std::atomic<std::uint64_t> connections{0};        // accepted so far
    std::atomic<std::uint64_t> open_connections{0};   // being served now
    std::atomic<std::uint64_t> refused{0};            // requests answered "rejected"
    std::atomic<std::uint64_t> closed_early{0};       // over a limit, or no request in time
    std::atomic<std::uint64_t> hosts{0};              // registered now
    std::atomic<std::uint64_t> pairs{0};              // paired now
    std::atomic<std::uint64_t> pairings{0};           // paired so far
    std::atomic<std::uint64_t> cross_thread_pairings{0};  // host and viewer on two threads
    std::atomic<std::uint64_t> frames{0};             // forwarded on session and file streams
    std::atomic<std::uint64_t> forged_frames{0};      // viewer frames beginning with "{" dropped
    std::atomic<std::uint64_t> datagrams{0};          // forwarded
    std::atomic<std::uint64_t> dropped_datagrams{0};  // the other side could not take them
    std::atomic<std::uint64_t> empty_datagrams{0};    // carried nothing: never forwarded
    std::atomic<std::uint64_t> kicks{0};
    std::atomic<std::uint64_t> wrong_listings{0};   // listings of online numbers, wrong proof
    std::atomic<std::uint64_t> silent_peers{0};     // hosts and viewers closed for silence
    std::atomic<std::uint64_t> replaced_silent{0};  // registrations taken over by the same key
};

class RelayServer {
public:
    // Loads the certificate, binds every listener of options (port 0 picks one) and starts
    // serving on executor. Errors name the listener or file that failed.
    static Result<std::shared_ptr<RelayServer>> start(asio::any_io_executor executor,
                                                      const ServerOptions& options, ServerLog log);

    // The same with a certificate already loaded.
    static Result<std::shared_ptr<RelayServer>> start(
        asio::any_io_executor executor, const ServerOptions& options,
        std::shared_ptr<const TlsServerIdentity> identity, ServerLog log);

    // On several executors, each run by its own thread: one QUIC endpoint per executor, all on
    // the address of options (the kernel spreads the clients over them), the tunnel and the
    // ping on the first one. A host and its viewer may be served by different threads.
    static Result<std::shared_ptr<RelayServer>> start(
        std::span<const asio::any_io_executor> executors, const ServerOptions& options,
        ServerLog log);
    static Result<std::shared_ptr<RelayServer>> start(
        std::span<const asio::any_io_executor> executors, const ServerOptions& options,
        std::shared_ptr<const TlsServerIdentity> identity, ServerLog log);

    ~RelayServer();

    const RelayEndpoints& endpoints() const;
    const RelayCounters& counters() const;

    // QUIC handshakes under way (over every endpoint), Retry packets sent so far; tunnels open
    // and tunnels refused at accept (read on the first executor's thread).
    std::size_t quic_handshakes() const;
    std::uint64_t quic_retries() const;
    std::size_t tunnels() const;
    std::uint64_t refused_tunnels() const;

    // Stops listening and closes every connection, each on its own thread; the tasks unwind
    // on their own. Any thread.
    void stop();

    struct Impl;

private:
    explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::server
