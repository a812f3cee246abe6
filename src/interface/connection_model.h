#pragma once
// The decisions of the connection view that do not draw: what the view shows for the current
// sessions (state, texts, nodes), the online state of a saved PC's tile, the number filter and
// the widths of the connect panel's fields. The panels compute these afresh every frame.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interface/icons.h"
#include "interface/widgets.h"

namespace qm {

// Removes, in place and keeping the order, every character that is not an ASCII digit, then
// cuts the text to its first 4 characters.
void filter_device_number_input(std::string& text);

// The input width of a field in a column `column` points wide:
// min(clamp(0.6 w, 180, 300), w, max(w - 64, 80)); a width that is no number leaves the clamp alone.
float connect_field_width(float column);

// The saved-PC grid's column count for the available width: max(1, floor((w + 16) / 212)).
int saved_peer_columns(float available_width);

// A presence answer counts while its age in whole seconds is at most this.
inline constexpr std::chrono::seconds kPresenceAnswerLifetime{29};

// The tile state of one saved PC. `current`: the viewer session goes to this PC; `status` the
// cached presence status byte (0 online, 1 not visible, 2 no answer) with the answer's age.
SavedPeerState saved_peer_state(bool current, bool viewer_connected, std::optional<std::uint8_t> status,
                                std::chrono::steady_clock::duration age);

enum class ConnectionViewState : std::uint8_t { Idle, Connecting, Active };

// What the view reads of the application's sessions.
struct ConnectionFacts {
    bool viewer_connected = false;          // the viewer session is connected
    bool viewer_connection = false;         // a viewer session exists (connecting or connected)
    bool host_connection = false;           // access is open
    bool host_registered = false;           // the server confirmed the registration
    bool remote_picture = false;            // the viewer session has shown a picture
    std::optional<std::string> viewing_id;  // the PC the viewer session goes to
    bool peer_is_phone = false;
    std::string access_id;                  // this PC's number
    std::vector<ViewerSeat> seats;          // host connection's seat first, then each further one
};

// The derived values, in the view's words.
struct ConnectionSummary {
    std::size_t connected = 0;  // k: viewers connected to this PC
    std::size_t slots = 0;      // n: host seats
    ConnectionViewState state = ConnectionViewState::Idle;
    bool host_mode = false;  // no viewer session, access open: the remote side lists the viewers
    std::string access_text;
    std::string status_text;
    std::string this_pc_text;
    bool this_pc_highlighted = false;
    std::string list_text;  // "Устройства · k/n ▾"
    std::string remote_title;
    Icon remote_icon = Icon::monitor;
};

ConnectionSummary summarize_connection(const ConnectionFacts& facts);

// The text a node's number pill shows: the first run of exactly four ASCII digits, else "—".
std::string node_number_text(std::string_view text);

// The four items of the statistics line, from the session's numbers.
std::vector<StatItem> link_stat_items(std::optional<std::uint64_t> latency_ms, double incoming_mbps,
                                      double outgoing_mbps, double fps);

}  // namespace qm
