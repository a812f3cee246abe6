#pragma once
// A QUIC connection (client or server side) and its bidirectional streams, driven by Asio on the
// io_context of the socket it was made with. Every object here belongs to that one io_context:
// call it only from that io_context's thread. Every awaitable operation honours Asio
// cancellation: a cancelled operation completes at once with cancelled_error() and releases
// what it holds (bytes already copied into a stream stay written). Buffers passed to an
// operation must stay valid until it completes. As with every Asio awaitable, awaiting one of
// these from a coroutine that was already cancelled throws in the caller; our operations
// themselves report cancellation as a value.
//
// Handles are cheap to copy. A connection is closed (application code 0, no reason) when the
// last QuicConnection handle of it is dropped, and a client's socket is closed with it; streams
// do not keep their connection open. Drop every handle before its io_context is destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "quic/config.h"
#include "quic/errors.h"

namespace qm {

namespace quic_detail {
class ConnCore;
class StreamCore;
struct StreamHandle;
struct ConnHandle;
}  // namespace quic_detail

// Priorities of the streams this program opens: higher goes first. Streams above zero also go
// ahead of datagrams; datagrams go ahead of streams at zero or below.
inline constexpr int kControlStreamPriority = 8;
inline constexpr int kFileStreamPriority = -8;

// Connection statistics since the connection began.
struct QuicStats {
    std::chrono::nanoseconds smoothed_rtt{0};  // the initial estimate until the first sample
    std::chrono::nanoseconds min_rtt{0};       // 0 until the first sample
    std::chrono::nanoseconds latest_rtt{0};
    std::uint64_t cwnd = 0;  // congestion window, bytes
    std::uint64_t bytes_in_flight = 0;
    std::uint64_t udp_bytes_sent = 0;
    std::uint64_t udp_bytes_received = 0;
    std::uint64_t udp_datagrams_sent = 0;  // one per UDP datagram (packets may coalesce)
    std::uint64_t udp_datagrams_received = 0;
    // Packets declared lost: stream-frame losses over all streams plus lost DATAGRAM frames
    // (ACK-only packets are never declared lost).
    std::uint64_t lost_packets = 0;
    std::uint64_t lost_datagrams = 0;
    std::uint64_t congestion_events = 0;
    std::size_t current_mtu = 0;                     // current largest UDP payload of the path
    std::uint64_t datagrams_dropped_on_receive = 0;  // received buffer full: oldest dropped
};

// How and by whom a connection ended.
struct QuicCloseInfo {
    enum class Kind {
        LocalClose,       // close() here, or the last handle dropped
        PeerClose,        // CONNECTION_CLOSE from the peer
        IdleTimeout,      // nothing heard for the idle timeout
        HandshakeFailed,  // TLS or handshake failure, a handshake timeout or the connect time limit
        ProtocolError,    // the QUIC library found a fault and closed
    };
    Kind kind = Kind::LocalClose;
    bool application = false;  // code is an application error code (else a transport code)
    std::uint64_t code = 0;
    std::string reason;  // the close reason text, as sent or received
};

// The parameters in force on this connection, read back from the QUIC library where it holds
// them (local transport parameters) and from this layer where the limits live here.
struct QuicLocalParams {
    std::chrono::nanoseconds max_idle_timeout{0};
    std::optional<std::chrono::nanoseconds> keep_alive_interval;
    std::uint64_t initial_max_streams_bidi = 0;
    std::uint64_t initial_max_streams_uni = 0;
    std::uint64_t initial_max_stream_data_bidi_local = 0;
    std::uint64_t initial_max_stream_data_bidi_remote = 0;
    std::uint64_t initial_max_stream_data_uni = 0;
    std::uint64_t initial_max_data = 0;
    std::uint64_t max_datagram_frame_size = 0;
    std::uint64_t send_window = 0;
    std::chrono::nanoseconds initial_rtt{0};
    std::size_t initial_mtu = 0;
    std::size_t max_udp_payload_size = 0;
    std::size_t datagram_receive_buffer = 0;
    std::size_t datagram_send_buffer = 0;
    CongestionControl congestion_control = CongestionControl::Cubic;
    bool alpn_offered = false;
    bool client_certificate = false;
    std::string tls_version;  // e.g. "TLS1.3"
};

// One bidirectional stream. At most one reader and one writer may use it at a time (they may
// be two different coroutines). Dropping the last handle finishes the sending side (what was
// written still goes out) and stops the receiving side if the peer has not finished it.
class QuicStream {
public:
    QuicStream() = default;
    explicit operator bool() const { return handle_ != nullptr; }

    std::int64_t id() const;
    // The executor of the stream's connection: the one thread its operations belong to.
    asio::any_io_executor get_executor() const;

    // Reads at least one byte into out; 0 means the peer finished the stream and every byte was
    // read. Errors: the peer reset the stream, the connection ended, cancellation.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) const;

    // Fills out completely. A stream that ends first fails with kind UnexpectedEof. When
    // cancelled, the bytes read so far are consumed (the stream is then out of step).
    asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) const;

    // Copies all of data into the stream's send buffer, waiting while the connection's send
    // window is full (back-pressure). Streams above priority zero may go 1 MiB beyond the
    // window, so that bulk data never holds a control message back. When cancelled, the bytes
    // copied so far stay written.
    asio::awaitable<Result<void>> write_all(ByteView data) const;

    // Ends the sending side after what was written; later writes fail.
    Result<void> finish() const;

