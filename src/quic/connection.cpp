// The QUIC connection engine: ngtcp2 callbacks, the write loop with its scheduling, timers,
// closing, and the awaitable operations of QuicConnection and QuicStream.

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/detail/conn_core.h"

namespace qm {
namespace quic_detail {

namespace {

constexpr std::size_t kMaxVecs = 16;
constexpr std::size_t kMaxPacketsPerFlush = 64;
constexpr std::size_t kMaxFramesPerPacket = 64;
constexpr std::size_t kMinChunk = 4096;
constexpr std::size_t kMaxChunk = 65536;
// Streams above zero may exceed the send window by this much, so that a full window of bulk
// data never holds back a control message.
constexpr std::uint64_t kPriorityReserve = 1 << 20;

void random_bytes(std::uint8_t* out, std::size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) {
        // The generator failing is not recoverable; fall back to the nonce generator.
        gnutls_rnd(GNUTLS_RND_NONCE, out, len);
    }
}

// The buffer one flush writes its packets into, shared by the connections of a thread (a flush
// hands its packets to the socket before it returns, and keeps what the socket refused).
struct TxBatchBuffer {
    Bytes data;
    std::vector<std::size_t> lens;
    bool busy = false;
};

class TxBatchLease {
public:
    explicit TxBatchLease(std::size_t bytes) {
        thread_local TxBatchBuffer shared;
        buffer_ = shared.busy ? &own_ : &shared;
        if (buffer_ == &shared) shared.busy = true;
        else own_lease_ = true;
        if (buffer_->data.size() < bytes) buffer_->data.resize(bytes);
        buffer_->lens.clear();
    }
    ~TxBatchLease() {
        if (!own_lease_) buffer_->busy = false;
    }
    TxBatchLease(const TxBatchLease&) = delete;
    TxBatchLease& operator=(const TxBatchLease&) = delete;
    std::uint8_t* data() { return buffer_->data.data(); }
    std::vector<std::size_t>& lens() { return buffer_->lens; }

private:
    TxBatchBuffer own_;
    TxBatchBuffer* buffer_ = nullptr;
    bool own_lease_ = false;
};

asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
    asio::ip::udp::endpoint ep;
    if (addr.addr == nullptr || addr.addrlen == 0 || addr.addrlen > ep.capacity()) return ep;
    std::memcpy(ep.data(), addr.addr, addr.addrlen);
    ep.resize(addr.addrlen);
    return ep;
}

Error peer_close_error(const QuicCloseInfo& info) {
    if (info.application) {
        if (info.reason.empty())
            return Error{ErrorKind::Other, fmt::format("closed by peer (code {})", info.code)};
        return Error{ErrorKind::Other,
                     fmt::format("closed by peer: {} (code {})", info.reason, info.code)};
    }
    if (info.reason.empty())
        return Error{ErrorKind::Other,
                     fmt::format("connection closed by peer: transport error 0x{:x}", info.code)};
    return Error{ErrorKind::Other,
                 fmt::format("connection closed by peer: transport error 0x{:x}: {}", info.code,
                             info.reason)};
}

std::size_t varint_len(std::uint64_t v) {
    if (v < 64) return 1;
    if (v < 16384) return 2;
    if (v < (1u << 30)) return 4;
    return 8;
}

}  // namespace

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// ------------------------------------------------------------------------------------------
// Static ngtcp2 callbacks: they forward to the connection and never let an exception escape.

struct Callbacks {
    static ConnCore* self(void* ud) { return static_cast<ConnCore*>(ud); }

    template <class F>
    static int guard(F&& f) {
        try {
            return f();
        } catch (...) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }

    static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        random_bytes(dest, len);
    }
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t cidlen, void* ud) {
        return guard([&] { return self(ud)->cb_new_cid(cid, token, cidlen); });
    }
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
        return guard([&] { return self(ud)->cb_remove_cid(cid); });
    }
    static int handshake_completed(ngtcp2_conn*, void* ud) {
        return guard([&] { return self(ud)->cb_handshake_completed(); });
    }
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* ud, void*) {
        return guard([&] { return self(ud)->cb_recv_stream_data(flags, id, data, len); });
    }
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                        std::uint64_t len, void* ud, void*) {
        return guard([&] { return self(ud)->cb_acked_stream_data(id, offset, len); });
    }
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
        return guard([&] { return self(ud)->cb_stream_open(id); });
    }
    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                            void* ud, void*) {
        return guard([&] { return self(ud)->cb_stream_close(flags, id, code); });
    }
    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                            void* ud, void*) {
        return guard([&] { return self(ud)->cb_stream_reset(id, code); });
    }
    static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
        return guard([&] { return self(ud)->cb_extend_max_local_streams(); });
    }
    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                             void* ud) {
        return guard([&] { return self(ud)->cb_recv_datagram(data, len); });
    }
    static int lost_datagram(ngtcp2_conn*, std::uint64_t, void* ud) {
        return guard([&] { return self(ud)->cb_lost_datagram(); });
    }
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<ConnCore*>(ref->user_data)->ngconn();
    }
};

ngtcp2_callbacks ConnCore::make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Callbacks::rand;
    cb.get_new_connection_id = Callbacks::get_new_connection_id;
    cb.remove_connection_id = Callbacks::remove_connection_id;
    cb.handshake_completed = Callbacks::handshake_completed;
    cb.recv_stream_data = Callbacks::recv_stream_data;
    cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
    cb.stream_open = Callbacks::stream_open;
    cb.stream_close = Callbacks::stream_close;
    cb.stream_reset = Callbacks::stream_reset;
    cb.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams;
    cb.recv_datagram = Callbacks::recv_datagram;
    cb.lost_datagram = Callbacks::lost_datagram;
    return cb;
}

// ------------------------------------------------------------------------------------------
// Set-up and tear-down.

ConnCore::ConnCore(asio::any_io_executor executor, bool server, QuicTransportConfig config,
                   std::shared_ptr<Transport> transport)
    : executor_(executor),
      server_(server),
      config_(std::move(config)),
      transport_(std::move(transport)),
      timer_(executor),
      end_timer_(executor),
      packet_buf_(std::max<std::size_t>(config_.max_udp_payload_size, 1452)) {
    conn_ref_.get_conn = Callbacks::get_conn;
    conn_ref_.user_data = this;
}

ConnCore::~ConnCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

void ConnCore::set_paths(const asio::ip::udp::endpoint& local,
                         const asio::ip::udp::endpoint& remote) {
    std::memcpy(&local_addr_, local.data(), local.size());
    local_len_ = static_cast<ngtcp2_socklen>(local.size());
    remote_ = remote;
}

