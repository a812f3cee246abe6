#include "server/client_address.h"

namespace qm::server {

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

SocketAddress observed_address(const asio::ip::address& address, std::uint16_t port) {
    const auto a = unmapped(address);
    if (a.is_v4()) return Ipv4SocketAddress{a.to_v4().to_bytes(), port};
    const auto v6 = a.to_v6();
    return Ipv6SocketAddress{v6.to_bytes(), port, static_cast<std::uint32_t>(v6.scope_id())};
}

std::optional<Ipv4SocketAddress> observed_ipv4_address(const asio::ip::address& address,
                                                       std::uint16_t port) {
    const auto a = unmapped(address);
    if (!a.is_v4()) return std::nullopt;
    return Ipv4SocketAddress{a.to_v4().to_bytes(), port};
}

std::string source_key(const asio::ip::address& address) {
    const auto a = unmapped(address);
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace qm::server