    // Abandons both directions with an application error code (RESET_STREAM and
    // STOP_SENDING); pending and later operations on this stream fail.
    void reset(std::uint64_t code) const;

    // Abandons only the receiving side (STOP_SENDING).
    void stop_reading(std::uint64_t code) const;

    // Completes once the peer acknowledged everything written, the FIN included when finish()
    // was called; fails when the stream or the connection ended first.
    asio::awaitable<Result<void>> wait_acknowledged() const;

    void set_priority(int priority) const;
    int priority() const;

    // Bytes received and not yet read.
    std::size_t readable_bytes() const;

private:
    friend class quic_detail::ConnCore;
    friend class QuicConnection;
    explicit QuicStream(std::shared_ptr<quic_detail::StreamHandle> handle)
        : handle_(std::move(handle)) {}
    std::shared_ptr<quic_detail::StreamHandle> handle_;
};

class QuicConnection {
public:
    QuicConnection() = default;
    explicit operator bool() const { return handle_ != nullptr; }

    // Opens a stream, waiting while the peer's stream-count credit is used up.
    asio::awaitable<Result<QuicStream>> open_bidi_stream(int priority = 0) const;

    // Waits for the next stream the peer opened.
    asio::awaitable<Result<QuicStream>> accept_bidi_stream() const;

    // Queues one unreliable datagram and returns at once. Refused when it is empty, when the
    // peer takes no datagrams, when it is larger than max_datagram_size(), when the send buffer has
    // no room for it, or when the connection is not open. Never waits.
    Result<void> send_datagram(ByteView data) const;

    // Waits for the next received datagram (received datagrams wait in a bounded buffer; when
    // it is full the oldest are dropped).
    asio::awaitable<Result<Bytes>> recv_datagram() const;
    std::optional<Bytes> try_recv_datagram() const;

    // The largest datagram that fits one packet on the current path and the peer's limit; none
    // while the handshake runs, when the peer takes no datagrams, or after the end.
    std::optional<std::size_t> max_datagram_size() const;

    // Free bytes in the datagram send buffer.
    std::size_t datagram_send_buffer_space() const;

    QuicStats stats() const;
    QuicLocalParams local_params() const;

    // Sends a PING after this much silence in both directions from now on; none turns the
    // keep-alive off. A live peer answers every PING, so last_received() then tells how long
    // the peer has been silent.
    void set_keep_alive(std::optional<std::chrono::milliseconds> interval) const;
    // When the last packet of the peer was read (the connection's start before any).
    std::chrono::steady_clock::time_point last_received() const;

    // Closes with an application error code and a reason (sent to the peer, at most 1024 bytes
    // of it). Pending operations fail; later calls do nothing.
    void close(std::uint64_t code, std::string_view reason) const;

    // Completes once the connection ended (for any reason).
    asio::awaitable<void> wait_closed() const;

    bool is_closed() const;
    // How the connection ended; none while it runs.
    std::optional<QuicCloseInfo> close_info() const;
    // The error that operations fail with once the connection ended.
    std::optional<Error> close_error() const;

    bool is_server() const;
    asio::ip::udp::endpoint local_endpoint() const;
    asio::ip::udp::endpoint remote_endpoint() const;
    asio::any_io_executor get_executor() const;

    // Client connections only: sends a raw UDP datagram from the connection's own socket, for
    // protocols that share the socket with QUIC (see QuicConnectOptions::intercept). True when
    // it went, false when the socket's buffer is full for now (see when_raw_writable).
    Result<bool> send_raw_udp(const asio::ip::udp::endpoint& to, ByteView data) const;
    // Calls ready once the connection's socket can take a datagram again; at once when the
    // connection is gone.
    void when_raw_writable(std::function<void()> ready) const;

    // Keeps resource alive as long as a handle of this connection lives; it is released after
    // the connection was closed and its socket shut (for example a tunnel task's guard).
    void attach(std::shared_ptr<void> resource) const;

private:
    friend class quic_detail::ConnCore;
    explicit QuicConnection(std::shared_ptr<quic_detail::ConnHandle> handle)
        : handle_(std::move(handle)) {}
    std::shared_ptr<quic_detail::ConnHandle> handle_;
};

struct QuicConnectOptions {
    // The handshake must complete within this time; else the attempt fails with kind TimedOut
    // and the text "deadline has elapsed".
    std::chrono::milliseconds time_limit{4'000};
    // Called for every datagram that reaches the client socket before QUIC sees it; returning
    // true takes the datagram out of QUIC's receive path.
    std::function<bool(const asio::ip::udp::endpoint& from, ByteView data)> intercept;
};

// Connects a QUIC client on the given bound UDP socket (its executor drives the connection) to
// server, checking the certificate against server_name with only the configured roots. The
// socket is closed on every failure. Datagrams from addresses other than server are dropped.
asio::awaitable<Result<QuicConnection>> quic_connect(asio::ip::udp::socket socket,
                                                     asio::ip::udp::endpoint server,
                                                     std::string server_name,
                                                     std::shared_ptr<const QuicClientConfig> config,
                                                     QuicConnectOptions options = {});

// As above on a new socket bound to 0.0.0.0:0 (or [::]:0 for an IPv6 server) on executor.
asio::awaitable<Result<QuicConnection>> quic_connect(asio::any_io_executor executor,
                                                     asio::ip::udp::endpoint server,
                                                     std::string server_name,
                                                     std::shared_ptr<const QuicClientConfig> config,
                                                     QuicConnectOptions options = {});

}  // namespace qm
