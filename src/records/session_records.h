#pragma once
// Records that two PCs of a session exchange as control-message payloads, right after the tag:
// file offers and their answers, the offer of a finished recording, the offer of a LAN direct
// channel, the drop destination and the drop receipt. All are written compact. Writers that take
// a buffer append to what it already holds (the tag, as a rule).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "core/error.h"
#include "records/json_binding.h"
#include "records/socket_address.h"

namespace qm {

// The offer of one file ("QMFILEO2", "QMFILEO1").
struct FileOffer {
    std::string transfer_id;
    std::string display_name;
    std::uint64_t total_bytes = 0;
    std::uint64_t entry_count = 0;
    std::optional<std::array<std::uint8_t, 32>> sha256;  // written as null when absent
    bool operator==(const FileOffer&) const = default;
};

// ResumeResult: how the receiver answers an offer; every value carries data.
struct ResumeOffset {
    std::uint64_t offset = 0;  // send from here (0 for a new file)
    bool operator==(const ResumeOffset&) const = default;
};
struct ResumeSaved {
    std::string path;  // the complete file is stored here
    bool operator==(const ResumeSaved&) const = default;
};
struct ResumeRejected {
    std::string reason;  // for the sender's user
    bool operator==(const ResumeRejected&) const = default;
};
using ResumeResult = std::variant<ResumeOffset, ResumeSaved, ResumeRejected>;

// The answer to a FileOffer ("QMFILER2").
struct Reply {
    std::string id;  // the transfer_id it answers
    ResumeResult result;
    bool operator==(const Reply&) const = default;
};

// A finished recording offered for the direct hand-over ("QMSOURCERECFILE1").
struct Offer {
    std::array<std::uint8_t, 16> id{};
    Ipv4SocketAddress address;
    std::uint64_t bytes = 0;
    std::array<std::uint8_t, 32> digest{};
    bool operator==(const Offer&) const = default;
};

// The offer of a LAN direct channel ("QMLANSOFFER1", "QMLANIOFFER1").
struct LanOffer {
    std::array<std::uint8_t, 16> id{};
    Ipv4SocketAddress address;
    bool operator==(const LanOffer&) const = default;
};

// The answer to a drop probe ("QMDROPDEST2").
struct DropDestination {
    std::array<std::uint8_t, 16> ticket{};
    std::optional<std::string> error;  // written as null when a destination was found
    bool operator==(const DropDestination&) const = default;
};

// The result of a drop ("QMDROPR1").
struct DesktopDropReceipt {
    std::uint64_t saved = 0;
    std::optional<std::string> last_path;
    std::optional<std::string> error;
    bool operator==(const DesktopDropReceipt&) const = default;
};

constexpr auto json_layout(const FileOffer*) {
    using namespace json;
    return record("struct FileOffer", field("transfer_id", &FileOffer::transfer_id),
                  field("display_name", &FileOffer::display_name),
                  field("total_bytes", &FileOffer::total_bytes),
                  field("entry_count", &FileOffer::entry_count),
                  field("sha256", &FileOffer::sha256));
}

constexpr auto json_layout(const ResumeResult*) {
    using namespace json;
    return tagged_enum<ResumeResult>(newtype_case("Offset", &ResumeOffset::offset),
                                     newtype_case("Saved", &ResumeSaved::path),
                                     newtype_case("Rejected", &ResumeRejected::reason));
}

constexpr auto json_layout(const Reply*) {
    using namespace json;
    return record("struct Reply", field("id", &Reply::id), field("result", &Reply::result));
}

constexpr auto json_layout(const Offer*) {
    using namespace json;
    return record("struct Offer", field("id", &Offer::id), field("address", &Offer::address),
                  field("bytes", &Offer::bytes), field("digest", &Offer::digest));
}

constexpr auto json_layout(const LanOffer*) {
    using namespace json;
    // Read the same way as Offer, whose members it shares; the messages name it alike.
    return record("struct Offer", field("id", &LanOffer::id), field("address", &LanOffer::address));
}

constexpr auto json_layout(const DropDestination*) {
    using namespace json;
    return record("struct DropDestination", field("ticket", &DropDestination::ticket),
                  field("error", &DropDestination::error));
}

constexpr auto json_layout(const DesktopDropReceipt*) {
    using namespace json;
    return record("struct DesktopDropReceipt", field<Usize>("saved", &DesktopDropReceipt::saved),
                  field("last_path", &DesktopDropReceipt::last_path),
                  field("error", &DesktopDropReceipt::error));
}

// Writers append the compact JSON to out; parsers take the whole payload after the tag and fail
// with the reader's text (kind InvalidData).
void write_file_offer(const FileOffer& offer, Bytes& out);
Result<FileOffer> read_file_offer(ByteView bytes);
void write_reply(const Reply& reply, Bytes& out);
Result<Reply> parse_reply(ByteView bytes);
Result<Bytes> offer_to_vec(const Offer& offer);
Result<Offer> read_offer(ByteView bytes);
void write_lan_offer(const LanOffer& offer, Bytes& out);
Result<LanOffer> parse_lan_offer(ByteView bytes);
void write_drop_destination(const DropDestination& destination, Bytes& out);
Result<DropDestination> parse_drop_destination(ByteView bytes);
void write_drop_receipt(const DesktopDropReceipt& receipt, Bytes& out);
Result<DesktopDropReceipt> parse_drop_receipt(ByteView bytes);

}  // namespace qm
