#include "server/relay_ping.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace qm::server {
namespace {

constexpr std::string_view kPing = "QMR1PING";
constexpr std::string_view kPong = "QMR1PONG";
constexpr int kBatch = 64;

}  // namespace

std::optional<std::array<std::uint8_t, 16>> relay_pong_for(ByteView datagram) {
    if (datagram.size() != 16) return std::nullopt;
    if (std::memcmp(datagram.data(), kPing.data(), 8) != 0) return std::nullopt;
    std::array<std::uint8_t, 16> pong{};
    std::memcpy(pong.data(), kPong.data(), 8);
    std::memcpy(pong.data() + 8, datagram.data() + 8, 8);
    return pong;
}

struct RelayPing::State : std::enable_shared_from_this<State> {
    explicit State(asio::ip::udp::socket s) : socket(std::move(s)) {}

    void wait() {
        socket.async_wait(asio::ip::udp::socket::wait_read,
                          [self = shared_from_this()](const std::error_code& ec) {
                              if (ec || !self->socket.is_open()) return;
                              self->drain();
                              self->wait();
                          });
    }

    // Answers every datagram waiting on the socket (a bounded batch per turn).
    void drain() {
        const int fd = socket.native_handle();
        for (int i = 0; i < kBatch; ++i) {
            std::uint8_t buf[32];
            iovec iov{buf, sizeof buf};
            sockaddr_storage from{};
            alignas(cmsghdr) char control[256];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // nothing more now (or an error the next turn will see again)
            }
            if (msg.msg_flags & MSG_TRUNC) continue;  // longer than any ping
            auto pong = relay_pong_for(ByteView(buf, static_cast<std::size_t>(n)));
            if (!pong) continue;
            answer(fd, from, msg.msg_namelen, msg, *pong);
        }
    }

    // Sends pong back to from with the destination address of the question as its source.
    void answer(int fd, sockaddr_storage& from, socklen_t from_len, msghdr& question,
                std::array<std::uint8_t, 16>& pong) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
        msghdr reply{};
        iovec iov{pong.data(), pong.size()};
        reply.msg_name = &from;
        reply.msg_namelen = from_len;
        reply.msg_iov = &iov;
        reply.msg_iovlen = 1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&question); c; c = CMSG_NXTHDR(&question, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo got{};
                std::memcpy(&got, CMSG_DATA(c), sizeof got);
                in_pktinfo out{};
                out.ipi_spec_dst = got.ipi_addr;
                reply.msg_control = control;
                reply.msg_controllen = CMSG_SPACE(sizeof out);
                cmsghdr* o = CMSG_FIRSTHDR(&reply);
                o->cmsg_level = IPPROTO_IP;
                o->cmsg_type = IP_PKTINFO;
                o->cmsg_len = CMSG_LEN(sizeof out);
                std::memcpy(CMSG_DATA(o), &out, sizeof out);
                break;
            }
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo got{};
                std::memcpy(&got, CMSG_DATA(c), sizeof got);
                reply.msg_control = control;
                reply.msg_controllen = CMSG_SPACE(sizeof got);
                cmsghdr* o = CMSG_FIRSTHDR(&reply);
                o->cmsg_level = IPPROTO_IPV6;
                o->cmsg_type = IPV6_PKTINFO;
                o->cmsg_len = CMSG_LEN(sizeof got);
                std::memcpy(CMSG_DATA(o), &got, sizeof got);
                break;
            }
        }
        if (::sendmsg(fd, &reply, MSG_DONTWAIT) == static_cast<ssize_t>(pong.size()))
            answered.fetch_add(1);
    }

    asio::ip::udp::socket socket;
    std::atomic<std::uint64_t> answered{0};
};

Result<std::shared_ptr<RelayPing>> RelayPing::start(asio::any_io_executor executor,
                                                    asio::ip::udp::endpoint listen) {
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    socket.open(listen.protocol(), ec);
    if (!ec) {
        const int fd = socket.native_handle();
        const int on = 1;
        // Which of our addresses each ping went to, so the answer leaves from it.
        int rc = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        if (listen.address().is_v6()) {
            // A dual-stack socket may also see IPv4 pings (with IPv4 packet information).
            rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        }
        if (rc != 0) ec = std::error_code(errno, std::system_category());
    }
    if (!ec) socket.bind(listen, ec);
    asio::ip::udp::endpoint bound;
    if (!ec) bound = socket.local_endpoint(ec);
    if (ec) return fail(ErrorKind::Other, fmt::format("ping: cannot bind: {}", ec.message()));
    std::shared_ptr<RelayPing> ping(new RelayPing());
    ping->state_ = std::make_shared<State>(std::move(socket));
    ping->local_ = bound;
    ping->state_->wait();
    return ping;
}

RelayPing::~RelayPing() {
    if (state_) {
        std::error_code ec;
        state_->socket.close(ec);
    }
}

std::uint64_t RelayPing::answered() const {
    return state_ ? state_->answered.load() : 0;
}

void RelayPing::close() {
    std::error_code ec;
    if (state_) state_->socket.close(ec);
}

}  // namespace qm::server
