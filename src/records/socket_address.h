#pragma once
// Socket addresses as they travel in records: "a.b.c.d:port" for an IPv4 socket address,
// "[v6 address]:port" (with an optional "%scope") for IPv6. Reading is strict: four decimal
// parts 0 to 255 without leading zeros, hexadecimal IPv6 groups with one "::" at most, a decimal
// port 0 to 65535, nothing else; no host names.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/json_binding.h"

namespace qm {

struct Ipv4SocketAddress {
    std::array<std::uint8_t, 4> octets{};
    std::uint16_t port = 0;
    bool operator==(const Ipv4SocketAddress&) const = default;
};

struct Ipv6SocketAddress {
    std::array<std::uint8_t, 16> octets{};
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;
    bool operator==(const Ipv6SocketAddress&) const = default;
};

using SocketAddress = std::variant<Ipv4SocketAddress, Ipv6SocketAddress>;

// The address when text is exactly an IPv4 socket address, else nothing.
std::optional<Ipv4SocketAddress> parse_ipv4_socket_address(std::string_view text);
// The address when text is exactly an IPv4 or a bracketed IPv6 socket address, else nothing.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The text form: dotted decimal and port; IPv6 with the longest run of zero groups shortened to
// "::", lower-case hexadecimal, an IPv4-mapped address as "::ffff:a.b.c.d".
std::string format_socket_address(const Ipv4SocketAddress& address);
std::string format_socket_address(const Ipv6SocketAddress& address);
std::string format_socket_address(const SocketAddress& address);

namespace json {

// JSON strings; text that is no address fails with "invalid IPv4 socket address syntax".
template <>
struct Codec<Ipv4SocketAddress> {
    using value_type = Ipv4SocketAddress;
    static std::string_view expecting() { return "IPv4 socket address"; }
    static Status read(Reader& r, Ipv4SocketAddress& v);
    static void write(Writer& w, const Ipv4SocketAddress& v) {
        w.string_value(format_socket_address(v));
    }
};

// Either family; text that is no address fails with "invalid socket address syntax".
template <>
struct Codec<SocketAddress> {
    using value_type = SocketAddress;
    static std::string_view expecting() { return "socket address"; }
    static Status read(Reader& r, SocketAddress& v);
    static void write(Writer& w, const SocketAddress& v) {
        w.string_value(format_socket_address(v));
    }
};

}  // namespace json
}  // namespace qm
