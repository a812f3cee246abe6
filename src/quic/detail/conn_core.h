#pragma once
// The engine behind QuicConnection and QuicStream: one ngtcp2 connection, its TLS session, its
// timer, its streams and datagram queues, and the write loop that schedules them. Everything
// runs on one io_context thread; ngtcp2 callbacks only record state and wake waiters, and every
// ngtcp2 write call happens from flush_now(), never inside a callback.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/detail/tls.h"
#include "quic/detail/udp_batch.h"
#include "quic/detail/waiter.h"

namespace qm::quic_detail {

inline constexpr std::size_t kCidLength = 18;
inline constexpr std::size_t kMaxCloseReason = 1024;

ngtcp2_tstamp now_ts();

class ConnCore;

// The UDP side a connection sends through: a client's own socket or a server endpoint.
class Transport {
public:
    using SendStatus = UdpSendStatus;
    virtual ~Transport() = default;
    // Sends packets laid out back to back in data (sizes in lens) to one destination; taken is
    // how many of the first ones went (see UdpSender::send).
    virtual SendStatus send_packets(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                                    std::span<const std::size_t> lens, std::size_t& taken) = 0;
    SendStatus send_packet(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                           std::size_t len) {
        std::size_t taken = 0;
        return send_packets(to, data, std::span<const std::size_t>(&len, 1), taken);
    }
    // Calls conn->on_writable() once the socket can take more.
    virtual void wait_writable(std::shared_ptr<ConnCore> conn) = 0;
    virtual void add_cid(ConnCore& conn, ByteView cid) = 0;
    virtual void remove_cid(ByteView cid) = 0;
    virtual void on_handshake_completed(ConnCore& conn) = 0;
    // The connection reached its final state; no packet will reach or leave it any more.
    virtual void on_closed(ConnCore& conn) = 0;
    virtual asio::ip::udp::endpoint local_endpoint() const = 0;
    // One datagram outside QUIC on the same socket: true when it went, false when the socket's
    // buffer is full for now, or the socket's error.
    virtual Result<bool> send_raw(const asio::ip::udp::endpoint& to, ByteView data) = 0;
    // Calls ready once the socket can take a datagram again (also when the wait fails, so that
    // the next send finds the socket's error).
    virtual void wait_raw_writable(std::function<void()> ready) = 0;
};

// One packet with one plain system call (answers outside any connection).
Transport::SendStatus send_udp(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                               const std::uint8_t* data, std::size_t len);

enum class ConnState { Handshaking, Open, Closing, Draining, Closed };

class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    StreamCore(std::shared_ptr<ConnCore> c, std::int64_t stream_id, bool local_stream)
        : conn(std::move(c)), id(stream_id), local(local_stream) {}

    std::shared_ptr<ConnCore> conn;
    std::int64_t id;
    bool local;
    int priority = 0;

    // Sending side: bytes stay in chunks until acknowledged (the library keeps pointers to them
    // for retransmission). Chunk buffers never move once allocated.
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t cap = 0;
        std::size_t len = 0;
    };
    std::deque<Chunk> chunks;
    std::uint64_t chunks_base = 0;       // stream offset of chunks.front()
    std::uint64_t written = 0;           // bytes appended
    std::uint64_t sent = 0;              // bytes handed to the library
    std::uint64_t acked = 0;             // contiguous acknowledged prefix
    std::size_t send_index = 0;          // chunk that holds offset `sent`
    std::uint64_t send_chunk_start = 0;  // stream offset of chunks[send_index]
    std::size_t loss_seen = 0;           // stream-frame losses already counted
    bool fin_requested = false;
    bool fin_sent = false;
    bool fin_acked = false;
    bool tx_closed = false;  // reset here, stopped by the peer, or the stream ended
    Error tx_error;          // why writes fail once tx_closed
    bool budget_released = false;
    bool in_send_queue = false;
    bool blocked = false;  // flow-control blocked in the current flush

    // Receiving side.
    std::deque<Bytes> rx;
    std::size_t rx_front = 0;  // bytes of rx.front() already read
    std::size_t rx_buffered = 0;
    bool rx_fin = false;
    bool rx_closed = false;  // reset by the peer, stopped here, or the connection ended
    Error rx_error;

    bool closed = false;  // the library closed the stream
    bool app_released = false;

    Waiter readable;
    Waiter acked_waiter;

    bool has_pending_send() const {
        return !tx_closed && (sent < written || (fin_requested && !fin_sent));
    }
    std::uint64_t unacked() const { return written - acked; }
};