ngtcp2_settings ConnCore::make_settings() const {
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = now_ts();
    switch (config_.congestion_control) {
        case CongestionControl::Reno: st.cc_algo = NGTCP2_CC_ALGO_RENO; break;
        case CongestionControl::Cubic: st.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
        case CongestionControl::Bbr: st.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    }
    st.initial_rtt =
        static_cast<ngtcp2_duration>(config_.initial_rtt.count()) * NGTCP2_MILLISECONDS;
    st.max_tx_udp_payload_size = config_.max_udp_payload_size;
    // Fixed windows: credit is given back exactly as the application reads.
    st.max_window = 0;
    st.max_stream_window = 0;
    st.handshake_timeout =
        static_cast<ngtcp2_duration>(config_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    st.no_pmtud = 0;
    return st;
}

ngtcp2_transport_params ConnCore::make_params() const {
    ngtcp2_transport_params tp;
    ngtcp2_transport_params_default(&tp);
    tp.initial_max_stream_data_bidi_local = config_.stream_receive_window;
    tp.initial_max_stream_data_bidi_remote = config_.stream_receive_window;
    tp.initial_max_stream_data_uni = config_.stream_receive_window;
    tp.initial_max_data = std::min<std::uint64_t>(config_.receive_window, NGTCP2_MAX_VARINT);
    tp.initial_max_streams_bidi = config_.max_concurrent_bidi_streams;
    tp.initial_max_streams_uni = config_.max_concurrent_uni_streams;
    tp.max_idle_timeout =
        static_cast<ngtcp2_duration>(config_.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
    tp.max_datagram_frame_size = config_.max_datagram_frame_size;
    return tp;
}

Result<void> ConnCore::init_common_tls(gnutls_session_t session) {
    const char* err_pos = nullptr;
    int rv = gnutls_priority_set_direct(session, kQuicTlsPriority, &err_pos);
    if (rv != 0)
        return fail(ErrorKind::Other, fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    gnutls_session_set_ptr(session, &conn_ref_);
    return {};
}

Result<void> ConnCore::init_client(const asio::ip::udp::endpoint& local,
                                   const asio::ip::udp::endpoint& remote, const TlsServerName& name,
                                   const TlsClientTrust& trust) {
    set_paths(local, remote);
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLength;
    scid.datalen = kCidLength;
    random_bytes(dcid.data, dcid.datalen);
    random_bytes(scid.data, scid.datalen);

    ngtcp2_path path{
        {reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_), local_len_},
        {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data())),
         static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};
    auto cb = make_callbacks(false);
    auto st = make_settings();
    auto tp = make_params();
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp,
                                    nullptr, this);
    if (rv != 0) {
        conn_ = nullptr;
        return fail(ErrorKind::Other, fmt::format("QUIC set-up failed: {}", ngtcp2_strerror(rv)));
    }

    rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) {
        tls_ = nullptr;
        return fail(ErrorKind::Other, fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    }
    if (auto r = init_common_tls(tls_); !r) return r;
    rv = ngtcp2_crypto_gnutls_configure_client_session(tls_);
    if (rv != 0) return fail(ErrorKind::Other, "TLS set-up failed: QUIC hooks");
    rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, trust.cred);
    if (rv != 0)
        return fail(ErrorKind::Other, fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    rv = install_verify_target(tls_, verify_, name);
    if (rv != 0)
        return fail(ErrorKind::Other, fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    if (config_.keep_alive_interval && config_.keep_alive_interval->count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(
            conn_, static_cast<ngtcp2_duration>(config_.keep_alive_interval->count()) *
                       NGTCP2_MILLISECONDS);
    }
    return {};
}

Result<void> ConnCore::init_server(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& local,
                                   const asio::ip::udp::endpoint& remote,
                                   const TlsServerIdentity& identity, ByteView scid_bytes,
                                   const ngtcp2_cid* retried_from) {
    set_paths(local, remote);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());

    ngtcp2_path path{
        {reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_), local_len_},
        {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data())),
         static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};
    auto cb = make_callbacks(true);
    auto st = make_settings();
    auto tp = make_params();
    tp.original_dcid = hd.dcid;
    if (retried_from) {
        // The client proved its address: it came back with our Retry token.
        tp.original_dcid = *retried_from;
        tp.retry_scid = hd.dcid;
        tp.retry_scid_present = 1;
        st.token = hd.token;
    }
    tp.stateless_reset_token_present = 1;
    random_bytes(tp.stateless_reset_token, sizeof tp.stateless_reset_token);
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &st, &tp,
                                    nullptr, this);
    if (rv != 0) {
        conn_ = nullptr;
        return fail(ErrorKind::Other, fmt::format("QUIC set-up failed: {}", ngtcp2_strerror(rv)));
    }
    rv = gnutls_init(&tls_,
                     GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) {
        tls_ = nullptr;
        return fail(ErrorKind::Other, fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    }
    if (auto r = init_common_tls(tls_); !r) return r;
    rv = ngtcp2_crypto_gnutls_configure_server_session(tls_);
    if (rv != 0) return fail(ErrorKind::Other, "TLS set-up failed: QUIC hooks");
    rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, identity.cred);
    if (rv != 0)
        return fail(ErrorKind::Other, fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    if (config_.keep_alive_interval && config_.keep_alive_interval->count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(
            conn_, static_cast<ngtcp2_duration>(config_.keep_alive_interval->count()) *
                       NGTCP2_MILLISECONDS);
    }
    return {};
}

// ------------------------------------------------------------------------------------------
// Network input.

void ConnCore::on_datagram(const std::uint8_t* data, std::size_t len,
                           const asio::ip::udp::endpoint& from) {
    ++udp_received_;
    udp_bytes_received_ += len;
    if (len == 0) return;  // the library treats an empty packet as a caller error
    if (state_ == ConnState::Closing) {
        resend_close();
        return;
    }
    if (!usable()) return;
    ngtcp2_path path{
        {reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_), local_len_},
        {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data())),
         static_cast<ngtcp2_socklen>(from.size())},
        nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
    if (rv != 0) {
        handle_read_error(rv);
        return;
    }
    last_received_ = std::chrono::steady_clock::now();
    // Everything read in this receive batch is answered by one flush.
    schedule_flush();
}

