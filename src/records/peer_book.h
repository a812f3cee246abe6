#pragma once
// The saved PCs, kept as "peers.json": at most 12, the most recently used first, each with its
// access key protected like this PC's own.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "records/device_number.h"
#include "records/json_binding.h"
#include "records/stored_key.h"

namespace qm {

inline constexpr std::size_t max_saved_peers = 12;

struct SavedPeer {
    std::string id;      // the other PC's device number
    StoredKey key;       // required in the file, null allowed
    bool phone = false;  // the other device is a phone

    bool operator==(const SavedPeer&) const = default;
};

constexpr auto json_layout(const SavedPeer*) {
    using namespace json;
    return record("struct SavedPeer", field("id", &SavedPeer::id), field("key", &SavedPeer::key),
                  field("phone", &SavedPeer::phone, defaulted));
}

struct PeerBook {
    bool auto_connect = true;
    std::vector<SavedPeer> entries;

    bool operator==(const PeerBook&) const = default;
};

constexpr auto json_layout(const PeerBook*) {
    using namespace json;
    return record("struct PeerBook", field("auto_connect", &PeerBook::auto_connect),
                  field("entries", &PeerBook::entries));
}

// Removes, in place, every entry whose id is no valid device number or that has no key; the
// others keep their order.
void drop_invalid_saved_peers(PeerBook& book);

// Removes every entry whose id equals `id` byte for byte; the others keep their order.
void remove_saved_peer(PeerBook& book, std::string_view id);

// Puts `peer` first: it keeps the phone flag of an old entry with the same id and the same key,
// every other entry with its id goes, and the book is cut to 12 entries.
void remember_saved_peer(PeerBook& book, SavedPeer peer);

// The record reader and writer of one entry; keys go through the thread's KeyProtectorScope.
json::Status read_saved_peer(json::Reader& reader, SavedPeer& out);
void write_saved_peer(json::Writer& writer, const SavedPeer& peer);

// A book as read from its file, and whether the file held any key in the clear (the book should
// then be saved again soon, so that the key is kept protected).
struct PeerBookRead {
    PeerBook book;
    bool plain_keys = false;
};

// Parses a whole saved-PC file, opening its keys with `protector` (any failure there fails the
// whole file), then drops invalid entries and keeps the first 12. Errors carry the reader's text.
Result<PeerBookRead> parse_peer_book(ByteView bytes, const KeyProtector& protector);

// The file bytes of `book` (indented, no final line feed), keys sealed with `protector`; a
// sealing failure is returned and no bytes are produced.
Result<Bytes> serialize_peer_book(const PeerBook& book, const KeyProtector& protector);

}  // namespace qm
