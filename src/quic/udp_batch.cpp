// Batched UDP: segmentation offload with a sendmmsg fallback on the way out, recvmmsg with
// receive offload on the way in.

#include "quic/detail/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qm::quic_detail {

namespace {

std::atomic<bool> g_offload_allowed{true};
std::atomic<std::uint64_t> g_offload_messages{0};
std::atomic<std::uint64_t> g_offload_packets{0};
std::atomic<std::uint64_t> g_plain_packets{0};

// Older kernels take at most 64 segments a message; a message stays within one IP datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxOffloadBytes = 65'000;
constexpr std::size_t kMaxMessages = 64;
// Offload messages the kernel refused in a row before this socket stops offering them.
constexpr int kMaxOffloadRefusals = 8;

void set_buffer(int fd, int force_option, int option, int bytes) {
    // The forcing variant passes the kernel's maxima where the process is privileged (a server
    // run as a service); otherwise the kernel caps the plain one at its own maximum.
    if (setsockopt(fd, SOL_SOCKET, force_option, &bytes, sizeof bytes) == 0) return;
    (void)setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
}

}  // namespace

void set_udp_offload_allowed(bool allowed) { g_offload_allowed.store(allowed); }
bool udp_offload_allowed() { return g_offload_allowed.load(); }

UdpBatchCounters udp_batch_counters() {
    return UdpBatchCounters{g_offload_messages.load(std::memory_order_relaxed),
                            g_offload_packets.load(std::memory_order_relaxed),
                            g_plain_packets.load(std::memory_order_relaxed)};
}

void prepare_udp_socket(asio::ip::udp::socket& socket, std::error_code& ec, int buffer_bytes) {
    socket.non_blocking(true, ec);
    if (ec) return;
    const int fd = socket.native_handle();
    // Path-MTU probes must not be fragmented by the kernel.
    if (socket.local_endpoint(ec).protocol() == asio::ip::udp::v4()) {
        int v = IP_PMTUDISC_DO;
        (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
    } else {
        int v = IPV6_PMTUDISC_DO;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
    }
    ec.clear();
    set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, buffer_bytes);
    set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, buffer_bytes);
    if (udp_offload_allowed()) {
        int on = 1;
        (void)setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    }
}

UdpSender::UdpSender() : offload_(udp_offload_allowed()) {}