void ConnCore::handle_read_error(int rv) {
    if (!usable()) return;
    switch (rv) {
        case NGTCP2_ERR_DRAINING: enter_draining(); return;
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            enter_terminal(
                ConnState::Closed,
                QuicCloseInfo{QuicCloseInfo::Kind::ProtocolError, false, 0, "connection dropped"},
                Error{ErrorKind::Other, "connection dropped"});
            return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
            enter_terminal(ConnState::Closed,
                           QuicCloseInfo{QuicCloseInfo::Kind::HandshakeFailed, false, 0,
                                         "no common QUIC version"},
                           Error{ErrorKind::Other, "no common QUIC version"});
            return;
        case NGTCP2_ERR_IDLE_CLOSE:
            enter_terminal(ConnState::Closed,
                           QuicCloseInfo{QuicCloseInfo::Kind::IdleTimeout, false, 0, ""},
                           Error{ErrorKind::TimedOut, "timed out"});
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            enter_terminal(ConnState::Closed,
                           QuicCloseInfo{QuicCloseInfo::Kind::HandshakeFailed, false, 0,
                                         "handshake timed out"},
                           Error{ErrorKind::TimedOut, "handshake timed out"});
            return;
        case NGTCP2_ERR_CRYPTO: {
            std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            std::string why = verify_failure_text(tls_);
            if (why.empty()) {
                const char* name =
                    gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
                why = name ? fmt::format("TLS alert {} ({})", alert, name)
                           : fmt::format("TLS alert {}", alert);
            }
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_default(&cc);
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
            close_with(
                cc, QuicCloseInfo{QuicCloseInfo::Kind::HandshakeFailed, false, cc.error_code, why},
                Error{ErrorKind::Other, fmt::format("TLS handshake failed: {}", why)});
            return;
        }
        default: {
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_default(&cc);
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
            std::string why = ngtcp2_strerror(rv);
            close_with(cc,
                       QuicCloseInfo{QuicCloseInfo::Kind::ProtocolError, false, cc.error_code, why},
                       Error{ErrorKind::Other, fmt::format("QUIC connection error: {}", why)});
            return;
        }
    }
}

void ConnCore::handle_write_error(ngtcp2_ssize rv) {
    handle_read_error(static_cast<int>(rv));
}

// ------------------------------------------------------------------------------------------
// The write loop.

void ConnCore::schedule_flush() {
    if (flush_posted_ || !usable()) return;
    flush_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush_now();
    });
}

StreamCore* ConnCore::pick_stream(bool above_zero_only) {
    StreamCore* best = nullptr;
    for (auto& s : send_queue_) {
        if (s->blocked || !s->has_pending_send()) continue;
        if (above_zero_only && s->priority <= 0) continue;
        if (!best || s->priority > best->priority) best = s.get();
    }
    return best;
}

void ConnCore::enqueue_send(StreamCore& s) {
    if (s.in_send_queue || !s.has_pending_send()) return;
    s.in_send_queue = true;
    send_queue_.push_back(s.shared_from_this());
}

std::size_t ConnCore::build_vec(StreamCore& s, ngtcp2_vec* vec, std::size_t max) {
    std::size_t n = 0;
    std::uint64_t start = s.send_chunk_start;
    for (std::size_t i = s.send_index; i < s.chunks.size() && n < max; ++i) {
        auto& c = s.chunks[i];
        std::size_t off = 0;
        if (i == s.send_index) off = static_cast<std::size_t>(s.sent - start);
        if (c.len > off) {
            vec[n].base = c.data.get() + off;
            vec[n].len = c.len - off;
            ++n;
        }
    }
    return n;
}

void ConnCore::on_stream_sent(StreamCore& s, ngtcp2_ssize datalen, bool fin_flag) {
    if (datalen < 0) return;
    s.sent += static_cast<std::uint64_t>(datalen);
    while (s.send_index < s.chunks.size()) {
        auto& c = s.chunks[s.send_index];
        std::uint64_t end = s.send_chunk_start + c.len;
        if (s.sent < end || c.len < c.cap) break;
        s.send_chunk_start = end;
        ++s.send_index;
    }
    if (fin_flag && s.sent == s.written) s.fin_sent = true;
    if (datalen > 0 && send_queue_.size() > 1) {
        // Equal priorities take turns: the stream that just sent goes to the back.
        auto it = std::find_if(send_queue_.begin(), send_queue_.end(),
                               [&](const auto& p) { return p.get() == &s; });
        if (it != send_queue_.end()) std::rotate(it, it + 1, send_queue_.end());
    }
}

bool ConnCore::send_or_hold(const std::uint8_t* data, std::span<const std::size_t> lens,
                            const asio::ip::udp::endpoint& to) {
    std::size_t taken = 0;
    auto status = transport_->send_packets(to, data, lens, taken);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < taken; ++i) bytes += lens[i];
    // A failed send is a lost packet; recovery or the idle timeout deals with it.
    if (status == Transport::SendStatus::Failed) {
        taken = lens.size();
        bytes = 0;
        for (auto l : lens) bytes += l;
    }
    udp_sent_ += taken;
    udp_bytes_sent_ += bytes;
    if (status != Transport::SendStatus::WouldBlock || taken == lens.size()) return true;
    held_lens_.assign(lens.begin() + static_cast<std::ptrdiff_t>(taken), lens.end());
    std::size_t rest = 0;
    for (auto l : held_lens_) rest += l;
    held_packets_.assign(data + bytes, data + bytes + rest);
    held_to_ = to;
    if (!waiting_writable_) {
        waiting_writable_ = true;
        transport_->wait_writable(shared_from_this());
    }
    return false;
}

void ConnCore::on_writable() {
    waiting_writable_ = false;
    if (!held_lens_.empty()) {
        Bytes packets = std::move(held_packets_);
        std::vector<std::size_t> lens = std::move(held_lens_);
        held_packets_.clear();
        held_lens_.clear();
        if (!send_or_hold(packets.data(), lens, held_to_)) return;
    }
    if (usable()) flush_now();
}

void ConnCore::sample_congestion() {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    if (cs.congestion_recovery_start_ts != UINT64_MAX && cs.congestion_recovery_start_ts != 0 &&
        cs.congestion_recovery_start_ts != last_recovery_start_) {
        last_recovery_start_ = cs.congestion_recovery_start_ts;
        ++congestion_events_;
    }
    for (auto& [id, s] : streams_) {
        auto count = ngtcp2_conn_get_stream_loss_count(conn_, id);
        if (count > s->loss_seen) {
            closed_stream_losses_ += count - s->loss_seen;
            s->loss_seen = count;
        }
    }
}

