// Pinning in a real network: two network namespaces of the test's own, a client and a server,
// joined by two veth pairs. The client's default routes are metric 200 on c1 and metric 100 on
// c2, and a host route sends the built-in main server's address by c1, as a VPN capturing it
// would. Pinned sockets must leave by c2 (arriving on s2), everything else by c1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "platform/default_route.h"
#include "records/builtin_servers.h"
#include "relay_network/server_connection.h"

extern char** environ;

namespace qm {
namespace {

const std::string M(builtin_main_server);

// Runs ip with these arguments (no shell); true when it succeeded.
bool ip(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs fn on a thread of its own inside network namespace name; sockets it makes stay there.
void in_netns(const std::string& name, const std::function<void()>& fn) {
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
        ::close(fd);
        fn();
    });
    t.join();
}

// The two namespaces; removed with the object, whatever happened in between.
struct Namespaces {
    std::string client = fmt::format("qmroute-c-{}", ::getpid());
    std::string server = fmt::format("qmroute-s-{}", ::getpid());
    bool created = false;

    bool create() {
        remove();
        created = ip({"netns", "add", client}) && ip({"netns", "add", server});
        return created;
    }
    void remove() {
        ip({"netns", "del", client});
        ip({"netns", "del", server});
    }
    ~Namespaces() {
        if (created) remove();
    }
};

struct HardwareCheckOverride {
    HardwareCheckOverride() {
        set_hardware_interface_check([](const InterfaceRow& i) { return i.name.starts_with("c"); });
    }
    ~HardwareCheckOverride() { set_hardware_interface_check({}); }
};

int udp_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

int tcp_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
        return -1;
    return fd;
}

struct Arrival {
    std::string text;
    std::string source;  // address only
    unsigned interface_index = 0;
};

// One datagram with the interface it arrived on.
std::optional<Arrival> receive_one(int fd) {
    char data[256];
    char control[256];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) return std::nullopt;
    Arrival out;
    out.text.assign(data, static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    out.source = text;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.interface_index = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    return out;
}

// The source address of the next connection waiting on a listener.
std::string accept_source(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return "nothing";
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int c = ::accept(fd, reinterpret_cast<sockaddr*>(&from), &len);
    if (c < 0) return "accept failed";
    ::close(c);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return text;
}

TEST(DefaultRouteNetns, PinnedSocketsLeaveByTheDefaultRouteInterface) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test creates network namespaces";
    Namespaces ns;
    if (!ns.create()) GTEST_SKIP() << "`ip netns add` failed: network namespaces unavailable";
    const auto& C = ns.client;
    const auto& S = ns.server;
    const std::vector<std::vector<std::string>> setup = {
        {"-n", C, "link", "set", "lo", "up"},
        {"-n", S, "link", "set", "lo", "up"},
        {"link", "add", "c1", "netns", C, "type", "veth", "peer", "name", "s1", "netns", S},
        {"link", "add", "c2", "netns", C, "type", "veth", "peer", "name", "s2", "netns", S},
        {"-n", C, "addr", "add", "10.77.1.2/24", "dev", "c1"},
        {"-n", C, "addr", "add", "10.77.2.2/24", "dev", "c2"},
        {"-n", S, "addr", "add", "10.77.1.1/24", "dev", "s1"},
        {"-n", S, "addr", "add", "10.77.2.1/24", "dev", "s2"},
        {"-n", S, "addr", "add", M + "/32", "dev", "lo"},
        {"-n", C, "link", "set", "c1", "up"},
        {"-n", C, "link", "set", "c2", "up"},
        {"-n", S, "link", "set", "s1", "up"},
        {"-n", S, "link", "set", "s2", "up"},
        {"-n", C, "route", "add", "default", "via", "10.77.1.1", "dev", "c1", "metric", "200"},
        {"-n", C, "route", "add", "default", "via", "10.77.2.1", "dev", "c2", "metric", "100"},
        {"-n", C, "route", "add", M + "/32", "via", "10.77.1.1", "dev", "c1"},
    };
    for (const auto& args : setup) {
        ASSERT_TRUE(ip(args)) << "ip " << fmt::format("{}", fmt::join(args, " "));
    }
    HardwareCheckOverride hardware;

    // The server side: datagram and stream listeners on the built-in ports and on 443.
    int udp_builtin = -1, udp_other = -1, tcp_builtin = -1, tcp_other = -1;
    unsigned s1 = 0, s2 = 0;
    in_netns(S, [&] {
        udp_builtin = udp_listener(44330);
        udp_other = udp_listener(443);
        tcp_builtin = tcp_listener(18446);
        tcp_other = tcp_listener(443);
        s1 = if_nametoindex("s1");
        s2 = if_nametoindex("s2");
    });
    ASSERT_TRUE(udp_builtin >= 0 && udp_other >= 0 && tcp_builtin >= 0 && tcp_other >= 0);
    struct Closer {
        std::vector<int> fds;
        ~Closer() {
            for (int fd : fds) ::close(fd);
        }
    } closer{{udp_builtin, udp_other, tcp_builtin, tcp_other}};

    // The client side, all inside its namespace.
    Result<std::uint32_t> chosen = fail(ErrorKind::Other, "not run");
    unsigned c2 = 0;
    std::vector<std::string> errors;
    in_netns(C, [&] {
        c2 = if_nametoindex("c2");
        // A fresh veth link reports itself operational a little after it came up.
        for (int i = 0; i < 60; ++i) {
            chosen = default_route_interface();
            if (chosen && *chosen == c2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        asio::io_context io;
        const auto server = asio::ip::make_address_v4(M);
        auto send = [&](std::uint16_t port, bool no_pin, const std::string& text) {
            auto socket = bind_server_socket(io.get_executor(), {asio::ip::address_v4::any(), 0},
                                             {server, port}, no_pin);
            if (!socket) return errors.push_back(text + ": " + socket.error().text);
            std::error_code ec;
            socket->send_to(asio::buffer(text), asio::ip::udp::endpoint(server, port), 0, ec);
            if (ec) errors.push_back(text + ": " + ec.message());
        };
        send(44330, false, "pinned");
        send(44330, true, "no pin");
        send(443, false, "other port");
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (const char* port : {"18446", "443"}) {
                    auto tcp = co_await connect_relay_tcp(M + ":" + port);
                    if (!tcp) errors.push_back(std::string(port) + ": " + tcp.error().text);
                }
            },
            asio::detached);
        io.run_for(std::chrono::seconds(10));
    });
    ASSERT_TRUE(chosen) << chosen.error().text;
    EXPECT_EQ(*chosen, c2);
    EXPECT_TRUE(errors.empty()) << fmt::format("{}", fmt::join(errors, "; "));

    auto pinned = receive_one(udp_builtin);
    auto unpinned = receive_one(udp_builtin);
    auto other = receive_one(udp_other);
    ASSERT_TRUE(pinned && unpinned && other);
    EXPECT_EQ(pinned->text, "pinned");
    EXPECT_EQ(pinned->interface_index, s2);
    EXPECT_EQ(pinned->source, "10.77.2.2");
    EXPECT_EQ(unpinned->text, "no pin");
    EXPECT_EQ(unpinned->interface_index, s1);
    EXPECT_EQ(other->interface_index, s1) << "port 443 is not a built-in endpoint";
    EXPECT_EQ(accept_source(tcp_builtin), "10.77.2.2");
    EXPECT_EQ(accept_source(tcp_other), "10.77.1.2");
}

}  // namespace
}  // namespace qm
