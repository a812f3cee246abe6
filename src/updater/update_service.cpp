#include "updater/update_service.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quic/config.h"
#include "quic/tls_stream.h"
#include "updater/update_service_defaults.h"

namespace qm {

std::string builtin_update_endpoint() { return std::string(update_service_defaults::endpoint); }
std::string_view builtin_update_ca_pem() { return update_service_defaults::ca_pem; }

namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled operation may take to unwind before it is given up on.
constexpr std::chrono::seconds kUnwindLimit{5};
constexpr std::size_t kBodyChunk = 65536;

Error timed_out_error() {
    return Error{ErrorKind::TimedOut, std::make_error_code(std::errc::timed_out).message()};
}

// Runs one asynchronous operation on `io` until it completes or `limit` passes; on the deadline it
// is cancelled, `on_timeout` closes what it works on, and the result is a timeout error.
template <class T>
Result<T> run_bounded(asio::io_context& io, asio::awaitable<Result<T>> operation, std::chrono::milliseconds limit,
                      const std::function<void()>& on_timeout) {
    auto out = std::make_shared<std::optional<Result<T>>>();
    asio::cancellation_signal cancel;
    asio::co_spawn(io, std::move(operation),
                   asio::bind_cancellation_slot(cancel.slot(), [out](std::exception_ptr error, Result<T> result) {
                       if (error) {
                           out->emplace(fail(ErrorKind::Other, "update service operation failed"));
                       } else {
                           out->emplace(std::move(result));
                       }
                   }));
    const auto deadline = Clock::now() + limit;
    io.restart();
    while (!*out && Clock::now() < deadline) {
        if (io.run_one_until(deadline) == 0 && io.stopped()) io.restart();
    }
    if (*out) return std::move(**out);
    cancel.emit(asio::cancellation_type::all);
    if (on_timeout) on_timeout();
    io.restart();
    const auto unwind = Clock::now() + kUnwindLimit;
    while (!*out && Clock::now() < unwind) {
        if (io.run_one_until(unwind) == 0 && io.stopped()) io.restart();
    }
    return fail(timed_out_error());
}

// An unsigned decimal number with an optional leading "+", digits only, that fits in T.
template <class T>
std::optional<T> read_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Endpoint {
    asio::ip::address_v4 address;
    std::uint16_t port = 0;
};

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::error_code error;
    const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
    if (error) return std::nullopt;
    const auto port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.front() == '+') return std::nullopt;
    const auto port = read_unsigned<std::uint16_t>(port_text);
    if (!port) return std::nullopt;
    return Endpoint{address, *port};
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Where the first byte sequence that is not well-formed UTF-8 starts, or none.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (i + length > text.size()) return i;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
        for (std::size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return i;
        }
        i += length;
    }
    return std::nullopt;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The status number of the head's first line: its second whitespace-separated token.
std::optional<std::uint16_t> read_status(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int token = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_ascii_space(line[at])) ++at;
        if (at == line.size()) break;
        std::size_t end = at;
        while (end < line.size() && !is_ascii_space(line[end])) ++end;
        if (++token == 2) return read_unsigned<std::uint16_t>(line.substr(at, end - at));
        at = end;
    }
    return std::nullopt;
}

// The first Content-Length line whose value reads; lines whose value does not are passed over.
std::optional<std::uint64_t> read_content_length(std::string_view head) {
    while (!head.empty()) {
        const auto newline = head.find('\n');
        std::string_view line = head.substr(0, newline);
        head = newline == std::string_view::npos ? std::string_view() : head.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!equals_ignoring_ascii_case(line.substr(0, colon), "Content-Length")) continue;
        if (const auto length = read_unsigned<std::uint64_t>(trim(line.substr(colon + 1)))) return length;
    }
    return std::nullopt;
}