void ConnCore::flush_now() {
    if (!usable() || waiting_writable_) return;
    sample_congestion();

    std::erase_if(send_queue_, [](const std::shared_ptr<StreamCore>& s) {
        if (s->has_pending_send()) return false;
        s->in_send_queue = false;
        return true;
    });
    for (auto& s : send_queue_) s->blocked = false;

    const ngtcp2_tstamp ts = now_ts();
    const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    const std::size_t max_packets = std::clamp<std::size_t>(
        quantum / std::max<std::size_t>(max_udp, 1), 1, kMaxPacketsPerFlush);
    // The packets of one flush leave together: written back to back into the thread's batch
    // buffer, then handed to the socket in as few system calls as it allows.
    TxBatchLease batch(max_packets * max_udp);
    std::uint8_t* const base = batch.data();
    std::size_t used = 0;
    std::vector<std::size_t>& lens = batch.lens();
    asio::ip::udp::endpoint batch_to;
    std::uint8_t* buf = base;

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};

    for (std::size_t packets = 0; packets < max_packets;) {
        ngtcp2_ssize nwrite = 0;
        for (std::size_t frames = 0;; ++frames) {
            const bool more = frames < kMaxFramesPerPacket;
            StreamCore* s = more ? pick_stream(true) : nullptr;
            bool use_dgram = false;
            if (!s && more && !dgram_tx_.empty() && state_ == ConnState::Open) use_dgram = true;
            if (!s && !use_dgram && more) s = pick_stream(false);

            if (s) {
                ngtcp2_vec vec[kMaxVecs];
                std::size_t nvec = build_vec(*s, vec, kMaxVecs);
                std::uint64_t given = 0;
                for (std::size_t i = 0; i < nvec; ++i) given += vec[i].len;
                const bool fin = s->fin_requested && s->sent + given == s->written;
                std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
                if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                ngtcp2_ssize datalen = -1;
                nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, max_udp, &datalen,
                                                   flags, s->id, vec, nvec, ts);
                if (nwrite < 0) {
                    if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                        on_stream_sent(*s, datalen, fin);
                        if (datalen <= 0 && !s->fin_sent) s->blocked = true;
                        continue;
                    }
                    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                        s->blocked = true;
                        continue;
                    }
                    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                        nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                        close_stream_tx(*s, Error{ErrorKind::Other, "stream stopped by peer"});
                        continue;
                    }
                    handle_write_error(nwrite);
                    return;
                }
                on_stream_sent(*s, datalen, fin);
            } else if (use_dgram) {
                Bytes& d = dgram_tx_.front();
                auto limit = max_datagram_size();
                if (!limit || d.size() > *limit) {
                    // The path shrank or the peer's limit changed: this one can never go.
                    dgram_tx_bytes_ -= d.size();
                    dgram_tx_.pop_front();
                    continue;
                }
                ngtcp2_vec v{d.data(), d.size()};
                int accepted = 0;
                // The library asserts on a vector of length zero: an empty datagram goes as no
                // vector at all.
                nwrite = ngtcp2_conn_writev_datagram(
                    conn_, &ps.path, &pi, buf, max_udp, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                    ++dgram_ids_, d.empty() ? nullptr : &v, d.empty() ? 0 : 1, ts);
                if (accepted) {
                    dgram_tx_bytes_ -= d.size();
                    dgram_tx_.pop_front();
                }
                if (nwrite < 0) {
                    if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
                    if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
                        if (!accepted) {
                            dgram_tx_bytes_ -= dgram_tx_.front().size();
                            dgram_tx_.pop_front();
                        }
                        continue;
                    }
                    if (nwrite == NGTCP2_ERR_INVALID_STATE) {
                        dgram_tx_.clear();
                        dgram_tx_bytes_ = 0;
                        continue;
                    }
                    handle_write_error(nwrite);
                    return;
                }
            } else {
                nwrite =
                    ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, max_udp, nullptr,
                                              NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
                if (nwrite < 0) {
                    handle_write_error(nwrite);
                    return;
                }
            }
            break;
        }
        if (nwrite == 0) break;  // nothing more, or limited by congestion control or pacing
        auto to = to_endpoint(ps.path.remote);
        if (!lens.empty() && to != batch_to) {
            // A packet for another path: what was gathered goes first.
            if (!send_or_hold(base, lens, batch_to)) {
                // The socket is full: this packet counts as lost, recovery sends it again.
                lens.clear();
                break;
            }
            std::memmove(base, buf, static_cast<std::size_t>(nwrite));
            buf = base;
            used = 0;
            lens.clear();
        }
        batch_to = to;
        lens.push_back(static_cast<std::size_t>(nwrite));
        used += static_cast<std::size_t>(nwrite);
        buf = base + used;
        ++packets;
    }
    if (!lens.empty()) send_or_hold(base, lens, batch_to);
    if (!usable()) return;
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_timer();
}

// ------------------------------------------------------------------------------------------
// Timers.

void ConnCore::arm_timer() {
    if (!usable()) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX || expiry >= armed_at_) return;
    // Re-arming only for an earlier expiry keeps timer system calls rare; an early wake-up is
    // harmless.
    armed_at_ = expiry;
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(expiry))));
    timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timer();
    });
}

void ConnCore::on_timer() {
    armed_at_ = UINT64_MAX;
    if (!usable()) return;
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv != 0) {
        handle_read_error(rv);
        return;
    }
    flush_now();
}

// ------------------------------------------------------------------------------------------
// Closing.

void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr, QuicCloseInfo info,
                          Error error) {
    if (!usable()) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet_buf_.data(),
                                                        max_udp, &ccerr, now_ts());
    if (n <= 0) {
        enter_terminal(ConnState::Closed, std::move(info), std::move(error));
        return;
    }
    close_packet_.assign(packet_buf_.data(), packet_buf_.data() + n);
    auto to = to_endpoint(ps.path.remote);
    if (to.size() == 0) to = remote_;
    held_to_ = to;
    enter_terminal(ConnState::Closing, std::move(info), std::move(error));
    transport_->send_packet(to, close_packet_.data(), close_packet_.size());
    ++udp_sent_;
    udp_bytes_sent_ += close_packet_.size();
}

void ConnCore::resend_close() {
    // Answer packets of the closing period with the stored CONNECTION_CLOSE, on the 1st, 2nd,
    // 4th, 8th... packet, so that a peer cannot make us send more than it sends.
    ++close_resends_;
    if (close_packet_.empty() || (close_resends_ & (close_resends_ - 1)) != 0) return;
    transport_->send_packet(held_to_, close_packet_.data(), close_packet_.size());
}

void ConnCore::enter_draining() {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    QuicCloseInfo info;
    info.kind = QuicCloseInfo::Kind::PeerClose;
    info.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = cc.error_code;
    if (cc.reason && cc.reasonlen)
        info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    Error error = peer_close_error(info);
    enter_terminal(ConnState::Draining, std::move(info), std::move(error));
}

void ConnCore::enter_terminal(ConnState next, QuicCloseInfo info, Error error) {
    if (state_ == ConnState::Closed) return;
    const bool was_usable = usable();
    if (!close_info_) {
        close_info_ = std::move(info);
        terminal_error_ = std::move(error);
    }
    if (next != ConnState::Closed) state_ = next;
    timer_.cancel();
    armed_at_ = UINT64_MAX;

    if (was_usable) {
        for (auto& [id, s] : streams_) {
            close_stream_tx(*s, terminal_error_);
            close_stream_rx(*s, terminal_error_, false);
            s->chunks.clear();
            s->send_index = 0;
        }
        streams_.clear();
        send_queue_.clear();
        accept_queue_.clear();
        dgram_tx_.clear();
        dgram_tx_bytes_ = 0;
        state_waiter.notify_all();
        accept_waiter.notify_all();
        open_waiter.notify_all();
        tx_waiter.notify_all();
        datagram_waiter.notify_all();
    }

    if (next == ConnState::Closing || next == ConnState::Draining) {
        // Keep answering (closing) or ignoring (draining) the peer's packets for three PTOs.
        auto period = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
        end_timer_.expires_after(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
        end_timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->enter_closed();
        });
    } else {
        enter_closed();
    }
}

