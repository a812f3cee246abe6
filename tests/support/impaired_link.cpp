#include "support/impaired_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <vector>

namespace qm::test {

namespace {

using Clock = std::chrono::steady_clock;

struct Packet {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
};

// One direction: the bottleneck's queue, then the delay line.
struct Direction {
    std::deque<Packet> line;  // in order of due time
    Clock::time_point bottleneck_free{};

    // Takes a datagram that arrived now; false when it is lost.
    bool take(std::vector<std::uint8_t> bytes, const Impairment& imp, std::mt19937_64& random,
              Clock::time_point now) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        if (imp.loss > 0 && unit(random) < imp.loss) return false;
        Clock::time_point leaves = now;
        if (imp.rate_bytes_per_s > 0) {
            const Clock::time_point start = std::max(now, bottleneck_free);
            const auto waiting = start - now;
            const auto queued = static_cast<std::uint64_t>(
                std::chrono::duration<double>(waiting).count() * static_cast<double>(imp.rate_bytes_per_s));
            if (queued + bytes.size() > imp.queue_bytes) return false;  // tail drop
            const auto send_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(bytes.size()) / static_cast<double>(imp.rate_bytes_per_s)));
            bottleneck_free = start + send_time;
            leaves = bottleneck_free;
        }
        const Clock::time_point due = leaves + imp.round_trip / 2;
        // Due times only grow within one direction, except after a change of the impairment.
        auto at = line.end();
        while (at != line.begin() && std::prev(at)->due > due) --at;
        line.insert(at, Packet{due, std::move(bytes)});
        return true;
    }
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

ImpairedLink::~ImpairedLink() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
}

bool ImpairedLink::start(std::uint16_t server_port, Impairment impairment) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (front_ < 0 || back_ < 0) return false;
    // Bursts of a QUIC connection must not be lost in the kernel before the link decides.
    const int buffer = 8 << 20;
    for (int fd : {front_, back_}) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    sockaddr_in a = loopback(0);
    if (::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t n = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    server_port_ = server_port;
    impairment_ = impairment;
    thread_ = std::thread([this] { run(); });
    return true;
}

void ImpairedLink::set(Impairment impairment) {
    std::lock_guard lock(mutex_);
    impairment_ = impairment;
}

void ImpairedLink::run() {
    Impairment imp;
    {
        std::lock_guard lock(mutex_);
        imp = impairment_;
    }
    std::mt19937_64 random(imp.seed);
    const sockaddr_in server = loopback(server_port_);
    std::optional<sockaddr_in> client;
    Direction up;    // client to server
    Direction down;  // server to client
    std::vector<std::uint8_t> buf(65536);
    while (!stop_.load()) {
        {
            std::lock_guard lock(mutex_);
            imp = impairment_;
        }
        auto now = Clock::now();
        int wait_ms = 20;
        for (const Direction* d : {&up, &down}) {
            if (d->line.empty()) continue;
            const auto until = d->line.front().due - now;
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until).count();
            wait_ms = std::clamp<int>(static_cast<int>(ms), 0, wait_ms);
        }
        pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        ::poll(p, 2, wait_ms);
        now = Clock::now();
        // Everything waiting on the sockets, so that a burst is timed by its arrival.
        for (;;) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = ::recvfrom(front_, buf.data(), buf.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) break;
            client = from;
            bytes_ += static_cast<std::uint64_t>(got);
            std::vector<std::uint8_t> bytes(buf.begin(), buf.begin() + got);
            if (up.take(std::move(bytes), imp, random, now)) ++passed_;
            else ++lost_;
        }
        for (;;) {
            const ssize_t got = ::recv(back_, buf.data(), buf.size(), 0);
            if (got <= 0) break;
            bytes_ += static_cast<std::uint64_t>(got);
            std::vector<std::uint8_t> bytes(buf.begin(), buf.begin() + got);
            if (down.take(std::move(bytes), imp, random, now)) ++passed_;
            else ++lost_;
        }
        now = Clock::now();
        while (!up.line.empty() && up.line.front().due <= now) {
            const auto& b = up.line.front().bytes;
            ::sendto(back_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                     sizeof server);
            up.line.pop_front();
        }
        while (!down.line.empty() && down.line.front().due <= now) {
            const auto& b = down.line.front().bytes;
            if (client)
                ::sendto(front_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&*client),
                         sizeof *client);
            down.line.pop_front();
        }
    }
}

}  // namespace qm::test
