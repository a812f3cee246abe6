#include "platform/default_route.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace qm {

namespace {

constexpr std::string_view kNoTable = "Система не вернула таблицу маршрутов";
constexpr std::string_view kNoRoute = "Нет активного прямого подключения к интернету";

Error system_error(int err) {
    return Error{ErrorKind::Other, std::strerror(err)};
}

std::unexpected<Error> no_table() {
    return fail(ErrorKind::Other, std::string(kNoTable));
}

// Netlink messages and attributes are in host byte order and 4-byte aligned.
constexpr std::size_t align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

template <class T>
T load_host(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct Attribute {
    std::uint16_t type;
    ByteView payload;
};

// Splits an attribute area; nothing when an attribute runs past the area.
std::optional<std::vector<Attribute>> split_attributes(ByteView area) {
    std::vector<Attribute> out;
    std::size_t pos = 0;
    while (pos + 4 <= area.size()) {
        const auto len = load_host<std::uint16_t>(area.data() + pos);
        const auto type = load_host<std::uint16_t>(area.data() + pos + 2);
        if (len < 4 || pos + len > area.size()) return std::nullopt;
        out.push_back(Attribute{static_cast<std::uint16_t>(type & NLA_TYPE_MASK),
                                area.subspan(pos + 4, len - 4)});
        pos += align4(len);
    }
    return out;
}

std::optional<std::uint32_t> attribute_u32(const Attribute& a) {
    if (a.payload.size() < 4) return std::nullopt;
    return load_host<std::uint32_t>(a.payload.data());
}

// Calls on_message(type, body) for each message before NLMSG_DONE. Fails when the dump ends
// without NLMSG_DONE, a message is truncated, or the kernel answered with an error.
template <class OnMessage>
Result<void> walk_dump(ByteView dump, OnMessage on_message) {
    std::size_t pos = 0;
    while (pos + sizeof(nlmsghdr) <= dump.size()) {
        const auto len = load_host<std::uint32_t>(dump.data() + pos);
        const auto type = load_host<std::uint16_t>(dump.data() + pos + 4);
        if (len < sizeof(nlmsghdr) || len > dump.size() - pos) return no_table();
        ByteView body = dump.subspan(pos + sizeof(nlmsghdr), len - sizeof(nlmsghdr));
        if (type == NLMSG_DONE) return {};
        if (type == NLMSG_ERROR) {
            if (body.size() < 4) return no_table();
            const auto err = load_host<std::int32_t>(body.data());
            if (err == 0) return no_table();
            return fail(system_error(err < 0 ? -err : err));
        }
        if (type != NLMSG_NOOP) {
            if (auto r = on_message(type, body); !r) return r;
        }
        pos += align4(len);
    }
    return no_table();
}

std::mutex check_mutex;
HardwareInterfaceCheck& check_override() {
    static HardwareInterfaceCheck check;
    return check;
}

Result<void> set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return fail(system_error(errno));
    return {};
}

}  // namespace

Result<std::vector<RouteRow>> parse_route_dump(ByteView dump) {
    std::vector<RouteRow> rows;
    auto walked = walk_dump(dump, [&](std::uint16_t type, ByteView body) -> Result<void> {
        if (type != RTM_NEWROUTE) return {};
        if (body.size() < sizeof(rtmsg)) return no_table();
        const auto* head = body.data();
        RouteRow row;
        row.family = head[offsetof(rtmsg, rtm_family)];
        row.destination_length = head[offsetof(rtmsg, rtm_dst_len)];
        row.table = head[offsetof(rtmsg, rtm_table)];
        row.type = head[offsetof(rtmsg, rtm_type)];
        auto attributes = split_attributes(body.subspan(align4(sizeof(rtmsg))));
        if (!attributes) return no_table();
        std::vector<std::uint32_t> next_hops;
        for (const auto& a : *attributes) {
            switch (a.type) {
                case RTA_OIF:
                    if (auto v = attribute_u32(a)) row.interface_index = *v;
                    break;
                case RTA_PRIORITY:
                    if (auto v = attribute_u32(a)) row.metric = *v;
                    break;
                case RTA_TABLE:
                    if (auto v = attribute_u32(a)) row.table = *v;
                    break;
                case RTA_MULTIPATH: {
                    std::size_t pos = 0;
                    while (pos + sizeof(rtnexthop) <= a.payload.size()) {
                        const auto len = load_host<std::uint16_t>(a.payload.data() + pos);
                        if (len < sizeof(rtnexthop) || pos + len > a.payload.size())
                            return no_table();
                        next_hops.push_back(load_host<std::uint32_t>(
                            a.payload.data() + pos + offsetof(rtnexthop, rtnh_ifindex)));
                        pos += align4(len);
                    }
                    break;
                }
                default: break;
            }
        }
        if (next_hops.empty()) {
            rows.push_back(row);
        } else {
            for (auto index : next_hops) {
                row.interface_index = index;
                rows.push_back(row);
            }
        }
        return {};
    });
    if (!walked) return fail(walked.error());
    return rows;
}

