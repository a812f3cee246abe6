#include "records/peer_book.h"

#include <algorithm>

namespace qm {

void drop_invalid_saved_peers(PeerBook& book) {
    std::erase_if(book.entries, [](const SavedPeer& p) {
        return !is_valid_device_number(p.id) || !p.key.present();
    });
}

void remove_saved_peer(PeerBook& book, std::string_view id) {
    std::erase_if(book.entries, [&](const SavedPeer& p) { return p.id == id; });
}

void remember_saved_peer(PeerBook& book, SavedPeer peer) {
    // A PC once seen as a phone stays one while its key is unchanged.
    const bool was_phone = std::any_of(
        book.entries.begin(), book.entries.end(),
        [&](const SavedPeer& p) { return p.id == peer.id && p.key == peer.key && p.phone; });
    if (was_phone) peer.phone = true;
    remove_saved_peer(book, peer.id);
    book.entries.insert(book.entries.begin(), std::move(peer));
    if (book.entries.size() > max_saved_peers) book.entries.resize(max_saved_peers);
}

json::Status read_saved_peer(json::Reader& reader, SavedPeer& out) {
    return json::Codec<SavedPeer>::read(reader, out);
}

void write_saved_peer(json::Writer& writer, const SavedPeer& peer) {
    json::Codec<SavedPeer>::write(writer, peer);
}

Result<PeerBookRead> parse_peer_book(ByteView bytes, const KeyProtector& protector) {
    KeyProtectorScope scope(protector);
    auto book = json::parse<PeerBook>(bytes);
    if (!book) return fail(book.error());
    PeerBookRead read{std::move(*book), scope.plain_keys_read() > 0};
    drop_invalid_saved_peers(read.book);
    if (read.book.entries.size() > max_saved_peers) read.book.entries.resize(max_saved_peers);
    return read;
}

Result<Bytes> serialize_peer_book(const PeerBook& book, const KeyProtector& protector) {
    KeyProtectorScope scope(protector);
    Bytes out;
    out.reserve(128);
    if (auto written = json::append(book, out, json::Layout::pretty); !written)
        return fail(written.error());
    return out;
}

}  // namespace qm
