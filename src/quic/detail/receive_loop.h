#pragma once
// The receive loop every UDP socket of the QUIC engine runs: read batches while datagrams wait,
// yield the thread after a few, and wait for the socket to be readable once it is empty.

#include <cstddef>
#include <memory>
#include <system_error>

#include <asio/error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "quic/detail/udp_batch.h"

namespace qm::quic_detail {

// Receive rounds (of one recvmmsg each) before other work of the thread gets a turn.
inline constexpr std::size_t kReceiveRounds = 2;

// owner is the sink the packets go to and keeps socket (its own member) alive while the loop
// waits. The loop ends once the socket is closed.
template <class Owner>
void drain_receive(std::shared_ptr<Owner> owner, asio::ip::udp::socket& socket) {
    for (std::size_t round = 0; round < kReceiveRounds; ++round) {
        if (!socket.is_open()) return;
        bool empty = false;
        receive_batch(socket.native_handle(), static_cast<UdpReceiveSink&>(*owner), empty);
        if (empty) {
            if (!socket.is_open()) return;
            socket.async_wait(asio::ip::udp::socket::wait_read,
                              [owner = std::move(owner), s = &socket](const std::error_code& ec) {
                                  if (ec == asio::error::operation_aborted) return;
                                  drain_receive(owner, *s);
                              });
            return;
        }
    }
    // More is queued: let the thread's other work run, then read on.
    if (socket.is_open())
        asio::post(socket.get_executor(),
                   [owner = std::move(owner), s = &socket] { drain_receive(owner, *s); });
}

}  // namespace qm::quic_detail
