#include "presence/relay_ping.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/bytes.h"

namespace qm {
namespace {

constexpr std::string_view kPingTag = "QMR1PING";
constexpr std::string_view kPongTag = "QMR1PONG";

// host:port, with the host in brackets for IPv6; nothing without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view target) {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == target.size()) return std::nullopt;
    std::string_view host = target.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::pair{std::string(host), std::string(target.substr(colon + 1))};
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

bool same_ip(const sockaddr_storage& a, const sockaddr* b) {
    if (a.ss_family != b->sa_family) return false;
    if (a.ss_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(b)->sin_addr, 4) == 0;
    }
    if (a.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
    }
    return false;
}

}  // namespace

RelayPingMessage relay_ping_message(std::uint64_t value) {
    RelayPingMessage m{};
    std::memcpy(m.data(), kPingTag.data(), 8);
    for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return m;
}

bool is_relay_pong(const RelayPingMessage& ping, ByteView received) {
    return received.size() == 16 && std::memcmp(received.data(), kPongTag.data(), 8) == 0 &&
           std::memcmp(received.data() + 8, ping.data() + 8, 8) == 0;
}

std::optional<std::chrono::steady_clock::duration> relay_ping(std::string_view target,
                                                              std::chrono::milliseconds timeout) {
    const auto parts = split_host_port(target);
    if (!parts) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    sockaddr_storage to{};
    const socklen_t to_len = found->ai_addrlen;
    std::memcpy(&to, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (to.ss_family != AF_INET && to.ss_family != AF_INET6) return std::nullopt;

    Socket socket(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (socket.fd() < 0) return std::nullopt;
    if (to.ss_family == AF_INET) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    } else {
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(micros / 1'000'000);
    limit.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    // A zero timeval would mean "wait forever".
    if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return std::nullopt;

    timespec wall{};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || wall.tv_sec < 0) return std::nullopt;
    const std::uint64_t value = static_cast<std::uint64_t>(wall.tv_sec) * 1'000'000'000ULL +
                                static_cast<std::uint64_t>(wall.tv_nsec);
    const RelayPingMessage ping = relay_ping_message(value);
    const auto t0 = std::chrono::steady_clock::now();
    if (::sendto(socket.fd(), ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len) !=
        static_cast<ssize_t>(ping.size()))
        return std::nullopt;

    std::uint8_t answer[16];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC reports the datagram's real length, so a longer one is told apart.
        n = ::recvfrom(socket.fd(), answer, sizeof answer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                       &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) > sizeof answer) return std::nullopt;
    if (!same_ip(to, reinterpret_cast<const sockaddr*>(&from))) return std::nullopt;
    if (!is_relay_pong(ping, ByteView(answer, static_cast<std::size_t>(n)))) return std::nullopt;
    return std::chrono::steady_clock::now() - t0;
}

void server_probe_thread(Sender<RelayProbeReport> reports, std::string target) {
    RelayProbeReport report;
    report.bridge = relay_ping(target, kRelayProbeTimeout);
    report.at = std::chrono::steady_clock::now();
    (void)reports.try_send(std::move(report));
}

Receiver<RelayProbeReport> start_server_probe(std::string target) {
    auto [tx, rx] = make_unbounded_channel<RelayProbeReport>();
    try {
        std::thread(server_probe_thread, tx, std::move(target)).detach();
    } catch (const std::system_error&) {
        (void)tx.try_send(RelayProbeReport{std::nullopt, std::nullopt, std::chrono::steady_clock::now()});
    }
    return std::move(rx);
}

}  // namespace qm
