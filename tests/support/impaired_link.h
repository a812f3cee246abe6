#pragma once
// A UDP link with a round trip, random loss and an optional bottleneck, between one client and
// a server port on 127.0.0.1: a client (a session's QUIC connection) sends to port() instead of
// the server, and every datagram of either direction is delayed by half the round trip, lost at
// random, and, with a rate, queued behind the ones before it (a full queue drops, as a router
// does). Runs on a thread of its own; stopped and joined by the destructor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qm::test {

struct Impairment {
    std::chrono::milliseconds round_trip{0};
    double loss = 0;                       // per datagram and direction, 0 to 1
    std::uint64_t rate_bytes_per_s = 0;    // 0: no bottleneck
    std::uint64_t queue_bytes = 256 * 1024;  // the bottleneck's queue, per direction
    std::uint64_t seed = 1;
};

class ImpairedLink {
public:
    ImpairedLink() = default;
    ImpairedLink(const ImpairedLink&) = delete;
    ImpairedLink& operator=(const ImpairedLink&) = delete;
    ~ImpairedLink();

    // Binds a port on 127.0.0.1 that forwards to server_port there. False when no socket could
    // be made.
    bool start(std::uint16_t server_port, Impairment impairment);

    std::uint16_t port() const { return port_; }
    std::uint64_t passed() const { return passed_.load(); }
    std::uint64_t lost() const { return lost_.load(); }
    std::uint64_t bytes() const { return bytes_.load(); }

    // Changes the impairment of a running link (for datagrams that arrive from now on).
    void set(Impairment impairment);

private:
    void run();

    int front_ = -1;  // the client's side
    int back_ = -1;   // toward the server
    std::uint16_t port_ = 0;
    std::uint16_t server_port_ = 0;
    std::mutex mutex_;
    Impairment impairment_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> passed_{0};
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
};

}  // namespace qm::test
