#include "records/session_records.h"

namespace qm {
namespace {

// These records hold no codec that can fail, so appending always succeeds.
template <class T>
void append_compact(const T& value, Bytes& out) {
    (void)json::append(value, out, json::Layout::compact);
}

}  // namespace

void write_file_offer(const FileOffer& offer, Bytes& out) {
    append_compact(offer, out);
}
Result<FileOffer> read_file_offer(ByteView bytes) {
    return json::parse<FileOffer>(bytes);
}

void write_reply(const Reply& reply, Bytes& out) {
    append_compact(reply, out);
}
Result<Reply> parse_reply(ByteView bytes) {
    return json::parse<Reply>(bytes);
}

Result<Bytes> offer_to_vec(const Offer& offer) {
    return json::to_bytes(offer, json::Layout::compact);
}
Result<Offer> read_offer(ByteView bytes) {
    return json::parse<Offer>(bytes);
}

void write_lan_offer(const LanOffer& offer, Bytes& out) {
    append_compact(offer, out);
}
Result<LanOffer> parse_lan_offer(ByteView bytes) {
    return json::parse<LanOffer>(bytes);
}

void write_drop_destination(const DropDestination& destination, Bytes& out) {
    append_compact(destination, out);
}
Result<DropDestination> parse_drop_destination(ByteView bytes) {
    return json::parse<DropDestination>(bytes);
}

void write_drop_receipt(const DesktopDropReceipt& receipt, Bytes& out) {
    append_compact(receipt, out);
}
Result<DesktopDropReceipt> parse_drop_receipt(ByteView bytes) {
    return json::parse<DesktopDropReceipt>(bytes);
}

}  // namespace qm
