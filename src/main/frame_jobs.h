#pragma once
// The decisions of the window's per-frame update, kept apart from the drawing so that they can be
// checked as tables: which background job starts in this frame, which saved PCs need an online
// check, what a drop on the window or on the remote picture means, how soon the next frame is
// drawn, and which window shortcuts were pressed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/secret.h"
#include "interface/input_frame.h"
#include "interface/layout.h"
#include "records/peer_book.h"
#include "runtime/channel.h"

namespace qm {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The job timers count whole seconds since the recorded start.
inline constexpr std::int64_t kUpdateCheckSeconds = 900;
inline constexpr std::int64_t kPresenceJobSeconds = 3;
inline constexpr std::int64_t kHostRegistrationSeconds = 8;
inline constexpr std::int64_t kRelayProbeSeconds = 5;
inline constexpr std::int64_t kExtraRestartSeconds = 5;
// A saved PC's online status is asked again once it is this old (a phone's sooner).
inline constexpr std::int64_t kPeerStatusSeconds = 12;
inline constexpr std::int64_t kPhoneStatusSeconds = 3;

// True when nothing was recorded yet or at least `seconds` whole seconds have passed.
bool timer_due(std::optional<SteadyTime> last, SteadyTime now, std::int64_t seconds);

struct PeerStatus {
    std::uint8_t status = 0;  // as the presence job reports it
    SteadyTime arrived{};
};
using PeerStatusCache = std::map<std::string, PeerStatus>;

// One saved PC to ask the server about.
struct PresenceQuery {
    std::string id;
    Key32 key;
    bool phone = false;
};

// None when the saved PC has no key or its status arrived less than 12 s ago (3 s for a phone);
// otherwise a copy of its id, key and phone flag.
std::optional<PresenceQuery> peer_needs_status_query(const PeerStatusCache& cache, const SavedPeer& peer,
                                                     SteadyTime now);
// The saved PCs that need a query, phones first, the book's order otherwise kept.
std::vector<PresenceQuery> presence_queries(const PeerStatusCache& cache, const PeerBook& book, SteadyTime now);

// What the job decisions look at in one frame.
struct FrameJobState {
    // update check
    bool update_running = false;
    std::optional<SteadyTime> last_update_check;
    // saved-PC status job
    bool connect_page_shown = false;  // connection page 0
    bool presence_running = false;
    std::optional<SteadyTime> last_presence_job;
    bool presence_queries_wanted = false;  // at least one saved PC needs a query
    // host re-registration
    bool access_enabled = false;
    bool number_change_pending = false;
    bool access_key_present = false;
    bool host_connection_present = false;
    std::optional<SteadyTime> last_host_registration;
    // relay probe
    bool relay_probe_running = false;
    std::optional<SteadyTime> last_relay_probe;
};

struct FrameJobDecision {
    bool update_check = false;
    bool presence_job = false;
    bool host_registration = false;
    bool relay_probe = false;
    bool operator==(const FrameJobDecision&) const = default;
};

FrameJobDecision decide_frame_jobs(const FrameJobState& state, SteadyTime now);

// One non-waiting look at a background job's channel.
template <class T>
struct JobPoll {
    enum class Kind { Nothing, Value, Ended };
    Kind kind = Kind::Nothing;
    std::optional<T> value;
};

// Takes at most one value from the job's channel; a value or a channel closed without one makes
// the job idle (the receiver is emptied). An idle job gives Nothing.
template <class T>
JobPoll<T> poll_job(std::optional<Receiver<T>>& receiver) {
    JobPoll<T> out;
    if (!receiver) return out;
    auto got = receiver->try_receive();
    if (got) {
        out.kind = JobPoll<T>::Kind::Value;
        out.value = std::move(*got);
        receiver.reset();
    } else if (got.error() == ReceiveError::Closed) {
        out.kind = JobPoll<T>::Kind::Ended;
        receiver.reset();
    }
    return out;
}

// Every value waiting on the job's channel; the receiver is emptied once the channel is closed.
template <class T>
std::vector<T> drain_job(std::optional<Receiver<T>>& receiver) {
    std::vector<T> out;
    while (receiver) {
        auto got = receiver->try_receive();
        if (got) {
            out.push_back(std::move(*got));
            continue;
        }
        if (got.error() == ReceiveError::Closed) receiver.reset();
        break;
    }
    return out;
}

// The size of a dropped path that can be sent: present only for a regular file (not a folder,
// not a symbolic link, which is not followed); none also when its metadata cannot be read.
std::optional<std::uint64_t> sendable_file_size(const std::filesystem::path& path);

// A drop point on the remote picture on the 0..65535 scale of the remote screen: none when the
// picture's place is unknown or empty or the point lies outside it (its edges count as inside).
std::optional<std::pair<std::uint16_t, std::uint16_t>> remote_drop_point(std::optional<ImVec2> pointer,
                                                                         bool canvas_valid, PtRect canvas);

// The delay until the next frame when nothing else asks for one.
std::chrono::milliseconds next_frame_delay(bool remote_view_shown, bool share_clipboard, bool connection_active);

// The window's shortcuts pressed in this frame: Ctrl+F11, Ctrl+F12 (Ctrl held, other modifiers
// allowed) and Escape (any modifiers). Auto-repeats do not count.
struct WindowShortcuts {
    bool ctrl_f11 = false;
    bool ctrl_f12 = false;
    bool escape = false;
    bool operator==(const WindowShortcuts&) const = default;
};
WindowShortcuts poll_window_shortcuts(const InputFrame& input);
// Removes every Escape press from the frame's events; true when there was one.
bool consume_escape(InputFrame& input);

// "05.03 09:07": day, month, hour and minute of a received file's local arrival time.
std::string history_time_text(int day, int month, int hour, int minute);
std::string local_history_time_text(std::chrono::system_clock::time_point at);

}  // namespace qm
