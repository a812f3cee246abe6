#include "main/frame_jobs.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace qm {

bool timer_due(std::optional<SteadyTime> last, SteadyTime now, std::int64_t seconds) {
    if (!last) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() >= seconds;
}

std::optional<PresenceQuery> peer_needs_status_query(const PeerStatusCache& cache, const SavedPeer& peer,
                                                     SteadyTime now) {
    if (!peer.key.present()) return std::nullopt;
    const auto it = cache.find(peer.id);
    if (it != cache.end()) {
        const std::int64_t limit = peer.phone ? kPhoneStatusSeconds : kPeerStatusSeconds;
        if (!timer_due(it->second.arrived, now, limit)) return std::nullopt;
    }
    return PresenceQuery{peer.id, *peer.key.key, peer.phone};
}

std::vector<PresenceQuery> presence_queries(const PeerStatusCache& cache, const PeerBook& book, SteadyTime now) {
    std::vector<PresenceQuery> out;
    for (const SavedPeer& peer : book.entries) {
        if (auto q = peer_needs_status_query(cache, peer, now)) out.push_back(std::move(*q));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const PresenceQuery& a, const PresenceQuery& b) { return a.phone && !b.phone; });
    return out;
}

FrameJobDecision decide_frame_jobs(const FrameJobState& s, SteadyTime now) {
    FrameJobDecision d;
    d.update_check = !s.update_running && timer_due(s.last_update_check, now, kUpdateCheckSeconds);
    d.presence_job = s.connect_page_shown && !s.presence_running &&
                     timer_due(s.last_presence_job, now, kPresenceJobSeconds) && s.presence_queries_wanted;
    d.host_registration = s.access_enabled && !s.number_change_pending && s.access_key_present &&
                          !s.host_connection_present &&
                          timer_due(s.last_host_registration, now, kHostRegistrationSeconds);
    d.relay_probe = !s.relay_probe_running && timer_due(s.last_relay_probe, now, kRelayProbeSeconds);
    return d;
}

std::optional<std::uint64_t> sendable_file_size(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> remote_drop_point(std::optional<ImVec2> pointer,
                                                                         bool canvas_valid, PtRect canvas) {
    if (!pointer || !canvas_valid || !(canvas.width() > 0) || !(canvas.height() > 0)) return std::nullopt;
    const ImVec2 p = *pointer;
    if (p.x < canvas.min.x || p.y < canvas.min.y || p.x > canvas.max.x || p.y > canvas.max.y) return std::nullopt;
    const auto scale = [](float offset, float size) {
        const float v = std::round(offset / size * 65535.0f);
        return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f));
    };
    return std::pair{scale(p.x - canvas.min.x, canvas.width()), scale(p.y - canvas.min.y, canvas.height())};
}

std::chrono::milliseconds next_frame_delay(bool remote_view_shown, bool share_clipboard, bool connection_active) {
    using std::chrono::milliseconds;
    if (remote_view_shown) return milliseconds(16);
    if (share_clipboard && connection_active) return milliseconds(100);
    return milliseconds(250);
}

WindowShortcuts poll_window_shortcuts(const InputFrame& input) {
    WindowShortcuts s;
    for (const InputEvent& e : input.events()) {
        if (e.kind != InputKind::Key || !e.pressed || e.repeat) continue;
        if (e.key == "F11" && e.modifiers.ctrl) s.ctrl_f11 = true;
        if (e.key == "F12" && e.modifiers.ctrl) s.ctrl_f12 = true;
        if (e.key == "Escape") s.escape = true;
    }
    return s;
}

bool consume_escape(InputFrame& input) {
    InputFrame kept;
    bool found = false;
    for (const InputEvent& e : input.events()) {
        if (e.kind == InputKind::Key && e.pressed && e.key == "Escape") {
            found = true;
            continue;
        }
        kept.push(e);
    }
    if (found) input = std::move(kept);
    return found;
}

std::string history_time_text(int day, int month, int hour, int minute) {
    return fmt::format("{:02}.{:02} {:02}:{:02}", day, month, hour, minute);
}

std::string local_history_time_text(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return {};
    return history_time_text(local.tm_mday, local.tm_mon + 1, local.tm_hour, local.tm_min);
}

}  // namespace qm