// Owned by every QuicStream handle of one stream; the last one releases the stream.
struct StreamHandle {
    explicit StreamHandle(std::shared_ptr<StreamCore> c) : core(std::move(c)) {}
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;
    ~StreamHandle();
    std::shared_ptr<StreamCore> core;
};

// Owned by every QuicConnection handle of one connection; the last one closes it.
struct ConnHandle {
    explicit ConnHandle(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
    ConnHandle(const ConnHandle&) = delete;
    ConnHandle& operator=(const ConnHandle&) = delete;
    ~ConnHandle();
    std::shared_ptr<ConnCore> core;
    std::vector<std::shared_ptr<void>> attached;
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
    ConnCore(asio::any_io_executor executor, bool server, QuicTransportConfig config,
             std::shared_ptr<Transport> transport);
    ~ConnCore();
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;

    // --- set-up -------------------------------------------------------------------------
    Result<void> init_client(const asio::ip::udp::endpoint& local,
                             const asio::ip::udp::endpoint& remote, const TlsServerName& name,
                             const TlsClientTrust& trust);
    // hd is the decoded first Initial of the client; retried_from is the client's first
    // destination id when hd carries a valid Retry token.
    Result<void> init_server(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& local,
                             const asio::ip::udp::endpoint& remote,
                             const TlsServerIdentity& identity, ByteView scid,
                             const ngtcp2_cid* retried_from = nullptr);

    // --- network side -------------------------------------------------------------------
    void on_datagram(const std::uint8_t* data, std::size_t len,
                     const asio::ip::udp::endpoint& from);
    void on_writable();
    void flush_now();
    void schedule_flush();

    // --- application side (see QuicConnection / QuicStream) ------------------------------
    ConnState state() const { return state_; }
    bool is_server() const { return server_; }
    bool usable() const { return state_ == ConnState::Handshaking || state_ == ConnState::Open; }
    const Error& terminal_error() const { return terminal_error_; }
    const std::optional<QuicCloseInfo>& close_info() const { return close_info_; }

    Result<std::shared_ptr<StreamCore>> try_open_stream();
    std::shared_ptr<StreamCore> try_accept_stream();
    std::size_t stream_write(StreamCore& s, ByteView data);  // bytes taken (budget permitting)
    std::size_t stream_read(StreamCore& s, std::span<std::uint8_t> out);
    Result<void> stream_finish(StreamCore& s);
    void stream_reset(StreamCore& s, std::uint64_t code);
    void stream_stop_reading(StreamCore& s, std::uint64_t code);
    void stream_released(StreamCore& s);
    std::uint64_t send_budget_left() const;

    Result<void> send_datagram(ByteView data);
    // Queues a DATAGRAM frame without payload, which send_datagram refuses: a valid frame that
    // other peers may send, so that tests can play such a peer.
    void send_empty_datagram();
    static ConnCore* of(const QuicConnection& connection);
    std::optional<Bytes> take_datagram();
    std::optional<std::size_t> max_datagram_size() const;
    std::size_t datagram_space() const;

    QuicStats stats() const;
    QuicLocalParams local_params() const;
    void set_keep_alive(std::optional<std::chrono::milliseconds> interval);
    std::chrono::steady_clock::time_point last_received() const { return last_received_; }
    void close(std::uint64_t code, std::string_view reason);
    void fail_handshake(Error error);  // the connect time limit passed or the caller gave up
    void abandon();                    // the last handle dropped
    void force_closed();               // ends at once, without a closing period

    asio::ip::udp::endpoint local_endpoint() const;
    asio::ip::udp::endpoint remote_endpoint() const;

    static QuicStream wrap_stream(std::shared_ptr<StreamCore> s);
    static QuicConnection wrap_connection(std::shared_ptr<ConnCore> c);
    asio::any_io_executor executor() const { return executor_; }
    Transport& transport() { return *transport_; }

    Waiter state_waiter;     // handshake done, connection ended
    Waiter accept_waiter;    // a peer stream arrived
    Waiter open_waiter;      // stream-count credit arrived
    Waiter tx_waiter;        // send budget freed or data acknowledged
    Waiter datagram_waiter;  // a datagram arrived

    // Registered connection ids (server routing).
    std::vector<Bytes> cids;

private:
    friend struct Callbacks;

    Result<void> init_common_tls(gnutls_session_t session);
    void set_paths(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote);
    ngtcp2_settings make_settings() const;
    ngtcp2_transport_params make_params() const;
    static ngtcp2_callbacks make_callbacks(bool server);

    void handle_read_error(int rv);
    void handle_write_error(ngtcp2_ssize rv);
    void close_with(const ngtcp2_connection_close_error& ccerr, QuicCloseInfo info, Error error);
    void enter_draining();
    void enter_terminal(ConnState next, QuicCloseInfo info, Error error);
    void enter_closed();
    void arm_timer();
    void on_timer();
    // Sends the batch; what the socket does not take now is kept for on_writable(). False when
    // something was kept.
    bool send_or_hold(const std::uint8_t* data, std::span<const std::size_t> lens,
                      const asio::ip::udp::endpoint& to);
    void resend_close();
    void sample_congestion();

    StreamCore* pick_stream(bool above_zero_only);
    void enqueue_send(StreamCore& s);
    void release_budget(StreamCore& s);
    void free_acked(StreamCore& s);
    std::size_t build_vec(StreamCore& s, ngtcp2_vec* vec, std::size_t max);
    void on_stream_sent(StreamCore& s, ngtcp2_ssize datalen, bool fin_flag);
    void close_stream_tx(StreamCore& s, Error why);
    void close_stream_rx(StreamCore& s, Error why, bool discard);
    std::shared_ptr<StreamCore> find_stream(std::int64_t id) const;

public:
    // Callback entry points (called by the static ngtcp2 callbacks).
    int cb_handshake_completed();
    int cb_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                            std::size_t len);
    int cb_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    int cb_stream_open(std::int64_t id);
    int cb_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int cb_stream_reset(std::int64_t id, std::uint64_t code);
    int cb_extend_max_local_streams();
    int cb_recv_datagram(const std::uint8_t* data, std::size_t len);
    int cb_lost_datagram();
    int cb_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
    int cb_remove_cid(const ngtcp2_cid* cid);
    ngtcp2_conn* ngconn() const { return conn_; }

private:
    asio::any_io_executor executor_;
    bool server_;
    QuicTransportConfig config_;
    std::shared_ptr<Transport> transport_;

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    VerifyTarget verify_;