void ConnCore::enter_closed() {
    if (state_ == ConnState::Closed) return;
    auto keep = shared_from_this();  // the transport may drop the last owner below
    state_ = ConnState::Closed;
    timer_.cancel();
    end_timer_.cancel();
    held_packets_.clear();
    held_lens_.clear();
    state_waiter.notify_all();
    transport_->on_closed(*this);
}

void ConnCore::close(std::uint64_t code, std::string_view reason) {
    if (!usable()) return;
    if (reason.size() > kMaxCloseReason) reason = reason.substr(0, kMaxCloseReason);
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(
        &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_with(cc, QuicCloseInfo{QuicCloseInfo::Kind::LocalClose, true, code, std::string(reason)},
               Error{ErrorKind::Other, "connection closed locally"});
}

void ConnCore::fail_handshake(Error error) {
    if (state_ != ConnState::Handshaking) return;
    std::string text = error.text;
    enter_terminal(ConnState::Closed,
                   QuicCloseInfo{QuicCloseInfo::Kind::HandshakeFailed, false, 0, std::move(text)},
                   std::move(error));
}

void ConnCore::abandon() {
    if (usable()) close(0, "");
    // A client's socket goes with its last handle; a server keeps the closing period.
    if (!server_) force_closed();
}

void ConnCore::force_closed() {
    if (state_ == ConnState::Closed) return;
    if (usable()) {
        enter_terminal(ConnState::Closed,
                       QuicCloseInfo{QuicCloseInfo::Kind::LocalClose, true, 0, ""},
                       Error{ErrorKind::Other, "connection closed locally"});
    } else {
        enter_closed();
    }
}

// ------------------------------------------------------------------------------------------
// Streams.

std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<StreamCore>> ConnCore::try_open_stream() {
    if (state_ == ConnState::Handshaking) return std::shared_ptr<StreamCore>{};
    if (!usable()) return fail(terminal_error_);
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<StreamCore>{};
    if (rv != 0)
        return fail(ErrorKind::Other, fmt::format("cannot open stream: {}", ngtcp2_strerror(rv)));
    auto s = std::make_shared<StreamCore>(shared_from_this(), id, true);
    streams_.emplace(id, s);
    return s;
}

std::shared_ptr<StreamCore> ConnCore::try_accept_stream() {
    if (accept_queue_.empty()) return nullptr;
    auto s = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    return s;
}

std::uint64_t ConnCore::send_budget_left() const {
    return unacked_total_ >= config_.send_window ? 0 : config_.send_window - unacked_total_;
}

std::size_t ConnCore::stream_write(StreamCore& s, ByteView data) {
    std::uint64_t limit = config_.send_window + (s.priority > 0 ? kPriorityReserve : 0);
    std::uint64_t left = unacked_total_ >= limit ? 0 : limit - unacked_total_;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
    std::size_t done = 0;
    while (done < take) {
        if (s.chunks.empty() || s.chunks.back().len == s.chunks.back().cap) {
            std::size_t cap = std::clamp<std::size_t>(take - done, kMinChunk, kMaxChunk);
            StreamCore::Chunk c;
            c.data = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
            c.cap = cap;
            s.chunks.push_back(std::move(c));
        }
        auto& c = s.chunks.back();
        std::size_t n = std::min(c.cap - c.len, take - done);
        std::memcpy(c.data.get() + c.len, data.data() + done, n);
        c.len += n;
        done += n;
    }
    s.written += take;
    unacked_total_ += take;
    if (take > 0) {
        enqueue_send(s);
        schedule_flush();
    }
    return take;
}

std::size_t ConnCore::stream_read(StreamCore& s, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && !s.rx.empty()) {
        auto& front = s.rx.front();
        std::size_t n = std::min(front.size() - s.rx_front, out.size() - done);
        std::memcpy(out.data() + done, front.data() + s.rx_front, n);
        done += n;
        s.rx_front += n;
        if (s.rx_front == front.size()) {
            s.rx.pop_front();
            s.rx_front = 0;
        }
    }
    s.rx_buffered -= done;
    if (done > 0 && usable() && !s.closed) {
        // Credit goes back as the application reads: this is the receive back-pressure.
        ngtcp2_conn_extend_max_stream_offset(conn_, s.id, done);
        ngtcp2_conn_extend_max_offset(conn_, done);
        schedule_flush();
    }
    return done;
}

Result<void> ConnCore::stream_finish(StreamCore& s) {
    if (s.tx_closed) return fail(s.tx_error);
    if (!usable()) return fail(terminal_error_);
    if (s.fin_requested) return {};
    s.fin_requested = true;
    enqueue_send(s);
    schedule_flush();
    return {};
}

void ConnCore::stream_reset(StreamCore& s, std::uint64_t code) {
    Error why{ErrorKind::Other, "stream reset locally"};
    if (usable() && !s.closed) {
        ngtcp2_conn_shutdown_stream(conn_, s.id, code);
        schedule_flush();
    }
    close_stream_tx(s, why);
    close_stream_rx(s, why, true);
}

void ConnCore::stream_stop_reading(StreamCore& s, std::uint64_t code) {
    if (usable() && !s.closed && !s.rx_fin) {
        ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
        schedule_flush();
    }
    close_stream_rx(s, Error{ErrorKind::Other, "stream reading stopped"}, true);
}

void ConnCore::stream_released(StreamCore& s) {
    s.app_released = true;
    if (!usable() || s.closed) return;
    if (!s.tx_closed && !s.fin_requested) (void)stream_finish(s);
    if (!s.rx_fin && !s.rx_closed) stream_stop_reading(s, 0);
}

void ConnCore::release_budget(StreamCore& s) {
    if (s.budget_released) return;
    s.budget_released = true;
    unacked_total_ -= std::min(unacked_total_, s.unacked());
    tx_waiter.notify_all();
}

void ConnCore::free_acked(StreamCore& s) {
    while (!s.chunks.empty() && s.send_index > 0) {
        auto& c = s.chunks.front();
        if (c.len < c.cap || s.chunks_base + c.len > s.acked) break;
        s.chunks_base += c.len;
        s.chunks.pop_front();
        --s.send_index;
    }
}

void ConnCore::close_stream_tx(StreamCore& s, Error why) {
    if (s.tx_closed) return;
    s.tx_closed = true;
    s.tx_error = std::move(why);
    release_budget(s);
    s.acked_waiter.notify_all();
    tx_waiter.notify_all();
}

void ConnCore::close_stream_rx(StreamCore& s, Error why, bool discard) {
    if (discard) {
        s.rx.clear();
        s.rx_front = 0;
        s.rx_buffered = 0;
    }
    if (s.rx_closed) return;
    s.rx_closed = true;
    s.rx_error = std::move(why);
    s.readable.notify_all();
}

// ------------------------------------------------------------------------------------------
// Callback bodies.

