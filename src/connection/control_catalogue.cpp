#include "connection/control_catalogue.h"

#include <array>

namespace qm::control {

namespace {

using enum Direction;
using enum Owner;

// A control-stream tag: its size rule comes from the tag table, so it lives in one place.
consteval CatalogueEntry stream(std::string_view tag, Direction d, Owner o) {
    for (std::size_t i = 0; i < kControlTags.size(); ++i)
        if (kControlTags[i].tag == tag) return CatalogueEntry{kControlTags[i], d, o};
    throw "tag missing from kControlTags";
}

// A tag that travels outside the control stream.
consteval CatalogueEntry outside(std::string_view tag, Carried c, SizeRule rule, std::size_t lo,
                                 std::size_t hi, Direction d, Owner o) {
    return CatalogueEntry{TagInfo{tag, c, rule, lo, hi}, d, o};
}

inline constexpr std::string_view kCursor1 = "QMCURSOR1";
inline constexpr std::string_view kVDenc2 = "QMVDENC2";

constexpr auto kCatalogue = std::array{
    // Session and handshake.
    stream(kNoise1, ViewerToHost, Loop),
    stream(kNoise2, HostToViewer, Loop),
    stream(kScreenCaps3, ViewerToHost, Loop),
    stream(kCursorCap1, ViewerToHost, Screen),
    stream(kResumeCaps1, Both, Files),
    stream(kClipCaps1, Both, ClipboardDrop),
    stream(kPing, Both, Loop),
    stream(kPong, Both, Loop),
    stream(kHostStop1, HostToViewer, Loop),
    stream(kRelayKick1, ToRelay, Loop),
    stream(kHostPhone1, HostToViewer, Loop),
    // Control and input.
    stream(kPermitQ1, ViewerToHost, Control),
    stream(kPermit1, HostToViewer, Control),
    stream(kInput1, ViewerToHost, Reader),
    stream(kKeyboard1, ViewerToHost, Reader),
    stream(kKeyFocus1, HostToViewer, Control),
    stream(kInputError1, HostToViewer, Control),
    // Screen and video.
    stream(kAvcCaps1, ViewerToHost, Screen),
    stream(kAvcTurbo2, Both, Screen),
    stream(kAvcTurbo3, ViewerToHost, Screen),
    stream(kAvcOff1, ViewerToHost, Screen),
    stream(kAvcFmt1, HostToViewer, Screen),
    stream(kAvcRdy1, ViewerToHost, Screen),
    stream(kAvcErr1, ViewerToHost, Screen),
    stream(kScreen3, HostToViewer, Screen),
    stream(kScreen1, HostToViewer, Screen),
    stream(kScreenH, HostToViewer, Screen),
    stream(kVBase2, HostToViewer, Screen),
    stream(kVReady2, ViewerToHost, Screen),
    stream(kVResync2, ViewerToHost, Screen),
    stream(kScreenAck3, ViewerToHost, Screen),
    stream(kScreenErr1, HostToViewer, Screen),
    stream(kRecFps1, ViewerToHost, Recording),
    stream(kPlayRate60, ViewerToHost, Recording),
    // Direct routes.
    stream(kLanScreen1, ViewerToHost, DirectRoutes),
    stream(kLanSStart1, HostToViewer, DirectRoutes),
    stream(kLanSOffer1, HostToViewer, DirectRoutes),
    stream(kLanSReady1, ViewerToHost, DirectRoutes),
    stream(kLanSStop1, HostToViewer, DirectRoutes),
    stream(kLanICap1, ViewerToHost, DirectRoutes),
    stream(kLanIOffer1, HostToViewer, DirectRoutes),
    stream(kLanIReady1, ViewerToHost, DirectRoutes),
    stream(kLanIActive1, HostToViewer, DirectRoutes),
    stream(kWanProbe1, ViewerToHost, DirectRoutes),
    stream(kWanAck1, HostToViewer, DirectRoutes),
    // Files and folder sync.
    stream(kFileO1, Both, Files),
    stream(kFileO2, Both, Files),
    stream(kFileC1, Both, Files),
    stream(kFileE1, Both, Files),
    stream(kFileAb1, Both, Files),
    stream(kFileR2, Both, Files),
    stream(kFileStop1, Both, Files),
    stream(kSyncPerm1, Both, FolderSync),
    stream(kAutoCopy0, Both, FolderSync),
    stream(kDropBegin1, ViewerToHost, ClipboardDrop),
    stream(kDropBegin2, ViewerToHost, ClipboardDrop),
    stream(kDropEnd1, ViewerToHost, ClipboardDrop),
    stream(kClipFiles1, Both, ClipboardDrop),
    stream(kClipEnd1, Both, ClipboardDrop),
    stream(kCopyBegin1, ViewerToHost, ClipboardDrop),
    stream(kPaste1, ViewerToHost, ClipboardDrop),
    // Clipboard and drop.
    stream(kClip1, Both, ClipboardDrop),
    stream(kDropCaps1, HostToViewer, ClipboardDrop),
    stream(kDropCaps2, HostToViewer, ClipboardDrop),
    stream(kDropProbe2, ViewerToHost, ClipboardDrop),
    stream(kDropDest2, HostToViewer, ClipboardDrop),
    stream(kDropR1, HostToViewer, ClipboardDrop),
    // Recording on the source PC and sound.
    stream(kSourceRecCap1, HostToViewer, Loop),
    stream(kSourceRecAsk1, ViewerToHost, Recording),
    stream(kSourceRecOn1, HostToViewer, Recording),
    stream(kSourceRecErr1, HostToViewer, Recording),
    stream(kSourceRecStop1, ViewerToHost, Recording),
    stream(kSourceRecFile1, HostToViewer, Recording),
    stream(kAudReq1, ViewerToHost, Sound),
    stream(kAudStatus1, HostToViewer, Sound),
    // Outside the control stream. The cursor kind also comes on the stream when the connection
    // carries no datagrams (see classify_control).
    outside(kVDenc2, Carried::Datagram, SizeRule::AtLeast, 8, 0, HostToViewer, Screen),
    outside("QMVD1", Carried::Other, SizeRule::AtLeast, 5, 0, HostToViewer, Screen),
    outside("QMVF1", Carried::Other, SizeRule::AtLeast, 5, 0, HostToViewer, Screen),
    outside(kCursor1, Carried::Datagram, SizeRule::Exact, 18, 18, HostToViewer, Screen),
    outside("QMOPUS01", Carried::Other, SizeRule::AtLeast, 8, 0, HostToViewer, Sound),
    outside("QMAUDIO1", Carried::Other, SizeRule::Range, 24, 980, HostToViewer, Sound),
    outside("QMFILESTREAM1", Carried::Other, SizeRule::Exact, 13, 13, Both, Transport),
    outside("QMFILESTREAMHELLO1", Carried::Other, SizeRule::Exact, 18, 18, Both, Transport),
    outside("QMFILESTREAMREADY1", Carried::Other, SizeRule::Exact, 18, 18, Both, Transport),
    outside("QMINPUT2", Carried::Other, SizeRule::Range, 16, 8208, ViewerToHost, DirectRoutes),
    outside("QMR1PING", Carried::Other, SizeRule::Exact, 16, 16, ToRelay, Transport),
    outside("QMR1PONG", Carried::Other, SizeRule::Exact, 16, 16, ToRelay, Transport),
    outside("QMIPREQ1", Carried::Other, SizeRule::Exact, 32, 32, Both, Transport),
    outside("QMIPACK1", Carried::Other, SizeRule::Exact, 32, 32, Both, Transport),
};

bool size_fits(const TagInfo& info, std::size_t n) {
    switch (info.rule) {
    case SizeRule::Exact:
        return n == info.min_size;
    case SizeRule::AtLeast:
        return n >= info.min_size;
    case SizeRule::Range:
        return n >= info.min_size && n <= info.max_size;
    }
    return false;
}

bool reaches(Direction d, bool host_role) {
    switch (d) {
    case ViewerToHost:
        return host_role;
    case HostToViewer:
        return !host_role;
    case Both:
        return true;
    case ToRelay:
        return false;
    }
    return false;
}

}  // namespace

std::span<const CatalogueEntry> control_catalogue() { return kCatalogue; }

const CatalogueEntry* find_catalogue_entry(std::string_view tag) {
    for (const auto& e : kCatalogue)
        if (e.info.tag == tag) return &e;
    return nullptr;
}

const CatalogueEntry* catalogue_entry_of(ByteView message) {
    const CatalogueEntry* best = nullptr;
    for (const auto& e : kCatalogue) {
        if (!has_tag(message, e.info.tag)) continue;
        if (best == nullptr || e.info.tag.size() > best->info.tag.size()) best = &e;
    }
    return best;
}

Classified classify_control(ByteView message, bool host_role) {
    Classified out;
    out.entry = catalogue_entry_of(message);
    if (out.entry == nullptr) return out;
    const CatalogueEntry& e = *out.entry;
    const bool on_stream = e.info.carried == Carried::Sealed ||
                           e.info.carried == Carried::FileSide || e.info.tag == kCursor1;
    if (!on_stream) {
        // Plain frames are never sealed, and the rest never travel on the control stream.
        out.admission = Admission::NotOnStream;
    } else if (!reaches(e.direction, host_role)) {
        out.admission = Admission::WrongDirection;
    } else if (!size_fits(e.info, message.size())) {
        out.admission = Admission::WrongSize;
    } else {
        out.admission = Admission::Admitted;
    }
    return out;
}

}  // namespace qm::control