    ngtcp2_sockaddr_union local_addr_{};
    ngtcp2_socklen local_len_ = 0;
    asio::ip::udp::endpoint remote_;

    ConnState state_ = ConnState::Handshaking;
    Error terminal_error_;
    std::optional<QuicCloseInfo> close_info_;
    Bytes close_packet_;
    int close_resends_ = 0;

    asio::steady_timer timer_;
    ngtcp2_tstamp armed_at_ = UINT64_MAX;
    asio::steady_timer end_timer_;  // closing / draining period
    bool flush_posted_ = false;

    // Packets that the socket refused for now, back to back, with their sizes.
    Bytes held_packets_;
    std::vector<std::size_t> held_lens_;
    asio::ip::udp::endpoint held_to_;
    bool waiting_writable_ = false;

    std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
    std::vector<std::shared_ptr<StreamCore>> send_queue_;
    std::deque<std::shared_ptr<StreamCore>> accept_queue_;
    std::uint64_t unacked_total_ = 0;

    std::deque<Bytes> dgram_tx_;
    std::size_t dgram_tx_bytes_ = 0;
    std::deque<Bytes> dgram_rx_;
    std::size_t dgram_rx_bytes_ = 0;
    std::uint64_t dgram_ids_ = 0;

    // When the peer's last packet was read; set at creation.
    std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();

    // Statistics the library does not keep.
    std::uint64_t udp_bytes_sent_ = 0;
    std::uint64_t udp_bytes_received_ = 0;
    std::uint64_t udp_sent_ = 0;
    std::uint64_t udp_received_ = 0;
    std::uint64_t closed_stream_losses_ = 0;
    std::uint64_t lost_datagrams_ = 0;
    std::uint64_t congestion_events_ = 0;
    std::uint64_t dgram_rx_dropped_ = 0;
    ngtcp2_tstamp last_recovery_start_ = 0;

    Bytes packet_buf_;  // one packet of the largest UDP payload (closing)
};

}  // namespace qm::quic_detail
