#pragma once
// Records that a PC and the presence and relay server exchange, one per stream frame, always in
// the compact layout. The PC writes a PresenceRequest (a listing query) or a RelayRequest (the
// first frame of a session stream); the server answers a query with a RelayResponse and a
// session stream with Handshake records. Both directions of every record live here, so the
// program and our server read and write exactly the same bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "records/json_binding.h"
#include "records/socket_address.h"

namespace qm {

// The server protocol version that this program speaks.
inline constexpr std::uint16_t kServerProtocolVersion = 2;
// The file-stream version that this program speaks (0: no secure file stream).
inline constexpr std::uint8_t kFileStreamVersion = 1;

enum class PresenceIntent { RegisterHost, ConnectToHost, ListHosts };

constexpr auto json_layout(const PresenceIntent*) {
    return json::unit_enum<PresenceIntent>("RegisterHost", "ConnectToHost", "ListHosts");
}

// The registration slot of a host-side connection: 0 for the connection that opening access
// starts, 1 and 2 for the two further ones; every connection of one opening carries the same
// owner token.
struct HostSlot {
    std::uint8_t index = 0;
    std::array<std::uint8_t, 32> owner_token{};
    bool operator==(const HostSlot&) const = default;
};

constexpr auto json_layout(const HostSlot*) {
    using namespace json;
    return record("struct HostSlot", field("index", &HostSlot::index),
                  field("owner_token", &HostSlot::owner_token));
}

// A listing query; its members also open every RelayRequest.
struct PresenceRequest {
    std::uint16_t protocol_version = kServerProtocolVersion;
    std::string access_id;  // the number the request is about
    std::string device_id;  // "pc-..." for a viewer, "host-..." for a host and a listing query
    PresenceIntent intent = PresenceIntent::ListHosts;
    std::array<std::uint8_t, 32> auth_token{};  // the access proof of access_id: secret
    std::optional<HostSlot> host_slot;          // host side only; not written when absent
    std::optional<std::string> viewer_number;   // a viewer's own number; not written when absent
    bool operator==(const PresenceRequest&) const = default;
};

constexpr auto json_layout(const PresenceRequest*) {
    using namespace json;
    return record(
        "struct PresenceRequest", field("protocol_version", &PresenceRequest::protocol_version),
        field("access_id", &PresenceRequest::access_id),
        field("device_id", &PresenceRequest::device_id), field("intent", &PresenceRequest::intent),
        field("auth_token", &PresenceRequest::auth_token),
        field("host_slot", &PresenceRequest::host_slot, omit_default),
        field("viewer_number", &PresenceRequest::viewer_number, omit_default));
}

// The first frame of a session stream: the PresenceRequest members at the top level of the
// object, then the two session options (each written only when set).
struct RelayRequest {
    PresenceRequest request;
    bool observe_paired_peer = false;  // asks for peer_observed_addr in the answer
    std::uint8_t file_stream_version = 0;
    bool operator==(const RelayRequest&) const = default;
};

enum class RelayStatus { WaitingForPeer, Connected };

constexpr auto json_layout(const RelayStatus*) {
    return json::unit_enum<RelayStatus>("WaitingForPeer", "Connected");
}

struct RelayReady {
    std::uint16_t protocol_version = 0;
    std::string relay_role;
    RelayStatus status = RelayStatus::WaitingForPeer;
    std::optional<std::string> viewer_number;             // given to the host side
    std::optional<SocketAddress> observed_addr;           // this PC as the server sees it
    std::optional<Ipv4SocketAddress> peer_observed_addr;  // the paired PC, IPv4 only
    bool operator==(const RelayReady&) const = default;
};

constexpr auto json_layout(const RelayReady*) {
    using namespace json;
    // The optional members are left out when absent (and may be cut off the array form).
    return record("struct RelayReady", field("protocol_version", &RelayReady::protocol_version),
                  field("relay_role", &RelayReady::relay_role),
                  field("status", &RelayReady::status),
                  field("viewer_number", &RelayReady::viewer_number, omit_default),
                  field("observed_addr", &RelayReady::observed_addr, omit_default),
                  field("peer_observed_addr", &RelayReady::peer_observed_addr, omit_default));
}

enum class RejectCode { InvalidRequest, IdInUse, AuthenticationFailed, RateLimited, Busy };

constexpr auto json_layout(const RejectCode*) {
    return json::unit_enum<RejectCode>("InvalidRequest", "IdInUse", "AuthenticationFailed",
                                       "RateLimited", "Busy");
}

struct RelayReject {
    RejectCode code = RejectCode::InvalidRequest;
    std::string message;  // the server's explanation
    bool operator==(const RelayReject&) const = default;
};

constexpr auto json_layout(const RelayReject*) {
    using namespace json;
    return record("struct RelayReject", field("code", &RelayReject::code),
                  field("message", &RelayReject::message));
}

// The answer to a listing query: the registered numbers among those asked.
struct RelayHosts {
    std::vector<std::string> numbers;
    bool operator==(const RelayHosts&) const = default;
};

// {"type": "ready" | "rejected" | "hosts", "data": ...}
using RelayResponse = std::variant<RelayReady, RelayReject, RelayHosts>;

constexpr auto json_layout(const RelayResponse*) {
    using namespace json;
    return adjacent_enum<RelayResponse>(
        "adjacently tagged enum RelayResponse", "type", "data", newtype_case<RelayReady>("ready"),
        newtype_case<RelayReject>("rejected"), newtype_case("hosts", &RelayHosts::numbers));
}

// The server's answer on a session stream: the RelayResponse members and the file-stream
// version at the top level of one object.
struct Handshake {
    RelayResponse response;
    std::uint8_t file_stream_version = 0;  // 0 when the server did not name one
    bool operator==(const Handshake&) const = default;
};

// ---- the PC's side -----------------------------------------------------------------------

// Appends the compact JSON object of a listing query to out.
void write_presence_request(const PresenceRequest& request, Bytes& out);

// The compact JSON object of a session stream's first frame; the PresenceRequest members are
// written by the same writer as write_presence_request.
Result<Bytes> relay_request_to_vec(const RelayRequest& request);

// Reads the server's answer to a listing query (names only: enum positions are refused).
Result<RelayResponse> read_relay_response(ByteView bytes);

// Reads a server frame on a session stream: an object only, "type" and "data" in any order
// among other members (which are skipped), "file_stream_version" 0 when missing; the values of
// "type", "status" and "code" may also be given as their positions.
Result<Handshake> parse_handshake(ByteView bytes);

// ---- the server's side -------------------------------------------------------------------

// Reads a session stream's first frame, or a listing query (which is a RelayRequest without
// the two session options). An object only; unknown members are skipped.
Result<RelayRequest> read_relay_request(ByteView bytes);
Result<PresenceRequest> read_presence_request(ByteView bytes);

// Appends the compact JSON of a listing answer to out.
void write_relay_response(const RelayResponse& response, Bytes& out);

// The compact JSON object of a session stream answer: "type", "data", "file_stream_version".
Result<Bytes> handshake_to_vec(const Handshake& handshake);

// ---- refusals that steer the connect loop --------------------------------------------------

// The fixed user texts of the two refusals that the connect loop tells apart (a viewer's
// "AuthenticationFailed" on a built-in server, a host's "IdInUse"). Those two must reach the
// connect loop as values it can recognise beyond their text, since the same text also ends
// attempts in other ways.
inline constexpr std::string_view kPairUnavailableText = "Номер не найден или пароль неверный.";
inline constexpr std::string_view kHostRegistrationInUseText =
    "Этот номер уже используется на сервере.";

}  // namespace qm
