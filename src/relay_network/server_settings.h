#pragma once
// The route settings that a connection or a presence check carries, copied from the settings
// when it starts.

#include <string>

namespace qm {

struct ServerSettings {
    // An extra endpoint host:port, tried first when public_relay is not a built-in endpoint.
    std::string vpn_relay;
    // The primary endpoint host:port (QUIC over UDP); by default the main server on port 44330.
    std::string public_relay;
    // Path of a PEM file whose certificates replace the built-in private CA; empty: built-in.
    std::string relay_certificate;
    // The name server certificates must carry; by default the main server's address text.
    std::string server_name;
    bool operator==(const ServerSettings&) const = default;
};

}  // namespace qm
