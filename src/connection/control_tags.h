#pragma once
// Every tag two peers of a session (and a peer and the relay) exchange, with the size rule a
// receiver applies before it acts. A control message is the tag followed at once by the payload,
// with no separator and no length; receivers match the exact leading tag bytes and, where the
// rule is Exact, the exact total length (a message of another length is not that message).
// The table is the one place these rules live; handlers ask it through matches().

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace qm::control {

enum class Carried : std::uint8_t {
    Sealed,    // sealed on the ordered channel, one stream frame on the control stream
    Plain,     // unsealed, one stream frame on the control stream
    FileSide,  // sealed on the ordered channel or on the secure file stream
    Datagram,  // a QUIC datagram of the session
    Other,     // outside the control stream
};

enum class SizeRule : std::uint8_t {
    Exact,    // total length equals min_size
    AtLeast,  // total length at least min_size
    Range,    // total length in min_size..max_size
};

// How a receiver recognises a tag. Prefix: the reader matches it by its leading bytes alone
// (its payload follows without a length), so no other tag may begin with it.
struct TagInfo {
    std::string_view tag;
    Carried carried;
    SizeRule rule;
    std::size_t min_size;
    std::size_t max_size;  // Range only; else equal to min_size (Exact) or 0 (AtLeast)
};

// Session and handshake.
inline constexpr std::string_view kNoise1 = "QMNOISE1";
inline constexpr std::string_view kNoise2 = "QMNOISE2";
inline constexpr std::string_view kScreenCaps3 = "QMSCREENCAPS3";
inline constexpr std::string_view kCursorCap1 = "QMCURSORCAP1";
inline constexpr std::string_view kResumeCaps1 = "QMRESUMECAPS1";
inline constexpr std::string_view kClipCaps1 = "QMCLIPCAPS1";
inline constexpr std::string_view kPing = "QMPING01";
inline constexpr std::string_view kPong = "QMPONG01";
inline constexpr std::string_view kHostStop1 = "QMHOSTSTOP1";
inline constexpr std::string_view kRelayKick1 = "QMRELAYKICK1";
inline constexpr std::string_view kHostPhone1 = "QMHOSTPHONE1";
// Control and input.
inline constexpr std::string_view kPermitQ1 = "QMPERMITQ1";
inline constexpr std::string_view kPermit1 = "QMPERMIT1";
inline constexpr std::string_view kInput1 = "QMINPUT1";
inline constexpr std::string_view kKeyboard1 = "QMKEYBOARD1";
inline constexpr std::string_view kKeyFocus1 = "QMKEYFOCUS1";
inline constexpr std::string_view kInputError1 = "QMINPUTERROR1";
// Screen and video.
inline constexpr std::string_view kAvcCaps1 = "QMAVCCAPS1";
inline constexpr std::string_view kAvcTurbo2 = "QMAVCTURBO2";
inline constexpr std::string_view kAvcTurbo3 = "QMAVCTURBO3";
inline constexpr std::string_view kAvcOff1 = "QMAVCOFF1";
inline constexpr std::string_view kAvcFmt1 = "QMAVCFMT1";
inline constexpr std::string_view kAvcRdy1 = "QMAVCRDY1";
inline constexpr std::string_view kAvcErr1 = "QMAVCERR1";
inline constexpr std::string_view kScreen3 = "QMSCREEN3";
inline constexpr std::string_view kScreen1 = "QMSCREEN1";
inline constexpr std::string_view kScreenH = "QMSCREENH";
inline constexpr std::string_view kVBase2 = "QMVBASE2";
inline constexpr std::string_view kVReady2 = "QMVREADY2";
inline constexpr std::string_view kVResync2 = "QMVRESYNC2";
inline constexpr std::string_view kScreenAck3 = "QMSCREENACK3";
inline constexpr std::string_view kScreenErr1 = "QMSCREENERR1";
inline constexpr std::string_view kRecFps1 = "QMRECFPS1";
inline constexpr std::string_view kPlayRate60 = "QMPLAYRATE60";
// Direct routes.
inline constexpr std::string_view kLanScreen1 = "QMLANSCREEN1";
inline constexpr std::string_view kLanSStart1 = "QMLANSSTART1";
inline constexpr std::string_view kLanSOffer1 = "QMLANSOFFER1";
inline constexpr std::string_view kLanSReady1 = "QMLANSREADY1";
inline constexpr std::string_view kLanSStop1 = "QMLANSSTOP1";
inline constexpr std::string_view kLanICap1 = "QMLANICAP1";
inline constexpr std::string_view kLanIOffer1 = "QMLANIOFFER1";
inline constexpr std::string_view kLanIReady1 = "QMLANIREADY1";
inline constexpr std::string_view kLanIActive1 = "QMLANIACTIVE1";
inline constexpr std::string_view kWanProbe1 = "QMWANPROBE1";
inline constexpr std::string_view kWanAck1 = "QMWANACK1";
// Files and folder sync.
inline constexpr std::string_view kFileO1 = "QMFILEO1";
inline constexpr std::string_view kFileO2 = "QMFILEO2";
inline constexpr std::string_view kFileC1 = "QMFILEC1";
inline constexpr std::string_view kFileE1 = "QMFILEE1";
inline constexpr std::string_view kFileAb1 = "QMFILEAB1";
inline constexpr std::string_view kFileR2 = "QMFILER2";
inline constexpr std::string_view kFileStop1 = "QMFILESTOP1";
inline constexpr std::string_view kSyncPerm1 = "QMSYNCPERM1";
inline constexpr std::string_view kAutoCopy0 = "QMAUTOCOPY0";
inline constexpr std::string_view kDropBegin1 = "QMDROPBEGIN1";
inline constexpr std::string_view kDropBegin2 = "QMDROPBEGIN2";
inline constexpr std::string_view kDropEnd1 = "QMDROPEND1";
inline constexpr std::string_view kClipFiles1 = "QMCLIPFILES1";
inline constexpr std::string_view kClipEnd1 = "QMCLIPEND1";
inline constexpr std::string_view kCopyBegin1 = "QMCOPYBEGIN1";
inline constexpr std::string_view kPaste1 = "QMPASTE1";
// Clipboard and drop.
inline constexpr std::string_view kClip1 = "QMCLIP1";
inline constexpr std::string_view kDropCaps1 = "QMDROPCAPS1";
inline constexpr std::string_view kDropCaps2 = "QMDROPCAPS2";
inline constexpr std::string_view kDropProbe2 = "QMDROPPROBE2";
inline constexpr std::string_view kDropDest2 = "QMDROPDEST2";
inline constexpr std::string_view kDropR1 = "QMDROPR1";
// Recording on the source PC and sound.
inline constexpr std::string_view kSourceRecCap1 = "QMSOURCERECCAP1";
inline constexpr std::string_view kSourceRecAsk1 = "QMSOURCERECASK1";
inline constexpr std::string_view kSourceRecOn1 = "QMSOURCERECON1";
inline constexpr std::string_view kSourceRecErr1 = "QMSOURCERECERR1";
inline constexpr std::string_view kSourceRecStop1 = "QMSOURCERECSTOP1";
inline constexpr std::string_view kSourceRecFile1 = "QMSOURCERECFILE1";
inline constexpr std::string_view kAudReq1 = "QMAUDREQ1";
inline constexpr std::string_view kAudStatus1 = "QMAUDSTATUS1";

namespace detail {
constexpr TagInfo exact(std::string_view t, Carried c, std::size_t n) {
    return {t, c, SizeRule::Exact, n, n};
}
constexpr TagInfo at_least(std::string_view t, Carried c, std::size_t n) {
    return {t, c, SizeRule::AtLeast, n, 0};
}
constexpr TagInfo range(std::string_view t, Carried c, std::size_t lo, std::size_t hi) {
    return {t, c, SizeRule::Range, lo, hi};
}
}  // namespace detail

// The tags of the control stream (sealed, plain and file-side), with their total sizes.
inline constexpr auto kControlTags = [] {
    using enum Carried;
    using detail::at_least, detail::exact, detail::range;
    return std::array{
        exact(kNoise1, Plain, 56),
        exact(kNoise2, Plain, 88),
        exact(kScreenCaps3, Sealed, 13),
        exact(kCursorCap1, Sealed, 12),
        exact(kResumeCaps1, Sealed, 13),
        exact(kClipCaps1, Sealed, 12),
        exact(kPing, Sealed, 16),
        exact(kPong, Sealed, 16),
        exact(kHostStop1, Sealed, 11),
        exact(kRelayKick1, Plain, 12),
        exact(kHostPhone1, Sealed, 12),
        exact(kPermitQ1, Sealed, 10),
        exact(kPermit1, Sealed, 10),
        at_least(kInput1, Sealed, 8),
        exact(kKeyboard1, Sealed, 11),
        exact(kKeyFocus1, Sealed, 11),
        at_least(kInputError1, Sealed, 13),
        exact(kAvcCaps1, Sealed, 10),
        exact(kAvcTurbo2, Sealed, 11),
        exact(kAvcTurbo3, Sealed, 11),
        exact(kAvcOff1, Sealed, 9),
        exact(kAvcFmt1, Sealed, 22),
        exact(kAvcRdy1, Sealed, 22),
        range(kAvcErr1, Sealed, 10, 521),
        at_least(kScreen3, Sealed, 9),
        at_least(kScreen1, Sealed, 9),
        at_least(kScreenH, Sealed, 9),
        at_least(kVBase2, Sealed, 21),
        exact(kVReady2, Sealed, 13),
        exact(kVResync2, Sealed, 14),
        exact(kScreenAck3, Sealed, 12),
        range(kScreenErr1, Sealed, 12, 12 + 1024),
        exact(kRecFps1, Sealed, 10),
        exact(kPlayRate60, Sealed, 12),
        exact(kLanScreen1, Sealed, 12),
        exact(kLanSStart1, Sealed, 28),
        range(kLanSOffer1, Sealed, 12, 12 + 512),
        exact(kLanSReady1, Sealed, 28),
        exact(kLanSStop1, Sealed, 27),
        exact(kLanICap1, Sealed, 10),
        range(kLanIOffer1, Sealed, 12, 12 + 512),
        exact(kLanIReady1, Sealed, 28),
        exact(kLanIActive1, Sealed, 29),
        exact(kWanProbe1, Sealed, 31),
        exact(kWanAck1, Sealed, 25),
        at_least(kFileO1, FileSide, 8),
        at_least(kFileO2, FileSide, 8),
        at_least(kFileC1, FileSide, 16),
        exact(kFileE1, FileSide, 8),
        exact(kFileAb1, FileSide, 9),
        at_least(kFileR2, Sealed, 8),
        at_least(kFileStop1, Sealed, 11),
        exact(kSyncPerm1, Sealed, 12),
        exact(kAutoCopy0, Sealed, 11),
        exact(kDropBegin1, FileSide, 12),
        exact(kDropBegin2, FileSide, 28),
        exact(kDropEnd1, FileSide, 10),
        exact(kClipFiles1, FileSide, 12),
        exact(kClipEnd1, FileSide, 10),
        exact(kCopyBegin1, FileSide, 12),
        exact(kPaste1, FileSide, 8),
        range(kClip1, Sealed, 7, 7 + 1048576),
        exact(kDropCaps1, Sealed, 11),
        exact(kDropCaps2, Sealed, 11),
        exact(kDropProbe2, Sealed, 32),
        at_least(kDropDest2, Sealed, 11),
        at_least(kDropR1, Sealed, 8),
        exact(kSourceRecCap1, Sealed, 15),
        exact(kSourceRecAsk1, Sealed, 31),
        exact(kSourceRecOn1, Sealed, 14),
        range(kSourceRecErr1, Sealed, 15, 15 + 1024),
        exact(kSourceRecStop1, Sealed, 16),
        // The JSON after the tag is shorter than 2048 bytes.
        range(kSourceRecFile1, Sealed, 16, 16 + 2047),
        exact(kAudReq1, Sealed, 10),
        at_least(kAudStatus1, Sealed, 12),
    };
}();

// The tag's entry in kControlTags; none for a tag the table does not hold.
constexpr const TagInfo* find_tag(std::string_view tag) {
    for (const auto& t : kControlTags)
        if (t.tag == tag) return &t;
    return nullptr;
}

// True when message starts with tag.
inline bool has_tag(ByteView message, std::string_view tag) {
    return message.size() >= tag.size() && as_text(message.first(tag.size())) == tag;
}

// True when message starts with tag and its total length obeys the tag's size rule; false for
// a tag the table does not hold.
inline bool matches(ByteView message, std::string_view tag) {
    const TagInfo* info = find_tag(tag);
    if (info == nullptr || !has_tag(message, tag)) return false;
    switch (info->rule) {
    case SizeRule::Exact:
        return message.size() == info->min_size;
    case SizeRule::AtLeast:
        return message.size() >= info->min_size;
    case SizeRule::Range:
        return message.size() >= info->min_size && message.size() <= info->max_size;
    }
    return false;
}

// The payload after tag (the caller matched the tag first).
inline ByteView payload_of(ByteView message, std::string_view tag) {
    return message.size() >= tag.size() ? message.subspan(tag.size()) : ByteView{};
}

// The tags the ordered-stream reader and the loop recognise by their leading bytes alone, where a
// longer tag beginning with one of them would be taken for it. Tested: none is a prefix of
// another tag of the table.
inline constexpr std::array kPrefixMatchedTags{
    kNoise1, kNoise2, kInput1, kScreen3, kScreen1, kScreenH, kVBase2, kAvcFmt1,
    kDropBegin2, kFileO1, kFileC1, kFileO2, kClip1, kFileR2, kDropR1,
};

}  // namespace qm::control