int ConnCore::cb_handshake_completed() {
    state_ = ConnState::Open;
    state_waiter.notify_all();
    open_waiter.notify_all();
    transport_->on_handshake_completed(*this);
    return 0;
}

int ConnCore::cb_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                  std::size_t len) {
    auto s = find_stream(id);
    if (!s) {
        // A unidirectional stream: nobody reads those here, so the credit goes straight back.
        if (len > 0) {
            ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
            ngtcp2_conn_extend_max_offset(conn_, len);
        }
        return 0;
    }
    if (len > 0 && !s->rx_closed) {
        s->rx.emplace_back(data, data + len);
        s->rx_buffered += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->readable.notify_all();
    return 0;
}

int ConnCore::cb_acked_stream_data(std::int64_t id, std::uint64_t, std::uint64_t len) {
    auto s = find_stream(id);
    if (!s) return 0;
    s->acked += len;
    if (!s->budget_released) unacked_total_ -= std::min(unacked_total_, len);
    if (s->fin_sent && s->acked >= s->written) s->fin_acked = true;
    free_acked(*s);
    tx_waiter.notify_all();
    s->acked_waiter.notify_all();
    return 0;
}

int ConnCore::cb_stream_open(std::int64_t id) {
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = std::make_shared<StreamCore>(shared_from_this(), id, false);
    streams_.emplace(id, s);
    accept_queue_.push_back(s);
    accept_waiter.notify_all();
    return 0;
}

int ConnCore::cb_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    if (!ngtcp2_conn_is_local_stream(conn_, id)) {
        // Stream-count credit is a lifetime total: renew it for every stream that ends.
        if (ngtcp2_is_bidi_stream(id))
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        else
            ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
    auto s = find_stream(id);
    if (!s) return 0;
    s->closed = true;
    const bool error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    if (!error) {
        s->acked = s->written;
        if (s->fin_sent) s->fin_acked = true;
    } else if (s->fin_sent && s->acked >= s->written) {
        s->fin_acked = true;
    }
    close_stream_tx(*s, error ? Error{ErrorKind::Other, fmt::format("stream reset (code {})", code)}
                              : Error{ErrorKind::Other, "stream finished"});
    if (!s->rx_fin)
        close_stream_rx(
            *s, Error{ErrorKind::Other, fmt::format("stream reset by peer (code {})", code)},
            false);
    s->chunks.clear();
    s->send_index = 0;
    s->acked_waiter.notify_all();
    s->readable.notify_all();
    streams_.erase(id);
    return 0;
}

int ConnCore::cb_stream_reset(std::int64_t id, std::uint64_t code) {
    auto s = find_stream(id);
    if (!s) return 0;
    close_stream_rx(
        *s, Error{ErrorKind::Other, fmt::format("stream reset by peer (code {})", code)}, true);
    return 0;
}

int ConnCore::cb_extend_max_local_streams() {
    open_waiter.notify_all();
    return 0;
}

int ConnCore::cb_recv_datagram(const std::uint8_t* data, std::size_t len) {
    const std::size_t cap = config_.datagram_receive_buffer;
    if (len > cap) {
        ++dgram_rx_dropped_;
        return 0;
    }
    while (!dgram_rx_.empty() && dgram_rx_bytes_ + len > cap) {
        dgram_rx_bytes_ -= dgram_rx_.front().size();
        dgram_rx_.pop_front();
        ++dgram_rx_dropped_;
    }
    dgram_rx_.emplace_back(data, data + len);
    dgram_rx_bytes_ += len;
    datagram_waiter.notify_all();
    return 0;
}

int ConnCore::cb_lost_datagram() {
    ++lost_datagrams_;
    return 0;
}

int ConnCore::cb_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    cid->datalen = len;
    random_bytes(cid->data, len);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    Bytes bytes(cid->data, cid->data + len);
    transport_->add_cid(*this, bytes);
    cids.push_back(std::move(bytes));
    return 0;
}

int ConnCore::cb_remove_cid(const ngtcp2_cid* cid) {
    Bytes bytes(cid->data, cid->data + cid->datalen);
    transport_->remove_cid(bytes);
    std::erase(cids, bytes);
    return 0;
}

// ------------------------------------------------------------------------------------------
// Datagrams, statistics, parameters.

std::optional<std::size_t> ConnCore::max_datagram_size() const {
    if (state_ != ConnState::Open) return std::nullopt;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!rp || rp->max_datagram_frame_size == 0 || config_.max_datagram_frame_size == 0)
        return std::nullopt;
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
    // Short header, destination id, longest packet number, AEAD tag, frame type and length.
    const std::size_t overhead = 1 + (dcid ? dcid->datalen : NGTCP2_MAX_CIDLEN) + 4 + 16 + 1 + 2;
    std::size_t by_path = path > overhead ? path - overhead : 0;
    std::uint64_t frame = rp->max_datagram_frame_size;
    std::uint64_t by_peer = frame > 1 + 8 ? frame - 1 - varint_len(frame) : 0;
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(by_path, by_peer));
    if (size == 0) return std::nullopt;
    return size;
}

std::size_t ConnCore::datagram_space() const {
    if (state_ != ConnState::Open) return 0;
    return config_.datagram_send_buffer > dgram_tx_bytes_
               ? config_.datagram_send_buffer - dgram_tx_bytes_
               : 0;
}

Result<void> ConnCore::send_datagram(ByteView data) {
    if (!usable()) return fail(terminal_error_);
    if (state_ != ConnState::Open) return fail(ErrorKind::Other, "connection not established");
    // A DATAGRAM frame without payload is legal on the wire, but the library asserts on an
    // empty vector: an empty datagram carries nothing, so it is refused here.
    if (data.empty()) return fail(ErrorKind::InvalidInput, "empty datagram");
    auto limit = max_datagram_size();
    if (!limit) return fail(ErrorKind::Other, "datagrams not supported by peer");
    if (data.size() > *limit) return fail(ErrorKind::InvalidInput, "datagram too large");
    if (data.size() > datagram_space()) return fail(ErrorKind::Other, "datagram send buffer full");
    dgram_tx_.emplace_back(data.begin(), data.end());
    dgram_tx_bytes_ += data.size();
    schedule_flush();
    return {};
}

void ConnCore::set_keep_alive(std::optional<std::chrono::milliseconds> interval) {
    if (!usable()) return;
    config_.keep_alive_interval = interval;
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, interval && interval->count() > 0
                   ? static_cast<ngtcp2_duration>(interval->count()) * NGTCP2_MILLISECONDS
                   : UINT64_MAX);
    // The library's next expiry may now be earlier than the armed one.
    schedule_flush();
}

void ConnCore::send_empty_datagram() {
    if (state_ != ConnState::Open || !max_datagram_size()) return;
    dgram_tx_.emplace_back();
    schedule_flush();
}

ConnCore* ConnCore::of(const QuicConnection& connection) {
    return connection.handle_ ? connection.handle_->core.get() : nullptr;
}

