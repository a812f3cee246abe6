#include "interface/widgets.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "interface/fonts.h"
#include "interface/window_shell.h"

namespace qm {
namespace {

constexpr float kButtonRadius = 10.0f;
constexpr double kHighlightSeconds = 0.16;
constexpr double kPulseSeconds = 0.25;
constexpr auto kAnimationFrame = std::chrono::milliseconds(16);

struct ColourSet {
    Rgba8 accent;
    Rgba8 selected_fill;
    Rgba8 selected_outline;
};

ColourSet colour_set(Icon icon, ButtonRole role, bool dark) {
    if (icon == Icon::stop) {
        return dark ? ColourSet{Rgba8::rgb(255, 157, 183), Rgba8::rgb(71, 39, 58), Rgba8::rgb(67, 97, 100)}
                    : ColourSet{Rgba8::rgb(159, 51, 65), Rgba8::rgb(248, 226, 228), Rgba8::rgb(184, 201, 188)};
    }
    if (role == ButtonRole::Tab) {
        return dark ? ColourSet{Rgba8::rgb(190, 170, 245), Rgba8::rgb(63, 53, 83), Rgba8::rgb(108, 92, 139)}
                    : ColourSet{Rgba8::rgb(91, 67, 133), Rgba8::rgb(235, 226, 249), Rgba8::rgb(202, 185, 225)};
    }
    return dark ? ColourSet{Rgba8::rgb(135, 231, 183), Rgba8::rgb(38, 77, 68), Rgba8::rgb(67, 97, 100)}
                : ColourSet{Rgba8::rgb(24, 91, 74), Rgba8::rgb(218, 237, 224), Rgba8::rgb(184, 201, 188)};
}

ImGuiID sub_id(ImGuiID id, const char* name) { return ImHashStr(name, 0, id); }

float jump(double x) { return static_cast<float>(std::max(0.0, std::sin(IM_PI * std::min(1.0, x)))); }

void record(GuiContext& gui, const Response& r, WidgetRole role, std::string label, bool selected) {
    gui.probe().record(
        {role, std::move(label), r.enabled, selected, r.clicked(), r.rect.min, r.rect.max});
}

}  // namespace

bool click_test(const ClickFacts& facts) {
    return facts.keyboard_activated || facts.accessibility_activated || (facts.clicked && facts.primary_clicked);
}

bool ui_enabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

Response interact_area(const char* str_id, ImVec2 size) {
    Response r;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    r.enabled = ui_enabled();
    if (window->SkipItems) return r;
    const ImGuiID id = window->GetID(str_id);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, {pos.x + size.x, pos.y + size.y});
    r.id = id;
    r.rect = {bb.Min, bb.Max};
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(bb, id)) return r;
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    ImGuiContext& g = *GImGui;
    r.hovered = hovered;
    r.held = held;
    r.focused = g.NavId == id && !g.NavDisableHighlight;
    if (r.enabled) {
        const bool keyboard = pressed && g.NavActivateId == id;
        r.click.keyboard_activated = keyboard;
        r.click.clicked = pressed && !keyboard;
        r.click.primary_clicked = ImGui::IsMouseReleased(ImGuiMouseButton_Left);
    }
    return r;
}

float animate_bool(GuiContext& gui, ImGuiID id, bool target, double seconds) {
    const double goal = target ? 1.0 : 0.0;
    const auto stored = gui.memory(id);
    if (!stored || seconds <= 0) {
        gui.set_memory(id, goal);
        return static_cast<float>(goal);
    }
    const double dt = std::clamp(static_cast<double>(ImGui::GetIO().DeltaTime), 0.0, 0.1);
    const double step = dt / seconds;
    double value = *stored;
    value = goal > value ? std::min(goal, value + step) : std::max(goal, value - step);
    gui.set_memory(id, value);
    if (value != goal) gui.request_repaint_after(kAnimationFrame);
    return static_cast<float>(value);
}

