#pragma once
// Batched UDP for the QUIC engine. Sending groups equal-sized packets to one destination into
// segmentation-offload messages (one system call carries many packets) and falls back to one
// message a packet, still in one sendmmsg, where the kernel refuses offload. Receiving reads
// many datagrams a call with recvmmsg, with receive offload where the kernel offers it, into
// a buffer shared by every socket of the calling thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/ip/udp.hpp>

namespace qm::quic_detail {

enum class UdpSendStatus { Sent, WouldBlock, Failed };

// Sockets prepared after set_udp_offload_allowed(false) never use segmentation or receive
// offload (the path taken where the kernel lacks it); for tests and measurements.
void set_udp_offload_allowed(bool allowed);
bool udp_offload_allowed();

// How many packets were sent as offload messages and as plain messages, over the process.
struct UdpBatchCounters {
    std::uint64_t offload_messages = 0;
    std::uint64_t offload_packets = 0;
    std::uint64_t plain_packets = 0;
};
UdpBatchCounters udp_batch_counters();

// Non-blocking mode, no fragmentation of path-MTU probes, kernel buffers of about buffer_bytes
// each way (beyond the kernel's maxima where the process may), receive offload when allowed.
void prepare_udp_socket(asio::ip::udp::socket& socket, std::error_code& ec,
                        int buffer_bytes = 4 << 20);

// Per socket: whether segmentation offload still works on it.
class UdpSender {
public:
    UdpSender();

    // Sends the packets laid out back to back in data, with sizes lens, to one destination.
    // taken is how many of them the kernel took (the first ones); WouldBlock means the socket
    // is full and the rest should wait for it to be writable. A packet the kernel refuses for
    // another reason counts as taken (it is lost, and recovery deals with it).
    UdpSendStatus send(int fd, const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                       std::span<const std::size_t> lens, std::size_t& taken);

    bool offload() const { return offload_; }

private:
    bool offload_;
    int offload_refusals_ = 0;
};

// Where receive_batch hands each packet; data is valid only during the call.
class UdpReceiveSink {
public:
    virtual void on_packet(const std::uint8_t* data, std::size_t size,
                           const asio::ip::udp::endpoint& from) = 0;

protected:
    ~UdpReceiveSink() = default;
};

// Reads up to one batch from fd and calls on_packet for every packet (packets coalesced by
// receive offload are split again). Returns the number of datagrams read; sets would_block when
// the socket is known to be empty now.
std::size_t receive_batch(int fd, UdpReceiveSink& sink, bool& would_block);

}  // namespace qm::quic_detail