std::optional<Bytes> ConnCore::take_datagram() {
    if (dgram_rx_.empty()) return std::nullopt;
    Bytes d = std::move(dgram_rx_.front());
    dgram_rx_.pop_front();
    dgram_rx_bytes_ -= d.size();
    return d;
}

QuicStats ConnCore::stats() const {
    QuicStats st;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    st.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    st.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
    st.latest_rtt = std::chrono::nanoseconds(cs.latest_rtt);
    st.cwnd = cs.cwnd;
    st.bytes_in_flight = cs.bytes_in_flight;
    st.udp_bytes_sent = udp_bytes_sent_;
    st.udp_bytes_received = udp_bytes_received_;
    st.udp_datagrams_sent = udp_sent_;
    st.udp_datagrams_received = udp_received_;
    std::uint64_t stream_losses = closed_stream_losses_;
    if (usable()) {
        for (auto& [id, s] : streams_) {
            auto count = ngtcp2_conn_get_stream_loss_count(conn_, id);
            if (count > s->loss_seen) stream_losses += count - s->loss_seen;
        }
    }
    st.lost_packets = stream_losses + lost_datagrams_;
    st.lost_datagrams = lost_datagrams_;
    st.congestion_events = congestion_events_;
    st.current_mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    st.datagrams_dropped_on_receive = dgram_rx_dropped_;
    return st;
}

QuicLocalParams ConnCore::local_params() const {
    QuicLocalParams p;
    const ngtcp2_transport_params* tp = ngtcp2_conn_get_local_transport_params(conn_);
    if (tp) {
        p.max_idle_timeout = std::chrono::nanoseconds(tp->max_idle_timeout);
        p.initial_max_streams_bidi = tp->initial_max_streams_bidi;
        p.initial_max_streams_uni = tp->initial_max_streams_uni;
        p.initial_max_stream_data_bidi_local = tp->initial_max_stream_data_bidi_local;
        p.initial_max_stream_data_bidi_remote = tp->initial_max_stream_data_bidi_remote;
        p.initial_max_stream_data_uni = tp->initial_max_stream_data_uni;
        p.initial_max_data = tp->initial_max_data;
        p.max_datagram_frame_size = tp->max_datagram_frame_size;
    }
    if (config_.keep_alive_interval && config_.keep_alive_interval->count() > 0)
        p.keep_alive_interval = *config_.keep_alive_interval;
    p.send_window = config_.send_window;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    p.initial_rtt = std::chrono::nanoseconds(cs.initial_rtt);
    p.initial_mtu = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
    p.max_udp_payload_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    p.datagram_receive_buffer = config_.datagram_receive_buffer;
    p.datagram_send_buffer = config_.datagram_send_buffer;
    p.congestion_control = config_.congestion_control;
    if (tls_) {
        gnutls_datum_t alpn{};
        p.alpn_offered = gnutls_alpn_get_selected_protocol(tls_, &alpn) == 0;
        p.client_certificate = server_ ? gnutls_certificate_get_peers(tls_, nullptr) != nullptr
                                       : gnutls_certificate_get_ours(tls_) != nullptr;
        p.tls_version = tls_version_name(tls_);
    }
    return p;
}

asio::ip::udp::endpoint ConnCore::local_endpoint() const {
    return transport_->local_endpoint();
}

asio::ip::udp::endpoint ConnCore::remote_endpoint() const {
    if (conn_) {
        const ngtcp2_path* path = ngtcp2_conn_get_path(conn_);
        if (path) {
            auto ep = to_endpoint(path->remote);
            if (ep.size() != 0) return ep;
        }
    }
    return remote_;
}

// ------------------------------------------------------------------------------------------
// Handles.

StreamHandle::~StreamHandle() {
    if (core && core->conn) core->conn->stream_released(*core);
}

ConnHandle::~ConnHandle() {
    if (core) core->abandon();
}

QuicStream ConnCore::wrap_stream(std::shared_ptr<StreamCore> s) {
    return QuicStream(std::make_shared<StreamHandle>(std::move(s)));
}

QuicConnection ConnCore::wrap_connection(std::shared_ptr<ConnCore> c) {
    return QuicConnection(std::make_shared<ConnHandle>(std::move(c)));
}

}  // namespace quic_detail

// ------------------------------------------------------------------------------------------
// The awaitable operations.

using quic_detail::ConnCore;
using quic_detail::ConnState;
using quic_detail::StreamCore;