Response icon_button(GuiContext& gui, Icon icon, std::string_view label, bool selected, ButtonRole role,
                     float width, float height) {
    const std::string label_text(label);
    const Response r = interact_area(label_text.c_str(), {width, height});
    if (r.id == 0) return r;
    const bool dark = gui.dark();
    const ColourSet set = colour_set(icon, role, dark);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const PtRect& rect = r.rect;

    if (selected) {
        painter->AddRectFilled(rect.min, rect.max, set.selected_fill.packed(), kButtonRadius);
        painter->AddRect(rect.min, rect.max, set.selected_outline.packed(), kButtonRadius, 0, 1.0f);
    }

    const bool target = r.hovered || r.focused;
    const bool animated = gui.animated();
    const float highlight = animated ? animate_bool(gui, sub_id(r.id, "outline"), target, kHighlightSeconds)
                                     : (target ? 1.0f : 0.0f);
    if (highlight > 0) {
        painter->AddRect(rect.min, rect.max, set.accent.times(highlight).packed(), kButtonRadius, 0, 1.2f);
    }

    double e = 1.0;
    if (animated) {
        const ImGuiID pulse = sub_id(r.id, "click-pulse");
        const double now = gui.now();
        if (r.clicked()) gui.set_memory(pulse, now);
        if (const auto clicked_at = gui.memory(pulse)) e = std::max(now - *clicked_at, 0.0);
        if (e < kPulseSeconds) {
            gui.request_repaint_after(kAnimationFrame);
            const double strength = 0.16 * std::clamp(1.0 - 4.0 * e, 0.0, 1.0);
            const PtRect inner = rect.expanded(-2.0f);
            painter->AddRectFilled(inner.min, inner.max, set.accent.times(strength).packed(), 8.0f);
        }
    }

    IconPaint paint;
    const bool red_secondary = icon == Icon::record || icon == Icon::stop;
    if (!r.enabled) {
        const Rgba8 muted = (dark ? Rgba8::rgb(179, 210, 203) : Rgba8::rgb(73, 95, 88)).times(0.55);
        paint.primary = muted;
        paint.secondary = muted;
    } else if (dark) {
        paint.primary = Rgba8::rgb(135, 231, 183);
        paint.secondary = red_secondary ? Rgba8::rgb(255, 157, 183) : Rgba8::rgb(190, 170, 245);
    } else {
        paint.primary = (r.hovered || selected) ? Rgba8::rgb(24, 91, 74) : Rgba8::rgb(23, 47, 44);
        paint.secondary = red_secondary ? Rgba8::rgb(163, 53, 84) : Rgba8::rgb(91, 67, 133);
    }
    paint.primary_lift = -1.35f * jump(e / 0.2);
    paint.secondary_lift = 1.55f * jump(std::max(0.0, (e - 0.032) / 0.2));

    icon_shape(painter, icon, rect.center(), std::max(height - 16.0f, 0.0f) + highlight, paint);
    record(gui, r, role == ButtonRole::Tab ? WidgetRole::Tab : WidgetRole::Button, label_text, selected);
    hint_text_styled(gui, r, label);
    return r;
}

Response small_icon_button(GuiContext& gui, Icon icon, std::string_view label, bool selected) {
    return icon_button(gui, icon, label, selected, ButtonRole::Button, 34.0f, 32.0f);
}

Response regular_icon_button(GuiContext& gui, Icon icon, std::string_view label, bool selected) {
    return icon_button(gui, icon, label, selected, ButtonRole::Button, 42.0f, 38.0f);
}

void paint_chevron(GuiContext& gui, PtRect rect, bool up) {
    const ImVec2 c = rect.center();
    const float s = up ? -1.0f : 1.0f;
    const ImVec2 points[3] = {{c.x - 3.5f, c.y - 1.5f * s}, {c.x, c.y + 2.0f * s}, {c.x + 3.5f, c.y - 1.5f * s}};
    const Rgba8 colour = !ui_enabled()     ? Rgba8::premultiplied(40, 52, 48, 140)
                         : gui.dark() ? Rgba8::rgb(190, 170, 245)
                                           : Rgba8::rgb(91, 67, 133);
    ImGui::GetWindowDrawList()->AddPolyline(points, 3, colour.packed(), ImDrawFlags_None, 1.4f);
}

