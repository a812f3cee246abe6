#include "interface/remote_view_model.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qm {

bool picture_fills_area(bool phone, bool compact_window, bool full_screen, float width, float height) {
    return !phone && !compact_window && full_screen && (width == 0.0f || 1.5f * width > height);
}

PtRect place_picture(PtRect area, float width, float height, bool fill) {
    if (fill) return area;
    const float sx = area.width() / width;
    const float sy = area.height() / height;
    float s = std::isnan(sx) ? sy : std::isnan(sy) ? sx : std::min(sx, sy);
    if (std::isnan(s) || s < 0.0f) s = 0.0f;
    const float w = width * s;
    const float h = height * s;
    const ImVec2 c = area.center();
    // An infinite scale (a zero side with a zero-sized area on the other axis) places nothing.
    if (!std::isfinite(w) || !std::isfinite(h)) return {c, c};
    return {{c.x - w * 0.5f, c.y - h * 0.5f}, {c.x + w * 0.5f, c.y + h * 0.5f}};
}

bool picture_maps_pointer(PtRect picture) {
    const float w = picture.width();
    const float h = picture.height();
    return std::isfinite(w) && std::isfinite(h) && w > 0.0f && h > 0.0f && std::isfinite(picture.min.x) &&
           std::isfinite(picture.min.y);
}

std::optional<ImVec2> compact_follow_size(ImVec2 inner, ImVec2 monitor, float width, float height,
                                          bool orientation_changed) {
    const float bound = std::clamp(monitor.y - 120.0f, 300.0f, 838.0f);
    const float target = orientation_changed ? monitor.y : inner.y;
    const float avail_w = std::min(932.0f, std::max(192.0f, monitor.x - 100.0f));
    const float avail_h = std::min(bound, std::max(300.0f, target));
    const float sw = (avail_w - 12.0f) / width;
    const float sh = (avail_h - 48.0f) / height;
    const float s = std::isnan(sh) ? sw : std::min(sw, sh);
    const ImVec2 size{std::max(std::round(s * width) + 12.0f, 192.0f), std::max(std::round(s * height) + 48.0f, 300.0f)};
    if (!std::isfinite(size.x) || !std::isfinite(size.y)) return std::nullopt;
    if (std::fabs(inner.x - size.x) > 2.0f || std::fabs(inner.y - size.y) > 2.0f) return size;
    return std::nullopt;
}

ViewerToolbarModel viewer_toolbar_model(const ViewerToolbarFacts& f) {
    ViewerToolbarModel m;
    m.audio = {f.audio_on ? Icon::audio : Icon::muted, "Звук удалённого устройства", f.audio_on, f.viewer_connection};
    m.fullscreen = f.full_screen
                       ? ToolbarButton{Icon::restore, "Вернуться к своему ПК · Esc или Ctrl+F12", true, true}
                       : ToolbarButton{Icon::expand, "На весь экран · Ctrl+F11", false, f.viewer_connection};
    m.compact = {Icon::phone, "Компактное окно", false, f.picture};
    switch (f.control) {
    case ControlState::ViewOnly:
        m.control = {Icon::eye, "Только просмотр · нажмите, чтобы сверить разрешение", false, f.viewer_connected};
        break;
    case ControlState::Unknown:
        m.control = {Icon::eye, "Проверяем разрешение на мышь и клавиатуру", false, f.viewer_connected};
        break;
    case ControlState::Allowed:
        m.control = {Icon::control, "Управление разрешено · Ctrl+V вставляет файл", true, f.viewer_connected};
        break;
    }
    const bool local_possible = f.current_frame && f.viewer_connected && f.viewer_connection;
    if (f.local_recording) {
        m.recording = ViewerToolbarModel::Recording::LocalRunning;
        m.stop_local = {Icon::stop, f.local_recording_stopping ? "Сохранение…" : "Остановить запись", true,
                        !f.local_recording_stopping};
        return m;
    }
    m.location_list = f.source_supported && local_possible && !f.source_running;
    const bool source = f.source_running || (f.source_supported && local_possible && f.recording_location == 1);
    if (source) {
        m.recording = ViewerToolbarModel::Recording::Source;
        m.source = f.source_running
                       ? ToolbarButton{Icon::stop, "Остановить запись на исходном ПК", true, true}
                       : ToolbarButton{Icon::record, "Записать на исходном ПК и получить MP4 напрямую", false, true};
    } else {
        m.recording = ViewerToolbarModel::Recording::Local;
        m.record_local = {Icon::record, "Записать удалённый экран в MP4", false, local_possible};
        m.fps_enabled = local_possible;
    }
    return m;
}

std::string round_trip_text(std::optional<std::uint64_t> ms) {
    return ms ? fmt::format("{} мс", *ms) : std::string("— мс");
}

std::string receive_rate_text(double mbps) { return fmt::format("{:.2f}", mbps); }
std::string send_rate_text(double mbps) { return fmt::format("{:.2f} Мбит/с", mbps); }
std::string frame_rate_text(double fps) { return fmt::format("{:.0f} FPS", std::round(fps)); }
std::string frame_rate_choice_text(std::uint8_t fps) { return fmt::format("{} FPS", fps); }

std::size_t watching_viewers(bool host_has_viewer, const std::vector<ViewerSlot>& extras) {
    return (host_has_viewer ? 1u : 0u) +
           static_cast<std::size_t>(std::count_if(extras.begin(), extras.end(), [](const ViewerSlot& s) { return s.connected; }));
}

std::string viewers_heading(bool host_has_viewer, const std::vector<ViewerSlot>& extras) {
    return fmt::format("Устройства · {}/{}", watching_viewers(host_has_viewer, extras), extras.size() + 1);
}

std::vector<ViewerRow> viewer_rows(bool host_has_viewer, const std::optional<std::string>& host_viewer_number,
                                   const std::vector<ViewerSlot>& extras,
                                   const std::function<bool(std::string_view)>& is_phone) {
    const auto text = [&](std::size_t position, const std::optional<std::string>& number) {
        if (!number) return fmt::format("Устройство {} · без номера", position);
        const bool phone = is_phone && is_phone(*number);
        return fmt::format("{} {}", phone ? "Телефон" : "Устройство", *number);
    };
    std::vector<ViewerRow> rows;
    if (host_has_viewer) rows.push_back({1, 0, text(1, host_viewer_number)});
    for (std::size_t i = 0; i < extras.size(); ++i) {
        if (extras[i].connected) rows.push_back({i + 2, i + 1, text(i + 2, extras[i].number)});
    }
    return rows;
}

}  // namespace qm
