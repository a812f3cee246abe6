#include "interface/icons.h"

#include <array>
#include <cmath>
#include <numbers>

namespace qm {
namespace {

using Points = std::vector<ImVec2>;
constexpr float kPi = std::numbers::pi_v<float>;

float radians(float degrees) { return degrees * kPi / 180.0f; }

// `segments` + 1 points on a circle about `c`, with growing angle (clockwise on screen).
Points arc(ImVec2 c, float r, float from, float to, int segments) {
    Points points;
    for (int i = 0; i <= segments; ++i) {
        const float a = from + (to - from) * static_cast<float>(i) / static_cast<float>(segments);
        points.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
    }
    return points;
}

Points circle(float r, int segments) { return arc({0, 0}, r, 0.0f, 2.0f * kPi, segments); }

void append(Points& to, const Points& more) { to.insert(to.end(), more.begin(), more.end()); }

// A closed rectangle with rounded corners: five points per corner and the first point again.
Points rounded_rect(float x0, float y0, float x1, float y1, float r) {
    Points points;
    append(points, arc({x0 + r, y0 + r}, r, radians(180), radians(270), 4));
    append(points, arc({x1 - r, y0 + r}, r, radians(270), radians(360), 4));
    append(points, arc({x1 - r, y1 - r}, r, radians(0), radians(90), 4));
    append(points, arc({x0 + r, y1 - r}, r, radians(90), radians(180), 4));
    points.push_back(points.front());
    return points;
}

float length(ImVec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Two arms meeting at `corner` at a right angle, the corner rounded with radius `r` through
// `arc_points` points.
Points corner_mark(ImVec2 start, ImVec2 corner, ImVec2 end, float r, int arc_points) {
    const ImVec2 d1{start.x - corner.x, start.y - corner.y};
    const ImVec2 d2{end.x - corner.x, end.y - corner.y};
    const ImVec2 u1{d1.x / length(d1), d1.y / length(d1)};
    const ImVec2 u2{d2.x / length(d2), d2.y / length(d2)};
    const ImVec2 c{corner.x + r * (u1.x + u2.x), corner.y + r * (u1.y + u2.y)};
    const float a_from = std::atan2(-u2.y, -u2.x);
    float a_to = std::atan2(-u1.y, -u1.x);
    float delta = a_to - a_from;
    while (delta > kPi) delta -= 2 * kPi;
    while (delta < -kPi) delta += 2 * kPi;
    a_to = a_from + delta;
    Points points{start};
    append(points, arc(c, r, a_from, a_to, arc_points - 1));
    points.push_back(end);
    return points;
}

IconStroke P(Points points) { return {IconLayer::Primary, false, std::move(points)}; }
IconStroke S(Points points) { return {IconLayer::Secondary, false, std::move(points)}; }
IconStroke S_filled(Points points) { return {IconLayer::Secondary, true, std::move(points)}; }

Points bridge_curve(float dy) {
    Points points{{-9, 1 + dy}, {-5, 1 + dy}};
    for (int i = 1; i <= 5; ++i) {
        const float x = -5.0f + 10.0f * static_cast<float>(i) / 6.0f;
        const float t = (x + 5.0f) / 10.0f;
        const float smooth = t * t * (3.0f - 2.0f * t);
        points.push_back({x, 1.0f - 6.0f * smooth + dy});
    }
    points.push_back({5, -5 + dy});
    points.push_back({9, -5 + dy});
    return points;
}

Points folder_outline() {
    Points points{{-0.4f, -4}};
    append(points, arc({6.5f, -2}, 2, radians(270), radians(360), 4));
    append(points, arc({6.5f, 5}, 2, radians(0), radians(90), 4));
    append(points, arc({-6.5f, 5}, 2, radians(90), radians(180), 4));
    append(points, arc({-6.5f, -4.5f}, 2, radians(180), radians(270), 4));
    points.push_back({-2.5f, -6.5f});
    points.push_back({-0.4f, -4});
    return points;
}

Points eye_almond() {
    Points upper{{-9, 0}, {-6.9f, -2.3f}, {-4.2f, -4.1f}, {-2, -4.9f}, {0, -5.1f},
                 {2, -4.9f}, {4.2f, -4.1f}, {6.9f, -2.3f}, {9, 0}};
    Points points = upper;
    for (int i = 7; i >= 0; --i) points.push_back({upper[static_cast<std::size_t>(i)].x, -upper[static_cast<std::size_t>(i)].y});
    return points;
}

Points speaker() { return {{-8, -3}, {-4.6f, -3}, {0, -6.5f}, {0, 6.5f}, {-4.6f, 3}, {-8, 3}, {-8, -3}}; }

Points speaker_arc(float r, ImVec2 end) {
    const float a = std::atan2(end.y, end.x - 0.4f);
    return arc({0.4f, 0}, r, a, -a, 7);
}

Points update_arc(float turn) {
    const float from = std::atan2(-2.28f, -7.46f);
    float to = std::atan2(-5.8f, 5.22f);
    while (to < from) to += 2 * kPi;
    Points points = arc({0, 0}, 7.8f, from, to, 7);
    points.push_back({7.5f, -3.4f});
    for (auto& p : points) p = {p.x * turn, p.y * turn};
    return points;
}

Points turned(Points points, float turn) {
    for (auto& p : points) p = {p.x * turn, p.y * turn};
    return points;
}

Points connect_frame() { return {{2, -8}, {8, -8}, {10, -6}, {10, 6}, {8, 8}, {2, 8}}; }

std::vector<IconStroke> strokes_of(Icon icon) {
    switch (icon) {
        case Icon::bridge: return {P(bridge_curve(0)), S(bridge_curve(4))};
        case Icon::folder: return {P(folder_outline()), S({{-5.5f, 2.3f}, {-0.6f, 2.3f}})};
        case Icon::copy:
            return {P({{-4, 4}, {-8, 4}, {-9, 3}, {-9, -8}, {-8, -9}, {3, -9}, {4, -8}, {4, -4}}),
                    P({{-3, -4}, {8, -4}, {9, -3}, {9, 8}, {8, 9}, {-3, 9}, {-4, 8}, {-4, -3}, {-3, -4}})};
        case Icon::monitor:
            return {P(rounded_rect(-8.6f, -7.5f, 8.6f, 5.1f, 2.6f)), P({{0, 5.2f}, {0, 8.5f}}), P({{-4, 8.5f}, {4, 8.5f}}),
                    S({{3, 1.3f}, {5.6f, 1.3f}})};
        case Icon::phone: return {P(rounded_rect(-6, -9, 6, 9, 2.4f)), S({{-1, 5.7f}, {1, 5.7f}})};
        case Icon::eye: return {P(eye_almond()), S(circle(2.45f, 12))};
        case Icon::control:
            return {P({{-7, -7.2f}, {7, 1.2f}, {0.6f, 2.45f}, {-2.7f, 7.85f}, {-7, -7.2f}}),
                    S({{4.3f, -6.1f}, {5.9f, -7.8f}}), S({{6.5f, -3.3f}, {8.65f, -3.9f}})};
        case Icon::audio:
            return {P(speaker()), S(speaker_arc(4.1f, {3.49f, -2.69f})), S(speaker_arc(7.4f, {5.54f, -5.32f}))};
        case Icon::muted: return {P(speaker()), S({{3.8f, -2.5f}, {8.8f, 2.5f}}), S({{8.8f, -2.5f}, {3.8f, 2.5f}})};
        case Icon::expand:
            return {P(corner_mark({-7.6f, -3}, {-7.6f, -7.6f}, {-3, -7.6f}, 1.2f, 6)),
                    P(corner_mark({7.6f, 3}, {7.6f, 7.6f}, {3, 7.6f}, 1.2f, 6)),
                    S(corner_mark({3, -7.6f}, {7.6f, -7.6f}, {7.6f, -3}, 1.2f, 6)),
                    S(corner_mark({-3, 7.6f}, {-7.6f, 7.6f}, {-7.6f, 3}, 1.2f, 6))};
        case Icon::restore:
            return {P(corner_mark({-8.2f, -3.9f}, {-3.9f, -3.9f}, {-3.9f, -8.2f}, 1.2f, 4)),
                    S(corner_mark({3.9f, -8.2f}, {3.9f, -3.9f}, {8.2f, -3.9f}, 1.2f, 4)),
                    P(corner_mark({8.2f, 3.9f}, {3.9f, 3.9f}, {3.9f, 8.2f}, 1.2f, 4)),
                    S(corner_mark({-3.9f, 8.2f}, {-3.9f, 3.9f}, {-8.2f, 3.9f}, 1.2f, 4))};
        case Icon::info:
            return {P(circle(8.3f, 32)), S({{0, -0.8f}, {0, 3.85f}}), S({{0, -4.4f}, {0.01f, -4.4f}})};
        case Icon::update: {
            const Points head{{7.5f, -7.5f}, {7.5f, -3.3f}, {3.3f, -3.3f}};
            return {P(update_arc(1)), P(head), S(update_arc(-1)), S(turned(head, -1))};
        }
        case Icon::check: return {P({{-7, 0}, {-2, 5}, {8, -5}})};
        case Icon::connect: return {P(connect_frame()), P({{-10, 0}, {5, 0}}), P({{1, -4}, {5, 0}, {1, 4}})};
        case Icon::disconnect: return {P(connect_frame()), P({{5, 0}, {-10, 0}}), P({{-6, -4}, {-10, 0}, {-6, 4}})};
        case Icon::down: return {P({{0, -7}, {0, 6}}), P({{-4, 2}, {0, 6}, {4, 2}})};
        case Icon::upload: return {P({{0, 7}, {0, -6}}), P({{-4, -2}, {0, -6}, {4, -2}})};
        case Icon::cancel:
            return {P({{-8, -4}, {-4, -8}, {4, -8}, {8, -4}, {8, 4}, {4, 8}, {-4, 8}, {-8, 4}, {-8, -4}}),
                    P({{-3, -3}, {3, 3}}), P({{3, -3}, {-3, 3}})};
        case Icon::record: return {P(circle(8.2f, 32)), S_filled(circle(3.1f, 20))};
        case Icon::stop: return {P(circle(8.2f, 32)), S_filled(rounded_rect(-2.75f, -2.75f, 2.75f, 2.75f, 0.9f))};
        case Icon::theme:
            return {P({{4.8f, -8.4f}, {1.7f, -6.9f}, {-0.2f, -4.8f}, {-0.8f, -2}, {0, 0.8f}, {2, 3.1f}, {4.9f, 4},
                       {8, 3.3f}, {9.4f, 2.4f}, {8.1f, 6.2f}, {5.6f, 8.5f}, {2.1f, 9.4f}, {-1.5f, 8.8f},
                       {-4.4f, 6.9f}, {-6.2f, 3.8f}, {-6.5f, 0.3f}, {-5.4f, -3.1f}, {-3.1f, -5.8f},
                       {0.3f, -7.8f}, {4.8f, -8.4f}}),
                    S({{6, -5.8f}, {6, -1.8f}}), S({{4, -3.8f}, {8, -3.8f}})};
        case Icon::sliders:
            return {P({{-9, -6}, {-4, -6}, {0, -6}, {9, -6}}), P({{-9, 0}, {3, 0}, {7, 0}, {9, 0}}),
                    P({{-9, 6}, {-6, 6}, {-2, 6}, {9, 6}}), S({{-3, -9}, {-3, -3}}), S({{5, -3}, {5, 3}}),
                    S({{-5, 3}, {-5, 9}})};
        case Icon::history:
            return {P({{-8, -2}, {-7, -5}, {-4, -8}, {1, -9}, {6, -7}, {9, -3}, {9, 3}, {6, 7}, {2, 9}, {-3, 8}, {-7, 5}}),
                    P({{-8, -8}, {-8, -2}, {-2, -2}}), S({{1, -5}, {1, 0}, {5, 2}})};
        case Icon::latency:
            return {P({{-9, 6}, {-9, 1}, {-7, -4}, {-4, -7}, {0, -8}, {4, -7}, {7, -4}, {9, 1}, {9, 6}}),
                    P({{-9, 6}, {-5, 6}}), P({{5, 6}, {9, 6}}), S({{0, 4}, {4, -2}})};
        case Icon::fps:
            return {P({{-8, -6}, {-10, -6}, {-10, 6}, {-8, 6}}), P({{8, -6}, {10, -6}, {10, 6}, {8, 6}}),
                    P({{-6, 3}, {-2, 3}, {-2, -3}, {-6, -3}, {-6, 3}}), S({{2, 3}, {6, 3}, {6, -3}, {2, -3}, {2, 3}})};
        case Icon::turbo:
            return {P({{1, -9}, {-7, 1}, {-1, 1}, {-2, 9}, {8, -3}, {2, -3}, {1, -9}}), S({{-10, 5}, {-7, 5}}),
                    S({{6, 5}, {10, 5}})};
    }
    return {};
}

const std::array<std::vector<IconStroke>, kIconCount>& all_paths() {
    static const auto table = [] {
        std::array<std::vector<IconStroke>, kIconCount> t;
        for (int i = 0; i < kIconCount; ++i) t[static_cast<std::size_t>(i)] = strokes_of(static_cast<Icon>(i));
        return t;
    }();
    return table;
}

}  // namespace

std::span<const IconStroke> icon_paths(Icon icon) {
    const auto index = static_cast<std::size_t>(icon);
    if (index >= kIconCount) return {};
    return all_paths()[index];
}

std::string_view icon_name(Icon icon) {
    static constexpr std::array<std::string_view, kIconCount> kNames{
        "bridge", "folder",  "copy",    "monitor",    "phone", "eye",    "control", "audio",   "muted",
        "expand", "restore", "info",    "update",     "check", "connect", "disconnect", "down", "upload",
        "cancel", "record",  "stop",    "theme",      "sliders", "history", "latency", "fps",  "turbo"};
    const auto index = static_cast<std::size_t>(icon);
    return index < kIconCount ? kNames[index] : std::string_view{};
}

void icon_shape(ImDrawList* painter, Icon icon, ImVec2 centre, float size, const IconPaint& paint) {
    if (painter == nullptr || !(size > 0.0f)) return;
    const float k = size / 24.0f;
    std::vector<ImVec2> points;
    for (const IconStroke& stroke : icon_paths(icon)) {
        const bool primary = stroke.layer == IconLayer::Primary;
        const Rgba8 colour = primary ? paint.primary : paint.secondary;
        if (colour.a == 0 || stroke.points.empty()) continue;
        const float lift = primary ? paint.primary_lift : paint.secondary_lift;
        points.clear();
        for (const ImVec2& p : stroke.points) points.push_back({centre.x + p.x * k, centre.y + p.y * k + lift});
        const ImU32 col = colour.packed();
        if (stroke.filled) {
            // The closing point repeats the first; the filled shape needs it once.
            painter->AddConvexPolyFilled(points.data(), static_cast<int>(points.size()) - 1, col);
            continue;
        }
        painter->AddPolyline(points.data(), static_cast<int>(points.size()), col, ImDrawFlags_None, 1.75f * k);
        painter->AddCircleFilled(points.front(), 0.875f * k, col, 12);
        painter->AddCircleFilled(points.back(), 0.875f * k, col, 12);
    }
}

}  // namespace qm
