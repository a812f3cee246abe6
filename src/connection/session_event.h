#pragma once
// What a connection reports to the window over its bounded event queue (8 events). Each send
// site chooses whether the event is offered (dropped when the window is 8 behind) or waits for
// room. The variant order is part of the vocabulary.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm {

// The link statistics of one measurement, as the window shows them.
struct StatsSnapshot {
    std::optional<std::uint64_t> rtt_ms;
    double rx_mbps = 0;
    double tx_mbps = 0;
    double fps = 0;
    bool lan_direct = false;
    bool operator==(const StatsSnapshot&) const = default;
};

struct SessionEvent {
    struct Status {  // progress and information texts
        std::string text;
    };
    struct Established {  // a steady good state
        std::string text;
    };
    struct Failed {  // refusals, the end of a session with a reason, start-up failures
        std::string text;
    };
    struct HostActive {
        bool active = false;
    };
    struct ControlAllowed {
        bool allowed = false;
    };
    struct AudioStatus {
        std::string text;
    };
    struct ScreenError {
        std::optional<std::string> text;
    };
    struct Connected {
        bool connected = false;
    };
    struct HostIsPhone {};
    struct ViewerNumber {
        std::optional<std::string> number;
    };
    struct Stats {
        StatsSnapshot stats;
    };
    struct ClipboardText {
        std::string text;
    };
    struct ClipboardFiles {
        std::vector<std::filesystem::path> paths;
    };
    struct PeerClipboard {
        bool enabled = false;
    };
    struct FileReceived {
        std::string path;
    };
    struct FileSent {
        std::string path;
    };
    struct Notice {
        std::string text;
    };
    struct SourceRecordingSupported {};
    struct SourceRecordingRequest {
        bool pending = false;  // true: a request waits for the user's answer; false: it is gone
    };
    struct RecordingStatus {
        std::string text;
        std::optional<std::filesystem::path> file;
        bool active = false;
    };

    using Value =
        std::variant<Status, Established, Failed, HostActive, ControlAllowed, AudioStatus,
                     ScreenError, Connected, HostIsPhone, ViewerNumber, Stats, ClipboardText,
                     ClipboardFiles, PeerClipboard, FileReceived, FileSent, Notice,
                     SourceRecordingSupported, SourceRecordingRequest, RecordingStatus>;

    Value value;

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
};

static_assert(std::variant_size_v<SessionEvent::Value> == 20);

// The RecordingStatus event of both sides' recording states.
inline SessionEvent recording_status(bool active, std::string_view text,
                                     std::optional<std::filesystem::path> file) {
    return SessionEvent{SessionEvent::RecordingStatus{std::string(text), std::move(file), active}};
}

}  // namespace qm