Result<std::vector<InterfaceRow>> parse_link_dump(ByteView dump) {
    std::vector<InterfaceRow> rows;
    auto walked = walk_dump(dump, [&](std::uint16_t type, ByteView body) -> Result<void> {
        if (type != RTM_NEWLINK) return {};
        if (body.size() < sizeof(ifinfomsg)) return no_table();
        InterfaceRow row;
        row.hardware_type = load_host<std::uint16_t>(body.data() + offsetof(ifinfomsg, ifi_type));
        row.index = static_cast<std::uint32_t>(
            load_host<std::int32_t>(body.data() + offsetof(ifinfomsg, ifi_index)));
        row.flags = load_host<std::uint32_t>(body.data() + offsetof(ifinfomsg, ifi_flags));
        auto attributes = split_attributes(body.subspan(align4(sizeof(ifinfomsg))));
        if (!attributes) return no_table();
        for (const auto& a : *attributes) {
            if (a.type != IFLA_IFNAME) continue;
            std::string_view name = as_text(a.payload);
            if (auto nul = name.find('\0'); nul != std::string_view::npos)
                name = name.substr(0, nul);
            row.name = std::string(name);
        }
        rows.push_back(std::move(row));
        return {};
    });
    if (!walked) return fail(walked.error());
    return rows;
}

bool sysfs_hardware_interface(const InterfaceRow& interface) {
    const std::string& name = interface.name;
    // Kernel names never hold a slash; refuse anything that could leave the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    const std::string path = "/sys/class/net/" + name + "/device";
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::uint32_t> choose_default_route_interface(const std::vector<RouteRow>& routes,
                                                     const std::vector<InterfaceRow>& interfaces,
                                                     const HardwareInterfaceCheck& is_hardware) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> best;  // metric, index
    for (const auto& route : routes) {
        if (route.family != AF_INET || route.destination_length != 0) continue;
        if (route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST) continue;
        if (route.interface_index == 0) continue;
        const InterfaceRow* link = nullptr;
        for (const auto& i : interfaces)
            if (i.index == route.interface_index) link = &i;
        if (!link) continue;
        if ((link->flags & IFF_UP) == 0 || (link->flags & IFF_RUNNING) == 0) continue;
        if ((link->flags & IFF_LOOPBACK) != 0 || link->hardware_type == ARPHRD_LOOPBACK) continue;
        if (!is_hardware || !is_hardware(*link)) continue;
        std::pair candidate{route.metric, route.interface_index};
        if (!best || candidate < *best) best = candidate;
    }
    if (!best) return fail(ErrorKind::NetworkUnreachable, std::string(kNoRoute));
    return best->second;
}

Result<Bytes> rtnetlink_dump(std::uint16_t request_type) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return fail(system_error(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // A timeout keeps a kernel that never answers from blocking the caller for good.
    timeval tv{2, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr header;
        union {
            rtmsg route;
            ifinfomsg link;
        } body;
    } request{};
    const std::uint32_t sequence = 1;
    request.header.nlmsg_type = request_type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    if (request_type == RTM_GETLINK) {
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        request.body.link.ifi_family = AF_UNSPEC;
    } else {
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        request.body.route.rtm_family = AF_INET;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return fail(system_error(errno));

    Bytes dump;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        // MSG_TRUNC reports the full length, so a reply larger than the buffer is noticed.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error(errno));
        }
        if (n == 0 || static_cast<std::size_t>(n) > buffer.size()) return no_table();
        // Keep only the messages of our request; stop after its end.
        bool done = false;
        std::size_t pos = 0;
        const auto size = static_cast<std::size_t>(n);
        while (pos + sizeof(nlmsghdr) <= size) {
            const auto len = load_host<std::uint32_t>(buffer.data() + pos);
            if (len < sizeof(nlmsghdr) || len > size - pos) return no_table();
            const auto type = load_host<std::uint16_t>(buffer.data() + pos + 4);
            const auto seq = load_host<std::uint32_t>(buffer.data() + pos + 8);
            const std::size_t next = std::min(size, pos + align4(len));
            if (seq == sequence) {
                dump.insert(dump.end(), buffer.begin() + static_cast<std::ptrdiff_t>(pos),
                            buffer.begin() + static_cast<std::ptrdiff_t>(next));
                if (type == NLMSG_DONE || type == NLMSG_ERROR) done = true;
            }
            pos = next;
        }
        if (done) return dump;
    }
}

Result<std::uint32_t> default_route_interface() {
    auto routes_dump = rtnetlink_dump(RTM_GETROUTE);
    if (!routes_dump) return fail(routes_dump.error());
    auto routes = parse_route_dump(*routes_dump);
    if (!routes) return fail(routes.error());
    auto links_dump = rtnetlink_dump(RTM_GETLINK);
    if (!links_dump) return fail(links_dump.error());
    auto links = parse_link_dump(*links_dump);
    if (!links) return fail(links.error());
    HardwareInterfaceCheck check;
    {
        std::lock_guard lock(check_mutex);
        check = check_override();
    }
    if (!check) check = sysfs_hardware_interface;
    return choose_default_route_interface(*routes, *links, check);
}

void set_hardware_interface_check(HardwareInterfaceCheck check) {
    std::lock_guard lock(check_mutex);
    check_override() = std::move(check);
}

Result<void> pin_udp_socket_to_interface(int fd, std::uint32_t interface_index) {
    return set_int_option(fd, IPPROTO_IP, IP_UNICAST_IF, static_cast<int>(htonl(interface_index)));
}

Result<void> pin_tcp_socket_to_interface(int fd, std::uint32_t interface_index) {
    return set_int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(interface_index));
}

}  // namespace qm
