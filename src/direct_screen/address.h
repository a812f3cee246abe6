#pragma once
// Which addresses the LAN direct channels may use: private IPv4 only (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16); IPv6 is refused everywhere.

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"

namespace qm {

// The one text of every protocol violation on a direct channel.
inline constexpr std::string_view direct_screen_error_text = "Некорректный прямой сеанс экрана";

// The protocol violation as an error value (kind InvalidData).
Error direct_screen_error();

// The environment variable that fixes the host's listening address.
inline constexpr const char* direct_ipv4_env = "QUILLMARCH_DIRECT_IPV4";

bool is_private_ipv4(const asio::ip::address_v4& address);

// True only for an IPv4 address in the private ranges (an IPv6 address, mapped or not, is false).
bool is_private_address(const asio::ip::address& address);

// The address of a QUILLMARCH_DIRECT_IPV4 value: exactly a dotted IPv4 address in the private
// ranges, else the protocol violation.
Result<asio::ip::address_v4> parse_direct_ipv4(std::string_view text);

// An offered listener address the viewer may connect to: private IPv4 and a port other than 0,
// else the protocol violation.
Result<asio::ip::tcp::endpoint> check_offered_address(const asio::ip::tcp::endpoint& offered);

}  // namespace qm
