#pragma once
// How the server names a client's address: in answers (observed_addr, peer_observed_addr), in
// its per-source limits and in its log. An IPv4 client reached through a dual-stack socket
// arrives as an IPv4-mapped IPv6 address and is treated as the IPv4 address it is.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

#include "records/socket_address.h"

namespace qm::server {

// The address itself for IPv4 and plain IPv6, the IPv4 address inside an IPv4-mapped one.
asio::ip::address unmapped(const asio::ip::address& address);

// The client's address and port for observed_addr: either family.
SocketAddress observed_address(const asio::ip::address& address, std::uint16_t port);

// The same for peer_observed_addr, which carries IPv4 only: none for an IPv6 client.
std::optional<Ipv4SocketAddress> observed_ipv4_address(const asio::ip::address& address,
                                                       std::uint16_t port);

// The key of a client's source in the per-source limits: an IPv4 address, or the /64 prefix
// of an IPv6 address (one site's addresses share it).
std::string source_key(const asio::ip::address& address);

}  // namespace qm::server