SavedPeerStateTexts saved_peer_state_texts(SavedPeerState state) {
    switch (state) {
        case SavedPeerState::Connected: return {"Подключён", "Открыть удалённый экран", true};
        case SavedPeerState::Connecting: return {"Подключаемся…", "Устанавливаем соединение", false};
        case SavedPeerState::Online: return {"В сети", "Quillmarch открыт на этом ПК и доступ разрешён", true};
        case SavedPeerState::NotVisible:
            return {"Не виден", "ПК может быть выключен. Проверьте доступ и версию Quillmarch на другом ПК.", false};
        case SavedPeerState::NoAnswer: return {"Нет ответа", "Сервер не ответил на проверку", false};
        case SavedPeerState::Checking: return {"Проверяем…", "Проверяем, доступен ли компьютер", false};
    }
    return {"", "", false};
}

Response device_tile(GuiContext& gui, std::string_view number, std::string_view title, Icon icon,
                     SavedPeerState state) {
    const SavedPeerStateTexts texts = saved_peer_state_texts(state);
    const std::string id_text = fmt::format("device-tile-{}", number);
    const Response r = interact_area(id_text.c_str(), {154.0f, 44.0f});
    if (r.id == 0) return r;
    const bool dark = gui.dark();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const PtRect& rect = r.rect;

    const Rgba8 fill = state == SavedPeerState::Connected ? (dark ? Rgba8::rgb(38, 77, 68) : Rgba8::rgb(218, 237, 224))
                                                          : (dark ? Rgba8::rgb(23, 46, 49) : Rgba8::rgb(244, 249, 242));
    painter->AddRectFilled(rect.min, rect.max, fill.packed(), kButtonRadius);
    // The toolkit's usual outline: none at rest, grey while hovered, full contrast while pressed.
    if (r.held) {
        painter->AddRect(rect.min, rect.max, (dark ? Rgba8::rgb(255, 255, 255) : Rgba8::rgb(0, 0, 0)).packed(),
                         kButtonRadius, 0, 1.0f);
    } else if (r.hovered) {
        painter->AddRect(rect.min, rect.max, (dark ? Rgba8::rgb(150, 150, 150) : Rgba8::rgb(105, 105, 105)).packed(),
                         kButtonRadius, 0, 1.0f);
    }

    const float left = rect.min.x;
    const float cy = rect.center().y;
    const ImVec2 square_centre{left + 23.0f, cy};
    painter->AddRectFilled({square_centre.x - 19.0f, cy - 19.0f}, {square_centre.x + 19.0f, cy + 19.0f},
                           Rgba8::rgb(16, 35, 46).packed(), 9.0f);
    icon_shape(painter, icon, square_centre, 26.0f, IconPaint::both(Rgba8::rgb(190, 216, 205)));

    const ImVec2 dot{left + 38.0f, cy - 15.0f};
    if (texts.online_dot) {
        painter->AddCircleFilled(dot, 7.0f, Rgba8::premultiplied(7, 28, 19, 46).packed(), 24);
        painter->AddCircleFilled(dot, 4.0f, Rgba8::rgb(73, 204, 137).packed(), 16);
    } else {
        painter->AddCircleFilled(dot, 4.0f, Rgba8::rgb(128, 149, 144).packed(), 16);
    }

    ImFont* digits = gui.fonts().sans(34.0f);
    const ImVec2 size = text_size(digits, number);
    paint_text(digits, {left + 51.0f, cy - size.y * 0.5f}, dark ? Rgba8::rgb(135, 231, 183) : Rgba8::rgb(24, 91, 74),
               number);

    record(gui, r, WidgetRole::Tile, fmt::format("{} · {}", title, texts.title), false);
    if (r.hovered) show_styled_tooltip(gui, fmt::format("{} · {}\n{}", title, texts.title, texts.description));
    return r;
}

