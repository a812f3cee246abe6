#include "interface/connection_model.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qm {

void filter_device_number_input(std::string& text) {
    std::erase_if(text, [](char c) { return c < '0' || c > '9'; });
    if (text.size() > 4) text.resize(4);
}

float connect_field_width(float column) {
    const float wanted = 0.6f * column;
    // std::clamp on a NaN would be undefined; a width that is no number passes through.
    const float clamped = std::isnan(wanted) ? wanted : std::clamp(wanted, 180.0f, 300.0f);
    return std::min({clamped, column, std::max(column - 64.0f, 80.0f)});
}

int saved_peer_columns(float available_width) {
    return std::max(1, static_cast<int>(std::floor((available_width + 16.0f) / 212.0f)));
}

SavedPeerState saved_peer_state(bool current, bool viewer_connected, std::optional<std::uint8_t> status,
                                std::chrono::steady_clock::duration age) {
    if (current) return viewer_connected ? SavedPeerState::Connected : SavedPeerState::Connecting;
    if (!status || *status > 2) return SavedPeerState::Checking;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
    if (whole > kPresenceAnswerLifetime) return SavedPeerState::Checking;
    return static_cast<SavedPeerState>(2 + *status);
}

ConnectionSummary summarize_connection(const ConnectionFacts& f) {
    ConnectionSummary s;
    for (const ViewerSeat& seat : f.seats) s.connected += seat.has_viewer ? 1 : 0;
    s.slots = std::max<std::size_t>(f.seats.size(), 1);
    const std::size_t k = s.connected;

    if (f.viewer_connected || (!f.viewer_connection && k > 0)) {
        s.state = ConnectionViewState::Active;
    } else if (f.viewer_connection) {
        s.state = ConnectionViewState::Connecting;
    }
    s.host_mode = !f.viewer_connection && f.host_connection;

    if (!f.host_connection) {
        s.access_text = "Доступ закрыт";
    } else if (f.host_registered || k > 0) {
        s.access_text = "Доступ открыт · ПК доступен";
    } else {
        s.access_text = "Доступ открыт · ожидаем сервер";
    }

    if (f.viewer_connected && !f.remote_picture) {
        s.status_text = "Ожидаем первый кадр";
    } else if (f.viewer_connected) {
        s.status_text = "Удалённый экран";
    } else if (f.viewer_connection) {
        s.status_text = "Подключаемся…";
    } else if (k > 0) {
        s.status_text = "Подключение к этому ПК";
    } else {
        s.status_text = "Ожидание сеанса";
    }

    s.this_pc_text = fmt::format("Этот ПК · {}", f.access_id);
    s.this_pc_highlighted = k > 0 || f.host_registered;
    s.list_text = fmt::format("{} ▾", fmt::format("Устройства · {}/{}", k, s.slots));

    if (s.host_mode) {
        s.remote_title = s.list_text;
        s.remote_icon = Icon::monitor;
    } else if (!f.viewing_id) {
        s.remote_title = "Другое устройство";
        s.remote_icon = Icon::monitor;
    } else if (f.peer_is_phone) {
        s.remote_title = fmt::format("Телефон · {}", *f.viewing_id);
        s.remote_icon = Icon::phone;
    } else {
        s.remote_title = fmt::format("Устройство · {}", *f.viewing_id);
        s.remote_icon = Icon::monitor;
    }
    return s;
}

std::string node_number_text(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    while (i < text.size()) {
        if (!digit(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && digit(text[end])) ++end;
        if (end - i == 4) return std::string(text.substr(i, 4));
        i = end;
    }
    return "—";
}

std::vector<StatItem> link_stat_items(std::optional<std::uint64_t> latency_ms, double incoming_mbps,
                                      double outgoing_mbps, double fps) {
    std::vector<StatItem> items;
    items.push_back({latency_ms ? fmt::format("{} мс", *latency_ms) : std::string("— мс"), Icon::latency,
                     "Круговая задержка соединения"});
    items.push_back({fmt::format("{:.2f} Мбит/с", incoming_mbps), Icon::down, "Входящий трафик"});
    items.push_back({fmt::format("{:.2f} Мбит/с", outgoing_mbps), Icon::upload, "Исходящий трафик"});
    items.push_back({fmt::format("{:.0f} FPS", fps), Icon::fps, "Новые кадры в секунду за последний интервал"});
    return items;
}

}  // namespace qm
