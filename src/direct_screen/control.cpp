#include "direct_screen/control.h"

#include <algorithm>

#include "direct_screen/address.h"

namespace qm {

Bytes lan_id_message(std::string_view tag, const DirectScreenId& id) {
    Bytes out(tag.begin(), tag.end());
    out.insert(out.end(), id.begin(), id.end());
    return out;
}

std::optional<DirectScreenId> parse_lan_id_message(std::string_view tag, ByteView message) {
    if (message.size() != tag.size() + 16 || as_text(message.first(tag.size())) != tag)
        return std::nullopt;
    DirectScreenId id{};
    std::copy(message.begin() + static_cast<std::ptrdiff_t>(tag.size()), message.end(), id.begin());
    return id;
}

LanOffer lan_offer_of(const DirectListener& listener) {
    LanOffer offer;
    offer.id = listener.id;
    if (listener.address.address().is_v4())
        offer.address = Ipv4SocketAddress{listener.address.address().to_v4().to_bytes(),
                                          listener.address.port()};
    return offer;
}

Result<asio::ip::tcp::endpoint> offered_endpoint(const LanOffer& offer) {
    return check_offered_address(
        asio::ip::tcp::endpoint(asio::ip::address_v4(offer.address.octets), offer.address.port));
}

}  // namespace qm
