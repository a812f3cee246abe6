// TLS over TCP: GnuTLS reads and writes the non-blocking socket itself; when it would block we
// wait for readiness on Asio and call it again.

#include "quic/tls_stream.h"

#include <algorithm>

#include <fmt/format.h>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/detail/tls.h"

namespace qm {
namespace quic_detail {

struct TlsCore {
    explicit TlsCore(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    TlsCore(const TlsCore&) = delete;
    TlsCore& operator=(const TlsCore&) = delete;
    ~TlsCore() {
        if (session) gnutls_deinit(session);
    }

    asio::ip::tcp::socket socket;
    gnutls_session_t session = nullptr;
    std::shared_ptr<const TlsClientTrust> trust;
    std::shared_ptr<const TlsServerIdentity> identity;
    VerifyTarget verify;
    bool write_broken = false;
    bool closed = false;
};

}  // namespace quic_detail

using quic_detail::TlsCore;

namespace {

constexpr std::size_t kMaxRecord = 16384;

bool would_block(long rv) {
    return rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED;
}

Error wait_error(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return cancelled_error();
    return Error{ErrorKind::Other, ec.message()};
}

Error closed_error() {
    return Error{ErrorKind::Other, "TLS stream closed"};
}

asio::awaitable<Result<void>> handshake(std::shared_ptr<TlsCore> c) {
    for (;;) {
        int rv = gnutls_handshake(c->session);
        if (rv == 0) co_return Result<void>{};
        if (would_block(rv)) {
            const bool write = gnutls_record_get_direction(c->session) == 1;
            std::error_code ec;
            co_await c->socket.async_wait(
                write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return fail(wait_error(ec));
            continue;
        }
        if (!gnutls_error_is_fatal(rv)) continue;
        std::string why;
        if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
            why = quic_detail::verify_failure_text(c->session);
        if (why.empty()) why = gnutls_strerror(rv);
        co_return fail(ErrorKind::Other, fmt::format("TLS handshake failed: {}", why));
    }
}

Result<void> prepare_socket(asio::ip::tcp::socket& socket) {
    std::error_code ec;
    if (!socket.is_open()) return fail(ErrorKind::InvalidInput, "socket not connected");
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    return {};
}

asio::awaitable<Result<std::size_t>> read_some_impl(std::shared_ptr<TlsCore> c,
                                                    std::span<std::uint8_t> out) {
    if (!c || c->closed) co_return fail(closed_error());
    if (out.empty()) co_return fail(ErrorKind::InvalidInput, "empty read buffer");
    for (;;) {
        // GnuTLS may hold decrypted bytes the socket does not show: always ask it first.
        ssize_t n = gnutls_record_recv(c->session, out.data(), out.size());
        if (n > 0) co_return static_cast<std::size_t>(n);
        if (n == 0) co_return std::size_t{0};
        if (would_block(n)) {
            const bool write = gnutls_record_get_direction(c->session) == 1;
            std::error_code ec;
            co_await c->socket.async_wait(
                write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                asio::redirect_error(asio::use_awaitable, ec));
            if (c->closed) co_return fail(closed_error());
            if (ec) co_return fail(wait_error(ec));
            continue;
        }
        if (n == GNUTLS_E_PREMATURE_TERMINATION)
            co_return fail(ErrorKind::UnexpectedEof, "connection closed without close_notify");
        if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
        co_return fail(ErrorKind::Other, gnutls_strerror(static_cast<int>(n)));
    }
}

asio::awaitable<Result<void>> read_exact_impl(std::shared_ptr<TlsCore> c,
                                              std::span<std::uint8_t> out) {
    if (!c || c->closed) co_return fail(closed_error());
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = gnutls_record_recv(c->session, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) co_return fail(ErrorKind::UnexpectedEof, "TLS stream ended early");
        if (would_block(n)) {
            const bool write = gnutls_record_get_direction(c->session) == 1;
            std::error_code ec;
            co_await c->socket.async_wait(
                write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                asio::redirect_error(asio::use_awaitable, ec));
            if (c->closed) co_return fail(closed_error());
            if (ec) co_return fail(wait_error(ec));
            continue;
        }
        if (n == GNUTLS_E_PREMATURE_TERMINATION)
            co_return fail(ErrorKind::UnexpectedEof, "connection closed without close_notify");
        if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
        co_return fail(ErrorKind::Other, gnutls_strerror(static_cast<int>(n)));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> write_all_impl(std::shared_ptr<TlsCore> c, ByteView data) {
    if (!c || c->closed) co_return fail(closed_error());
    if (c->write_broken) co_return fail(ErrorKind::Other, "TLS stream write was interrupted");
    std::size_t done = 0;
    bool pending = false;  // a record was taken but not fully sent: resend with (NULL, 0)
    while (done < data.size()) {
        ssize_t n = pending ? gnutls_record_send(c->session, nullptr, 0)
                            : gnutls_record_send(c->session, data.data() + done,
                                                 std::min(data.size() - done, kMaxRecord));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            pending = false;
            continue;
        }
        if (would_block(n)) {
            pending = true;
            std::error_code ec;
            co_await c->socket.async_wait(asio::ip::tcp::socket::wait_write,
                                          asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                c->write_broken = true;
                co_return fail(wait_error(ec));
            }
            if (c->closed) co_return fail(closed_error());
            continue;
        }
        c->write_broken = true;
        co_return fail(ErrorKind::Other, gnutls_strerror(static_cast<int>(n)));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> shutdown_impl(std::shared_ptr<TlsCore> c) {
    if (!c || c->closed) co_return fail(closed_error());
    for (;;) {
        int rv = gnutls_bye(c->session, GNUTLS_SHUT_WR);
        if (rv == 0) co_return Result<void>{};
        if (!would_block(rv)) co_return fail(ErrorKind::Other, gnutls_strerror(rv));
        std::error_code ec;
        co_await c->socket.async_wait(asio::ip::tcp::socket::wait_write,
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(wait_error(ec));
    }
}

}  // namespace

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> out) const {
    return read_some_impl(core_, out);
}

asio::awaitable<Result<void>> TlsStream::read_exact(std::span<std::uint8_t> out) const {
    return read_exact_impl(core_, out);
}

asio::awaitable<Result<void>> TlsStream::write_all(ByteView data) const {
    return write_all_impl(core_, data);
}

asio::awaitable<Result<void>> TlsStream::shutdown() const {
    return shutdown_impl(core_);
}

void TlsStream::close() const {
    if (!core_ || core_->closed) return;
    core_->closed = true;
    std::error_code ec;
    core_->socket.close(ec);
}

std::string TlsStream::tls_version() const {
    return core_ ? quic_detail::tls_version_name(core_->session) : std::string{};
}

asio::ip::tcp::endpoint TlsStream::remote_endpoint() const {
    std::error_code ec;
    return core_ ? core_->socket.remote_endpoint(ec) : asio::ip::tcp::endpoint{};
}

asio::awaitable<Result<TlsStream>> tls_connect(asio::ip::tcp::socket socket,
                                               std::string server_name,
                                               std::shared_ptr<const TlsClientTrust> trust) {
    std::error_code ec;
    auto name = parse_server_name(server_name);
    if (!name) {
        socket.close(ec);
        co_return fail(name.error());
    }
    if (!trust) {
        socket.close(ec);
        co_return fail(ErrorKind::InvalidInput, "no trusted roots");
    }
    if (auto r = prepare_socket(socket); !r) {
        socket.close(ec);
        co_return fail(r.error());
    }
    auto c = std::make_shared<TlsCore>(std::move(socket));
    c->trust = std::move(trust);
    int rv = gnutls_init(&c->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
    if (rv != 0) {
        c->session = nullptr;
        co_return fail(ErrorKind::Other, gnutls_strerror(rv));
    }
    const char* err_pos = nullptr;
    rv = gnutls_priority_set_direct(c->session, quic_detail::kTcpTlsPriority, &err_pos);
    if (rv == 0) rv = gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, c->trust->cred);
    if (rv == 0) rv = quic_detail::install_verify_target(c->session, c->verify, *name);
    if (rv != 0)
        co_return fail(ErrorKind::Other, fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    gnutls_transport_set_int(c->session, c->socket.native_handle());
    gnutls_handshake_set_timeout(c->session, 0);
    auto h = co_await handshake(c);
    if (!h) co_return fail(h.error());
    co_return TlsStream(std::move(c));
}

asio::awaitable<Result<TlsStream>> tls_accept(asio::ip::tcp::socket socket,
                                              std::shared_ptr<const TlsServerIdentity> identity) {
    std::error_code ec;
    if (!identity) {
        socket.close(ec);
        co_return fail(ErrorKind::InvalidInput, "no server identity");
    }
    if (auto r = prepare_socket(socket); !r) {
        socket.close(ec);
        co_return fail(r.error());
    }
    auto c = std::make_shared<TlsCore>(std::move(socket));
    c->identity = std::move(identity);
    int rv = gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_NONBLOCK);
    if (rv != 0) {
        c->session = nullptr;
        co_return fail(ErrorKind::Other, gnutls_strerror(rv));
    }
    const char* err_pos = nullptr;
    rv = gnutls_priority_set_direct(c->session, quic_detail::kTcpTlsPriority, &err_pos);
    if (rv == 0) rv = gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, c->identity->cred);
    if (rv != 0)
        co_return fail(ErrorKind::Other, fmt::format("TLS set-up failed: {}", gnutls_strerror(rv)));
    gnutls_certificate_server_set_request(c->session, GNUTLS_CERT_IGNORE);
    gnutls_transport_set_int(c->session, c->socket.native_handle());
    gnutls_handshake_set_timeout(c->session, 0);
    auto h = co_await handshake(c);
    if (!h) co_return fail(h.error());
    co_return TlsStream(std::move(c));
}

}  // namespace qm
