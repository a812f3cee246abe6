#pragma once
// The dispatch table of every message two peers of a session (and a peer and the relay)
// exchange: for each tag the way it travels, the direction it may take, its size rule (from the
// tag table in control_tags.h for the control stream, here for the rest) and the part of the
// program that owns its handling. The session loop asks it before any handler sees an opened
// control message: what the table does not admit for the receiving role is dropped without a
// reply, and so is an admitted message that no handler takes (its feature is absent).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "connection/control_tags.h"
#include "core/bytes.h"

namespace qm::control {

enum class Direction : std::uint8_t {
    ViewerToHost,
    HostToViewer,
    Both,
    ToRelay,  // a peer to the relay server: never opened by a peer
};

// Who handles the tag.
enum class Owner : std::uint8_t {
    Loop,          // the session frame: handshake, keep-alive, host stop, phone
    Reader,        // the ordered-stream reader itself (remote input, focus reports)
    Screen,        // screen and video, pacing, cursor shapes
    Control,       // control permission and input errors
    DirectRoutes,  // LAN direct screen and input, WAN direct probe
    Files,         // file transfers
    FolderSync,
    ClipboardDrop,
    Recording,     // recording on the source PC
    Sound,
    Transport,     // file stream start, relay ping, reachability probe: outside the session loop
};

struct CatalogueEntry {
    TagInfo info;
    Direction direction;
    Owner owner;
};

// Why a message is or is not given to the handlers.
enum class Admission : std::uint8_t {
    Admitted,
    UnknownTag,      // no tag of the table begins the message
    WrongSize,       // the tag's size rule refuses the length
    WrongDirection,  // the receiving role never gets this tag
    NotOnStream,     // the tag travels outside the control stream
};

struct Classified {
    Admission admission = Admission::UnknownTag;
    const CatalogueEntry* entry = nullptr;  // the tag's entry, when one begins the message
};

// The whole table, in the order of the protocol's groups.
std::span<const CatalogueEntry> control_catalogue();

// The entry of exactly this tag; none for a tag the table does not hold.
const CatalogueEntry* find_catalogue_entry(std::string_view tag);

// The entry of the longest tag that begins message; none when no tag does.
const CatalogueEntry* catalogue_entry_of(ByteView message);

// Sorts an opened message that reached the session loop of the given role.
Classified classify_control(ByteView message, bool host_role);

// True when the handlers may see the message (Admission::Admitted).
inline bool control_catalogue_admits(ByteView message, bool host_role) {
    return classify_control(message, host_role).admission == Admission::Admitted;
}

}  // namespace qm::control
