#pragma once
// A UDP forwarder between one client and a server on 127.0.0.1 that can drop packets and throw
// junk (truncated and altered copies, random datagrams) at both ends.

#include <array>
#include <cstdint>
#include <memory>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::test {

class UdpProxy : public std::enable_shared_from_this<UdpProxy> {
public:
    struct Direction {
        double drop = 0.0;  // share of packets dropped
        bool junk = false;  // add junk next to every forwarded packet
        std::uint64_t forwarded = 0;
        std::uint64_t dropped = 0;
        std::uint64_t junk_sent = 0;
    };

    static std::shared_ptr<UdpProxy> start(asio::any_io_executor ex,
                                           asio::ip::udp::endpoint server) {
        auto p = std::shared_ptr<UdpProxy>(new UdpProxy(ex, server));
        asio::co_spawn(ex, p->client_to_server(p), asio::detached);
        asio::co_spawn(ex, p->server_to_client(p), asio::detached);
        return p;
    }

    asio::ip::udp::endpoint endpoint() const { return front_.local_endpoint(); }
    void stop() {
        std::error_code ec;
        front_.close(ec);
        back_.close(ec);
    }

    Direction to_server;
    Direction to_client;

private:
    UdpProxy(asio::any_io_executor ex, asio::ip::udp::endpoint server)
        : front_(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          back_(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          server_(server),
          rng_(12345) {}

    void send_junk(asio::ip::udp::socket& s, const asio::ip::udp::endpoint& to,
                   const std::uint8_t* data, std::size_t n, Direction& d) {
        std::error_code ec;
        std::array<std::uint8_t, 1500> junk{};
        // A truncated copy: the connection id is right, the rest cannot be decrypted.
        std::size_t cut = n > 1 ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0;
        s.send_to(asio::buffer(data, cut), to, 0, ec);
        // A copy with one byte changed.
        std::copy(data, data + n, junk.begin());
        if (n > 0) junk[std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)] ^= 0x5a;
        s.send_to(asio::buffer(junk.data(), n), to, 0, ec);
        // Random bytes, half of them shaped like a long-header QUIC v1 packet.
        std::size_t len = std::uniform_int_distribution<std::size_t>(1, junk.size())(rng_);
        for (std::size_t i = 0; i < len; ++i) junk[i] = static_cast<std::uint8_t>(rng_());
        if (len > 6 && (rng_() & 1)) {
            junk[0] = 0xc0;
            junk[1] = 0;
            junk[2] = 0;
            junk[3] = 0;
            junk[4] = 1;
        }
        s.send_to(asio::buffer(junk.data(), len), to, 0, ec);
        d.junk_sent += 3;
    }

    bool drop(Direction& d) {
        if (d.drop <= 0) return false;
        return std::uniform_real_distribution<double>(0, 1)(rng_) < d.drop;
    }

    asio::awaitable<void> client_to_server(std::shared_ptr<UdpProxy> /*keeps the proxy alive*/) {
        std::array<std::uint8_t, 65536> buf{};
        for (;;) {
            asio::ip::udp::endpoint from;
            std::error_code ec;
            std::size_t n = co_await front_.async_receive_from(
                asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            client_ = from;
            if (drop(to_server)) {
                ++to_server.dropped;
                continue;
            }
            if (to_server.junk) send_junk(back_, server_, buf.data(), n, to_server);
            back_.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
            ++to_server.forwarded;
        }
    }

    asio::awaitable<void> server_to_client(std::shared_ptr<UdpProxy> /*keeps the proxy alive*/) {
        std::array<std::uint8_t, 65536> buf{};
        for (;;) {
            asio::ip::udp::endpoint from;
            std::error_code ec;
            std::size_t n = co_await back_.async_receive_from(
                asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (client_.port() == 0) continue;
            if (drop(to_client)) {
                ++to_client.dropped;
                continue;
            }
            if (to_client.junk) send_junk(front_, client_, buf.data(), n, to_client);
            front_.send_to(asio::buffer(buf.data(), n), client_, 0, ec);
            ++to_client.forwarded;
        }
    }

    asio::ip::udp::socket front_;  // faces the client
    asio::ip::udp::socket back_;   // faces the server
    asio::ip::udp::endpoint server_;
    asio::ip::udp::endpoint client_;
    std::mt19937_64 rng_;
};

}  // namespace qm::test