std::vector<LabelledDevice> connected_device_labels(std::span<const ViewerSeat> seats, const PeerBook& book) {
    std::vector<LabelledDevice> labels;
    for (const ViewerSeat& seat : seats) {
        if (!seat.has_viewer) continue;
        if (!seat.number) {
            labels.push_back({"Устройство", Icon::monitor});
            continue;
        }
        const bool phone = std::any_of(book.entries.begin(), book.entries.end(), [&](const SavedPeer& peer) {
            return peer.id == *seat.number && peer.phone;
        });
        if (phone) {
            labels.push_back({fmt::format("Телефон · {}", *seat.number), Icon::phone});
        } else {
            labels.push_back({fmt::format("Устройство · {}", *seat.number), Icon::monitor});
        }
    }
    return labels;
}

std::vector<LabelledDeviceRef> first_device_labels(std::span<const LabelledDevice> devices, std::size_t count) {
    std::vector<LabelledDeviceRef> refs;
    for (std::size_t i = 0; i < devices.size() && i < count; ++i) refs.push_back({devices[i].text, devices[i].icon});
    return refs;
}

namespace {
ImVec2 card_wave_point(PtRect rect, float line_y, float offset, float t) {
    return {rect.min.x + 16.0f + (rect.width() - 32.0f) * t, line_y + offset + 17.0f * std::sin(6.0f * t - 1.5f)};
}
}  // namespace

std::array<ImVec2, 37> card_wave_points(PtRect rect, float line_y, float offset) {
    std::array<ImVec2, 37> points{};
    for (int i = 0; i <= 36; ++i) {
        points[static_cast<std::size_t>(i)] = card_wave_point(rect, line_y, offset, static_cast<float>(i) / 36.0f);
    }
    return points;
}

std::vector<ImVec2> pulse_wave_points(PtRect rect, float line_y, float offset, float start, float end, int first,
                                      int last) {
    std::vector<ImVec2> points;
    for (int i = first; i <= last; ++i) {
        const float t = start + static_cast<float>(i) * (end - start) / 5.0f;
        points.push_back(card_wave_point(rect, line_y, offset, t));
    }
    return points;
}

std::array<ImVec2, 45> toolbar_wave_points(PtRect area, float offset, float intro, float breathing_phase) {
    std::array<ImVec2, 45> points{};
    for (int i = 0; i <= 44; ++i) {
        const float t = static_cast<float>(i) / 44.0f;
        const float wave =
            std::sin(3.5f * t - 1.1f + 0.6f * (1.0f - intro) + 0.4f * std::sin(breathing_phase));
        points[static_cast<std::size_t>(i)] = {area.min.x + area.width() * t,
                                               area.min.y + area.height() * (0.905f + offset - 0.14f * wave)};
    }
    return points;
}

std::vector<LaidOutStat> lay_out_stat_items(std::span<const StatItem> items, const FontSet& fonts, Rgba8 colour) {
    std::vector<LaidOutStat> out;
    ImFont* font = fonts.sans(13.0f);
    for (const StatItem& item : items) {
        out.push_back({item.value, font, text_size(font, item.value), colour, item.icon, item.tooltip});
    }
    return out;
}

ImVec2 text_size(ImFont* font, std::string_view text) {
    if (font == nullptr) return {0, 0};
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void paint_text(ImFont* font, ImVec2 pos, Rgba8 colour, std::string_view text) {
    if (font == nullptr) return;
    ImGui::GetWindowDrawList()->AddText(font, font->FontSize, pos, colour.packed(), text.data(),
                                        text.data() + text.size());
}

void add_interface_texts(GlyphRanges& ranges) {
    for (int i = 0; i <= static_cast<int>(SavedPeerState::Checking); ++i) {
        const auto texts = saved_peer_state_texts(static_cast<SavedPeerState>(i));
        ranges.add_text(texts.title);
        ranges.add_text(texts.description);
    }
    ranges.add_text("Устройство Телефон · ");
}

}  // namespace qm