namespace {

Error no_stream() {
    return Error{ErrorKind::InvalidInput, "no stream"};
}
Error no_connection() {
    return Error{ErrorKind::InvalidInput, "no connection"};
}

asio::awaitable<Result<std::size_t>> read_some_impl(std::shared_ptr<StreamCore> s,
                                                    std::span<std::uint8_t> out) {
    if (!s) co_return fail(no_stream());
    if (out.empty()) co_return fail(ErrorKind::InvalidInput, "empty read buffer");
    for (;;) {
        if (s->rx_buffered > 0) co_return s->conn->stream_read(*s, out);
        if (s->rx_closed) co_return fail(s->rx_error);
        if (s->rx_fin) co_return std::size_t{0};
        std::error_code ec;
        co_await s->readable.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(cancelled_error());
    }
}

asio::awaitable<Result<void>> read_exact_impl(std::shared_ptr<StreamCore> s,
                                              std::span<std::uint8_t> out) {
    if (!s) co_return fail(no_stream());
    std::size_t done = 0;
    while (done < out.size()) {
        if (s->rx_buffered > 0) {
            done += s->conn->stream_read(*s, out.subspan(done));
            continue;
        }
        if (s->rx_closed) co_return fail(s->rx_error);
        if (s->rx_fin)
            co_return fail(
                ErrorKind::UnexpectedEof,
                fmt::format("stream finished early ({} of {} bytes read)", done, out.size()));
        std::error_code ec;
        co_await s->readable.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(cancelled_error());
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> write_all_impl(std::shared_ptr<StreamCore> s, ByteView data) {
    if (!s) co_return fail(no_stream());
    std::size_t done = 0;
    for (;;) {
        if (s->tx_closed) co_return fail(s->tx_error);
        if (s->fin_requested) co_return fail(ErrorKind::Other, "stream finished");
        ConnCore& c = *s->conn;
        if (!c.usable()) co_return fail(c.terminal_error());
        done += c.stream_write(*s, data.subspan(done));
        if (done == data.size()) co_return Result<void>{};
        std::error_code ec;
        co_await c.tx_waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(cancelled_error());
    }
}

asio::awaitable<Result<void>> wait_acked_impl(std::shared_ptr<StreamCore> s) {
    if (!s) co_return fail(no_stream());
    for (;;) {
        const bool done = s->fin_requested ? s->fin_acked : s->acked >= s->written;
        if (done) co_return Result<void>{};
        if (s->tx_closed) co_return fail(s->tx_error);
        if (!s->conn->usable()) co_return fail(s->conn->terminal_error());
        std::error_code ec;
        co_await s->acked_waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(cancelled_error());
    }
}

asio::awaitable<Result<QuicStream>> open_impl(std::shared_ptr<ConnCore> c, int priority) {
    if (!c) co_return fail(no_connection());
    for (;;) {
        auto r = c->try_open_stream();
        if (!r) co_return fail(r.error());
        if (*r) {
            (*r)->priority = priority;
            co_return ConnCore::wrap_stream(std::move(*r));
        }
        std::error_code ec;
        co_await c->open_waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(cancelled_error());
    }
}

asio::awaitable<Result<QuicStream>> accept_impl(std::shared_ptr<ConnCore> c) {
    if (!c) co_return fail(no_connection());
    for (;;) {
        if (auto s = c->try_accept_stream()) co_return ConnCore::wrap_stream(std::move(s));
        if (!c->usable()) co_return fail(c->terminal_error());
        std::error_code ec;
        co_await c->accept_waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(cancelled_error());
    }
}

asio::awaitable<Result<Bytes>> recv_datagram_impl(std::shared_ptr<ConnCore> c) {
    if (!c) co_return fail(no_connection());
    for (;;) {
        if (auto d = c->take_datagram()) co_return std::move(*d);
        if (!c->usable()) co_return fail(c->terminal_error());
        std::error_code ec;
        co_await c->datagram_waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(cancelled_error());
    }
}

asio::awaitable<void> wait_closed_impl(std::shared_ptr<ConnCore> c) {
    if (!c) co_return;
    while (c->usable()) {
        std::error_code ec;
        co_await c->state_waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace

// QuicStream ---------------------------------------------------------------------------------

static std::shared_ptr<StreamCore> core_of(const std::shared_ptr<quic_detail::StreamHandle>& h) {
    return h ? h->core : nullptr;
}

asio::any_io_executor QuicStream::get_executor() const {
    return handle_ ? handle_->core->conn->executor() : asio::any_io_executor{};
}

std::int64_t QuicStream::id() const {
    return handle_ ? handle_->core->id : -1;
}

asio::awaitable<Result<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> out) const {
    return read_some_impl(core_of(handle_), out);
}

asio::awaitable<Result<void>> QuicStream::read_exact(std::span<std::uint8_t> out) const {
    return read_exact_impl(core_of(handle_), out);
}

asio::awaitable<Result<void>> QuicStream::write_all(ByteView data) const {
    return write_all_impl(core_of(handle_), data);
}

Result<void> QuicStream::finish() const {
    if (!handle_) return fail(no_stream());
    return handle_->core->conn->stream_finish(*handle_->core);
}

void QuicStream::reset(std::uint64_t code) const {
    if (handle_) handle_->core->conn->stream_reset(*handle_->core, code);
}

void QuicStream::stop_reading(std::uint64_t code) const {
    if (handle_) handle_->core->conn->stream_stop_reading(*handle_->core, code);
}

asio::awaitable<Result<void>> QuicStream::wait_acknowledged() const {
    return wait_acked_impl(core_of(handle_));
}

void QuicStream::set_priority(int priority) const {
    if (handle_) handle_->core->priority = priority;
}

int QuicStream::priority() const {
    return handle_ ? handle_->core->priority : 0;
}

std::size_t QuicStream::readable_bytes() const {
    return handle_ ? handle_->core->rx_buffered : 0;
}

// QuicConnection -----------------------------------------------------------------------------

static std::shared_ptr<ConnCore> core_of(const std::shared_ptr<quic_detail::ConnHandle>& h) {
    return h ? h->core : nullptr;
}

asio::awaitable<Result<QuicStream>> QuicConnection::open_bidi_stream(int priority) const {
    return open_impl(core_of(handle_), priority);
}

asio::awaitable<Result<QuicStream>> QuicConnection::accept_bidi_stream() const {
    return accept_impl(core_of(handle_));
}

Result<void> QuicConnection::send_datagram(ByteView data) const {
    if (!handle_) return fail(no_connection());
    return handle_->core->send_datagram(data);
}

asio::awaitable<Result<Bytes>> QuicConnection::recv_datagram() const {
    return recv_datagram_impl(core_of(handle_));
}

std::optional<Bytes> QuicConnection::try_recv_datagram() const {
    if (!handle_) return std::nullopt;
    return handle_->core->take_datagram();
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
    if (!handle_) return std::nullopt;
    return handle_->core->max_datagram_size();
}

std::size_t QuicConnection::datagram_send_buffer_space() const {
    return handle_ ? handle_->core->datagram_space() : 0;
}

QuicStats QuicConnection::stats() const {
    return handle_ ? handle_->core->stats() : QuicStats{};
}

void QuicConnection::set_keep_alive(std::optional<std::chrono::milliseconds> interval) const {
    if (handle_) handle_->core->set_keep_alive(interval);
}

std::chrono::steady_clock::time_point QuicConnection::last_received() const {
    return handle_ ? handle_->core->last_received() : std::chrono::steady_clock::time_point{};
}

QuicLocalParams QuicConnection::local_params() const {
    return handle_ ? handle_->core->local_params() : QuicLocalParams{};
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) const {
    if (handle_) handle_->core->close(code, reason);
}

asio::awaitable<void> QuicConnection::wait_closed() const {
    return wait_closed_impl(core_of(handle_));
}

bool QuicConnection::is_closed() const {
    return !handle_ || !handle_->core->usable();
}

std::optional<QuicCloseInfo> QuicConnection::close_info() const {
    if (!handle_) return std::nullopt;
    return handle_->core->close_info();
}

std::optional<Error> QuicConnection::close_error() const {
    if (!handle_ || handle_->core->usable()) return std::nullopt;
    return handle_->core->terminal_error();
}

bool QuicConnection::is_server() const {
    return handle_ && handle_->core->is_server();
}

asio::ip::udp::endpoint QuicConnection::local_endpoint() const {
    return handle_ ? handle_->core->local_endpoint() : asio::ip::udp::endpoint{};
}

asio::ip::udp::endpoint QuicConnection::remote_endpoint() const {
    return handle_ ? handle_->core->remote_endpoint() : asio::ip::udp::endpoint{};
}

asio::any_io_executor QuicConnection::get_executor() const {
    return handle_ ? handle_->core->executor() : asio::any_io_executor{};
}

Result<bool> QuicConnection::send_raw_udp(const asio::ip::udp::endpoint& to, ByteView data) const {
    if (!handle_) return fail(no_connection());
    return handle_->core->transport().send_raw(to, data);
}

void QuicConnection::when_raw_writable(std::function<void()> ready) const {
    if (!handle_) {
        ready();
        return;
    }
    handle_->core->transport().wait_raw_writable(std::move(ready));
}

void QuicConnection::attach(std::shared_ptr<void> resource) const {
    if (handle_) handle_->attached.push_back(std::move(resource));
}

}  // namespace qm
