#pragma once
// The interface of the system's default IPv4 route, and pinning sockets to an interface, so
// that traffic to our own servers leaves by the default route even when a VPN or another
// adapter has routes that would capture it.
//
// The routing table and the interface list come from rtnetlink dumps. Parsing is separate from
// fetching, so recorded dumps can be fed to the same selection.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

// One row of an IPv4 route dump (one per next hop of a multipath route).
struct RouteRow {
    std::uint32_t interface_index = 0;  // 0 when the route names no output interface
    std::uint32_t metric = 0;           // absent in the dump means 0
    std::uint32_t table = 0;
    std::uint8_t family = 0;
    std::uint8_t destination_length = 0;
    std::uint8_t type = 0;  // RTN_*
    bool operator==(const RouteRow&) const = default;
};

// One row of a link dump.
struct InterfaceRow {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t flags = 0;  // IFF_* as the kernel reports them (IFF_RUNNING = operational)
    std::uint16_t hardware_type = 0;  // ARPHRD_*
    bool operator==(const InterfaceRow&) const = default;
};

// Decides whether an interface is a hardware interface (not a tunnel, bridge or other virtual
// link).
using HardwareInterfaceCheck = std::function<bool(const InterfaceRow&)>;

// The route rows of a concatenated RTM_NEWROUTE dump up to its NLMSG_DONE. A dump without its
// end, a truncated message or attribute fails with Other "Система не вернула таблицу маршрутов";
// an NLMSG_ERROR reply fails with the system error it carries.
Result<std::vector<RouteRow>> parse_route_dump(ByteView dump);

// The interface rows of a concatenated RTM_NEWLINK dump, with the same failures.
Result<std::vector<InterfaceRow>> parse_link_dump(ByteView dump);

// True when NAME has a device under /sys/class/net/NAME/device (a bus device: hardware).
bool sysfs_hardware_interface(const InterfaceRow& interface);

// The interface to pin to: among default routes (prefix length 0) of the main table of type
// unicast whose interface is up and operational, not loopback and hardware, the lowest metric,
// on equal metrics the lower interface index. None fails with NetworkUnreachable
// "Нет активного прямого подключения к интернету".
Result<std::uint32_t> choose_default_route_interface(const std::vector<RouteRow>& routes,
                                                     const std::vector<InterfaceRow>& interfaces,
                                                     const HardwareInterfaceCheck& is_hardware);

// Fetches a whole rtnetlink dump (RTM_GETROUTE for IPv4, or RTM_GETLINK) of the calling
// thread's network namespace, as the concatenated reply messages. System errors carry their
// text.
Result<Bytes> rtnetlink_dump(std::uint16_t request_type);

// The interface index of the default IPv4 route to use: both dumps fetched now and chosen as
// above with the process's hardware check.
Result<std::uint32_t> default_route_interface();

// Replaces the hardware check used by default_route_interface (an empty function restores the
// sysfs check). For tests whose network namespaces hold only virtual links; thread-safe.
void set_hardware_interface_check(HardwareInterfaceCheck check);

// Makes a UDP (or raw) socket send by this interface whatever its routes say (IP_UNICAST_IF,
// the index in network byte order). Fails with the system error.
Result<void> pin_udp_socket_to_interface(int fd, std::uint32_t interface_index);

// Binds a TCP socket to this interface (SO_BINDTOIFINDEX), which a TCP connect honours; set it
// before connecting. Fails with the system error.
Result<void> pin_tcp_socket_to_interface(int fd, std::uint32_t interface_index);

}  // namespace qm