Result<Bytes> fetch_on(UpdateConnection& connection, std::string_view path, std::uint64_t body_limit,
                       std::string_view endpoint) {
    const std::string request =
        fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", path, endpoint);
    if (auto written = connection.write_all(as_bytes(request)); !written) return fail(written.error());

    // One byte at a time, so that not a byte of the body is taken with the head.
    std::string head;
    for (;;) {
        if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
        if (head.size() >= kResponseHeadLimit) return fail(ErrorKind::InvalidData, kResponseTooLargeText);
        std::uint8_t byte = 0;
        auto got = connection.read_some(std::span<std::uint8_t>(&byte, 1));
        if (!got) return fail(got.error());
        head.push_back(static_cast<char>(byte));
    }
    if (const auto at = invalid_utf8_at(head)) {
        return fail(ErrorKind::InvalidData, fmt::format("invalid utf-8 sequence from index {}", *at));
    }
    const auto status = read_status(head);
    if (!status) return fail(ErrorKind::InvalidData, kBadResponseText);
    const auto length = read_content_length(head);
    if (!length) return fail(ErrorKind::InvalidData, kNoContentLengthText);
    if (*length > body_limit) return fail(ErrorKind::InvalidData, kDownloadTooLargeText);

    // The buffer grows with what arrives rather than with what the head claims.
    Bytes body;
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyChunk)));
    while (body.size() < *length) {
        const std::size_t done = body.size();
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(*length - done, kBodyChunk));
        body.resize(done + chunk);
        auto got = connection.read_some(std::span<std::uint8_t>(body.data() + done, chunk));
        if (!got) return fail(got.error());
        body.resize(done + *got);
    }
    if (*status != 200) return fail(ErrorKind::Other, kServiceUnavailableText);
    return body;
}

}  // namespace

struct UpdateConnection::State {
    asio::io_context io;
    TlsStream stream;
    std::chrono::milliseconds io_timeout{30000};
};

UpdateConnection::UpdateConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpdateConnection::UpdateConnection(UpdateConnection&&) noexcept = default;
UpdateConnection& UpdateConnection::operator=(UpdateConnection&&) noexcept = default;
UpdateConnection::~UpdateConnection() { close(); }

void UpdateConnection::close() {
    if (state_ && state_->stream) state_->stream.close();
}

Result<void> UpdateConnection::write_all(ByteView data) {
    if (!state_ || !state_->stream) return fail(ErrorKind::Other, "TLS stream closed");
    const TlsStream stream = state_->stream;
    return run_bounded<void>(state_->io, stream.write_all(data), state_->io_timeout, [stream] { stream.close(); });
}

Result<std::size_t> UpdateConnection::read_some(std::span<std::uint8_t> out) {
    if (!state_ || !state_->stream) return fail(ErrorKind::Other, "TLS stream closed");
    const TlsStream stream = state_->stream;
    auto got = run_bounded<std::size_t>(state_->io, stream.read_some(out), state_->io_timeout,
                                        [stream] { stream.close(); });
    if (got && *got == 0) return fail(ErrorKind::UnexpectedEof, "unexpected end of file");
    return got;
}

Result<UpdateConnection> connect_update_service(const UpdateServiceSettings& settings) {
    auto trust = trust_from_pem(settings.ca_pem);
    if (!trust) return fail(trust.error());
    const auto endpoint = parse_endpoint(settings.endpoint);
    if (!endpoint) return fail(ErrorKind::InvalidInput, kBadServiceAddressText);

    auto state = std::make_unique<UpdateConnection::State>();
    state->io_timeout = settings.io_timeout;
    auto socket = std::make_shared<asio::ip::tcp::socket>(state->io);
    auto connect = [](std::shared_ptr<asio::ip::tcp::socket> socket,
                      asio::ip::tcp::endpoint target) -> asio::awaitable<Result<void>> {
        std::error_code error;
        co_await socket->async_connect(target, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return fail(ErrorKind::NetworkUnreachable, error.message());
        co_return Result<void>{};
    };
    auto connected = run_bounded<void>(state->io, connect(socket, {endpoint->address, endpoint->port}),
                                       settings.connect_timeout, [open = socket] {
                                           std::error_code ignored;
                                           open->close(ignored);
                                       });
    if (!connected) return fail(connected.error());

    // The certificate must be issued for the endpoint's own address.
    auto stream = run_bounded<TlsStream>(state->io, tls_connect(std::move(*socket), endpoint->address.to_string(), *trust),
                                         settings.io_timeout, {});
    if (!stream) return fail(stream.error());
    state->stream = std::move(*stream);
    return UpdateConnection(std::move(state));
}

Result<Bytes> fetch_from_update_service(std::string_view path, std::uint64_t body_limit,
                                        const UpdateServiceSettings& settings) {
    auto connection = connect_update_service(settings);
    if (!connection) return fail(connection.error());
    auto body = fetch_on(*connection, path, body_limit, settings.endpoint);
    connection->close();
    return body;
}

}  // namespace qm
