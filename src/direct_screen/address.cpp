#include "direct_screen/address.h"

namespace qm {

Error direct_screen_error() {
    return Error{ErrorKind::InvalidData, std::string(direct_screen_error_text)};
}

bool is_private_ipv4(const asio::ip::address_v4& address) {
    const auto b = address.to_bytes();
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

bool is_private_address(const asio::ip::address& address) {
    return address.is_v4() && is_private_ipv4(address.to_v4());
}

Result<asio::ip::address_v4> parse_direct_ipv4(std::string_view text) {
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(std::string(text), ec);
    // inet_pton's form only: four decimal parts, nothing around them.
    if (ec || address.to_string() != text || !is_private_ipv4(address))
        return fail(direct_screen_error());
    return address;
}

Result<asio::ip::tcp::endpoint> check_offered_address(const asio::ip::tcp::endpoint& offered) {
    if (offered.port() == 0 || !is_private_address(offered.address())) return fail(direct_screen_error());
    return offered;
}

}  // namespace qm