UdpSendStatus UdpSender::send(int fd, const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                              std::span<const std::size_t> lens, std::size_t& taken) {
    struct Message {
        std::size_t packets = 0;
        std::size_t bytes = 0;
    };
    taken = 0;
    std::size_t offset = 0;       // of packet `taken` in data
    std::size_t plain_until = 0;  // packets before this index go one a message
    while (taken < lens.size()) {
        std::array<mmsghdr, kMaxMessages> msgs{};
        std::array<iovec, kMaxMessages> iov{};
        std::array<Message, kMaxMessages> meta{};
        alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>,
                                    kMaxMessages> control{};
        std::size_t count = 0;
        std::size_t i = taken;
        std::size_t off = offset;
        while (i < lens.size() && count < kMaxMessages) {
            const std::size_t segment = lens[i];
            Message m{1, segment};
            ++i;
            if (offload_ && i > plain_until) {
                // Equal sizes in a row, the last one of a run may be shorter.
                while (i < lens.size() && m.packets < kMaxSegments && lens[i] <= segment &&
                       m.bytes + lens[i] <= kMaxOffloadBytes) {
                    const bool shorter = lens[i] < segment;
                    m.bytes += lens[i];
                    ++m.packets;
                    ++i;
                    if (shorter) break;
                }
            }
            iov[count].iov_base = const_cast<std::uint8_t*>(data + off);
            iov[count].iov_len = m.bytes;
            msghdr& h = msgs[count].msg_hdr;
            h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
            h.msg_namelen = static_cast<socklen_t>(to.size());
            h.msg_iov = &iov[count];
            h.msg_iovlen = 1;
            if (m.packets > 1) {
                h.msg_control = control[count].data();
                h.msg_controllen = control[count].size();
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = IPPROTO_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto size16 = static_cast<std::uint16_t>(segment);
                std::memcpy(CMSG_DATA(c), &size16, sizeof size16);
            }
            meta[count] = m;
            off += m.bytes;
            ++count;
        }
        const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
        if (sent < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)
                return UdpSendStatus::WouldBlock;
            if (meta[0].packets > 1) {
                // The kernel refused the offload message: send its packets one by one, and
                // stop offering offload where the device or kernel cannot do it at all.
                if (err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT ||
                    ++offload_refusals_ >= kMaxOffloadRefusals)
                    offload_ = false;
                plain_until = taken + meta[0].packets;
                continue;
            }
            if (err == EBADF || err == ENOTSOCK) return UdpSendStatus::Failed;
            // This one packet cannot go (too large for the path, unreachable): it is lost.
            offset += meta[0].bytes;
            ++taken;
            g_plain_packets.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        for (int k = 0; k < sent; ++k) {
            const Message& m = meta[static_cast<std::size_t>(k)];
            taken += m.packets;
            offset += m.bytes;
            if (m.packets > 1) {
                offload_refusals_ = 0;
                g_offload_messages.fetch_add(1, std::memory_order_relaxed);
                g_offload_packets.fetch_add(m.packets, std::memory_order_relaxed);
            } else {
                g_plain_packets.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    return UdpSendStatus::Sent;
}

namespace {

// The receive buffers of one thread, shared by every socket it reads: handlers copy what they
// keep, so one set of large slots serves any number of connections.
struct ReceiveArena {
    static constexpr std::size_t kSlots = 32;
    static constexpr std::size_t kSlotSize = 65'536;
    static constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(int));

    ReceiveArena() : buffer(std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * kSlotSize)) {}

    std::unique_ptr<std::uint8_t[]> buffer;
    std::array<mmsghdr, kSlots> msgs{};
    std::array<iovec, kSlots> iov{};
    std::array<sockaddr_storage, kSlots> from{};
    alignas(cmsghdr) std::array<std::array<char, kControlSize>, kSlots> control{};
    bool busy = false;
};

std::size_t receive_into(ReceiveArena& a, int fd, UdpReceiveSink& sink, bool& would_block) {
    would_block = false;
    for (std::size_t i = 0; i < ReceiveArena::kSlots; ++i) {
        a.iov[i].iov_base = a.buffer.get() + i * ReceiveArena::kSlotSize;
        a.iov[i].iov_len = ReceiveArena::kSlotSize;
        msghdr& h = a.msgs[i].msg_hdr;
        h.msg_name = &a.from[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &a.iov[i];
        h.msg_iovlen = 1;
        h.msg_control = a.control[i].data();
        h.msg_controllen = ReceiveArena::kControlSize;
        h.msg_flags = 0;
        a.msgs[i].msg_len = 0;
    }
    int n;
    do {
        n = ::recvmmsg(fd, a.msgs.data(), ReceiveArena::kSlots, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Errors such as a refused port (from ICMP) are transient for a datagram socket.
        would_block = errno == EAGAIN || errno == EWOULDBLOCK;
        return 0;
    }
    if (static_cast<std::size_t>(n) < ReceiveArena::kSlots) would_block = true;
    asio::ip::udp::endpoint from;
    for (int k = 0; k < n; ++k) {
        const msghdr& h = a.msgs[static_cast<std::size_t>(k)].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        if (h.msg_namelen == 0 || h.msg_namelen > from.capacity()) continue;
        std::memcpy(from.data(), h.msg_name, h.msg_namelen);
        from.resize(h.msg_namelen);
        std::size_t segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0) segment = static_cast<std::size_t>(size);
            }
        }
        const auto* data = static_cast<const std::uint8_t*>(h.msg_iov->iov_base);
        const std::size_t len = a.msgs[static_cast<std::size_t>(k)].msg_len;
        if (segment == 0 || segment >= len) {
            sink.on_packet(data, len, from);
            continue;
        }
        // Coalesced by receive offload: equal segments, the last one may be shorter.
        for (std::size_t pos = 0; pos < len; pos += segment)
            sink.on_packet(data + pos, std::min(segment, len - pos), from);
    }
    return static_cast<std::size_t>(n);
}

}  // namespace

std::size_t receive_batch(int fd, UdpReceiveSink& sink, bool& would_block) {
    thread_local ReceiveArena arena;
    if (arena.busy) {
        // Reached again from inside a packet handler of this thread: use a buffer of its own.
        auto own = std::make_unique<ReceiveArena>();
        return receive_into(*own, fd, sink, would_block);
    }
    arena.busy = true;
    struct Release {
        bool& busy;
        ~Release() { busy = false; }
    } release{arena.busy};
    return receive_into(arena, fd, sink, would_block);
}

}  // namespace qm::quic_detail
