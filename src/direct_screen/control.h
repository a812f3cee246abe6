#pragma once
// The LAN channel messages that travel on the relay's ordered control stream, as the session
// loop sends and reads them: the tags, the id-only messages, and the offer of a listener.

#include <optional>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "direct_screen/channel.h"
#include "records/session_records.h"

namespace qm {

inline constexpr std::string_view lan_screen_tag = "QMLANSCREEN1";  // viewer: supports it
inline constexpr std::string_view lan_screen_offer_tag = "QMLANSOFFER1";
inline constexpr std::string_view lan_screen_start_tag = "QMLANSSTART1";
inline constexpr std::string_view lan_screen_ready_tag = "QMLANSREADY1";
inline constexpr std::string_view lan_screen_stop_tag = "QMLANSSTOP1";
inline constexpr std::string_view lan_input_cap_tag = "QMLANICAP1";
inline constexpr std::string_view lan_input_offer_tag = "QMLANIOFFER1";
inline constexpr std::string_view lan_input_ready_tag = "QMLANIREADY1";
// The JSON of an offer is at most this long.
inline constexpr std::size_t lan_offer_json_max = 512;

// tag followed by the 16-byte id ("QMLANSSTART1", "QMLANSREADY1", "QMLANSSTOP1", "QMLANIREADY1").
Bytes lan_id_message(std::string_view tag, const DirectScreenId& id);

// The id of a message that is exactly tag and 16 bytes; nothing otherwise.
std::optional<DirectScreenId> parse_lan_id_message(std::string_view tag, ByteView message);

// The offer of a listener: its id and IPv4 address (a listener is always IPv4).
LanOffer lan_offer_of(const DirectListener& listener);

// The endpoint a viewer may connect to for an offer: private IPv4 with a port, else the
// protocol violation.
Result<asio::ip::tcp::endpoint> offered_endpoint(const LanOffer& offer);

}  // namespace qm
