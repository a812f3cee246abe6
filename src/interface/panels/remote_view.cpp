#include "interface/panels/remote_view.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "file_clipboard/clipboard.h"
#include "interface/color.h"
#include "interface/icons.h"
#include "interface/panels/file_panels.h"
#include "interface/panels/panel_kit.h"
#include "interface/panels/remote_canvas_input.h"
#include "interface/remote_view_model.h"
#include "interface/system_keys.h"
#include "interface/window_modes.h"
#include "main/client_app.h"
#include "platform/opener.h"
#include "recording/recorder.h"
#include "recording/recording_frame_slot.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Rgba8 kDarkRed = Rgba8::rgb(139, 0, 0);
constexpr auto kRecentInput = std::chrono::milliseconds(150);
constexpr auto kReceiptShown = std::chrono::seconds(6);

Clock::time_point now_of(const ClientApp& app) { return app.frame_ports.clock ? app.frame_ports.clock() : Clock::now(); }

std::optional<PictureShown> shown_of(const std::optional<RemotePicture>& p) {
    if (!p) return std::nullopt;
    return PictureShown{p->texture, static_cast<std::uint64_t>(p->width), static_cast<std::uint64_t>(p->height),
                        p->native};
}

std::optional<RemotePicture> picture_of(const std::optional<PictureShown>& s) {
    if (!s) return std::nullopt;
    return RemotePicture{s->texture, static_cast<float>(s->width), static_cast<float>(s->height), s->native};
}

ControlState control_state(ControlPermission p) {
    switch (p) {
    case ControlPermission::Allowed: return ControlState::Allowed;
    case ControlPermission::ViewOnly: return ControlState::ViewOnly;
    case ControlPermission::Unknown: break;
    }
    return ControlState::Unknown;
}

void send(const std::optional<ConnectionHandle>& c, SessionCommand command) {
    if (c) (void)c->commands.try_send(std::move(command));
}

std::vector<ViewerSlot> viewer_slots(const ClientApp& app) {
    std::vector<ViewerSlot> slots;
    for (const ExtraHostConnection& e : app.extra_host_connections) slots.push_back({e.active, e.label});
    return slots;
}

// A button of the toolbar model inside a scope disabled by its condition.
Response model_button(GuiContext& gui, const ToolbarButton& b, bool small) {
    ImGui::BeginDisabled(!b.enabled);
    const Response r = small ? small_icon_button(gui, b.icon, b.label, b.selected)
                             : regular_icon_button(gui, b.icon, b.label, b.selected);
    ImGui::EndDisabled();
    return r;
}

void label_at_size(GuiContext& gui, float size, std::string_view text) {
    ImGui::PushFont(gui.fonts().sans(size));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopFont();
}

void tooltip_on_hover(std::string_view text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 24.0f);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

// Compact window following: back to the normal window when the viewer session is gone; into the
// compact one when a phone's first picture arrives on the remote page.
void follow_compact_window(ClientApp& app) {
    if (!app.viewer_session_active && app.window_mode.saved) {
        app.set_remote_window_mode(false);
        return;
    }
    if (app.remote_is_phone && !app.window_mode.full_screen && !app.window_mode.saved && app.viewer_session_active &&
        !app.window_mode.compact_used && app.connection_page == 2 && app.remote_picture) {
        app.set_remote_window_mode(true);
    }
    if (!app.window_mode.saved || !app.viewer_session_active || !app.remote_is_phone || app.window_mode.full_screen ||
        !app.remote_picture || !app.frame_ports.viewport) {
        return;
    }
    // The compact window keeps fitting the phone's picture as it turns.
    ViewportPort& viewport = *app.frame_ports.viewport;
    const ViewportState state = read_viewport_state(viewport.info());
    if (state.maximized) viewport.set_maximized(false);
    if (!state.inner_size || !state.monitor_size) return;
    const float w = app.remote_picture->width;
    const float h = app.remote_picture->height;
    const bool landscape = w > h;
    const bool turned = landscape != app.window_mode.saved->picture_landscape;
    app.window_mode.saved->picture_landscape = landscape;
    if (auto size = compact_follow_size(*state.inner_size, *state.monitor_size, w, h, turned)) {
        viewport.set_inner_size(*size);
    }
}

void draw_empty_canvas(GuiContext& gui, ClientApp& app) {
    app.canvas_rect_valid = false;
    ImGui::PushFont(gui.fonts().heading);
    ImGui::TextUnformatted("Удалённый экран");
    ImGui::PopFont();
    if (app.viewer_session_active) {
        if (app.remote_screen_notice) {
            panel::label(*app.remote_screen_notice, kDarkRed);
        } else {
            ImGui::TextUnformatted("Подключено. Ожидаем первый кадр от другого ПК…");
        }
        return;
    }
    if (app.viewer_connection) {
        ImGui::TextWrapped("%s", app.status_text.c_str());
        return;
    }
    const std::size_t n = watching_viewers(app.host_session_active, viewer_slots(app));
    if (n > 0) ImGui::TextUnformatted(fmt::format("Ваш экран смотрят: {}", n).c_str());
    ImGui::TextWrapped("Чтобы увидеть его экран, подключитесь к его номеру в разделе «Другой компьютер».");
    if (panel::text_button(gui, "К подключению")) app.connection_page = 0;
}

void draw_receipt_notice(GuiContext& gui, ClientApp& app, Clock::time_point now) {
    if (!app.file_receipt_notice || now - app.file_receipt_notice->at >= kReceiptShown) return;
    const std::string& text = app.file_receipt_notice->text;
    if (app.window_mode.full_screen) {
        if (begin_area("###remote-file-receipt", Anchor::BottomCenter, {0.0f, -18.0f})) {
            // A card without stroke, so the notice reads over any picture.
            FrameStyle card;
            card.fill = theme_color(gui.dark(), Rgba8::rgb(252, 254, 253));
            card.margin = {8.0f, 8.0f};
            card.radius = 10.0f;
            begin_frame(card);
            ImGui::TextUnformatted(text.c_str());
            end_frame();
        }
        end_area();
        return;
    }
    label_at_size(gui, 14.0f, text);
    if (ImGui::IsItemHovered()) show_styled_tooltip(gui, text);
}

// While the pointer is over the canvas the window shows the remote cursor's kind and the toolkit
// leaves the pointer alone; the frame after it left, the toolkit's pointer comes back.
void show_remote_pointer(GuiContext& gui, RemoteViewState& st, const ConnectionHandle& c) {
    if (gui.window() == nullptr || ImGui::GetCurrentContext() == nullptr) return;
    if (!st.pointer_icon) st.pointer_icon = std::make_unique<PointerIconSetter>();
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    st.remote_pointer_shown = true;
    const std::uint8_t shape = c.shared->remote_cursor.with([](const CursorState& s) { return s.shape; });
    st.pointer_icon->show(pointer_icon_for_cursor_kind(shape));
}

void release_remote_pointer(RemoteViewState& st) {
    if (!std::exchange(st.remote_pointer_shown, false) || ImGui::GetCurrentContext() == nullptr) return;
    ImGui::GetIO().ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    // The setter forgets the remote pointer, so that the next hover sets it again.
    if (st.pointer_icon) st.pointer_icon->show(PointerIcon::Arrow);
}

void take_canvas_input(GuiContext& gui, ClientApp& app, RemoteViewState& st, PtRect picture, ImGuiWindow* canvas,
                       ImGuiID picture_id, const Response& response) {
    if (!app.viewer_session_active || app.control_permission != ControlPermission::Allowed) return;
    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiID active = ImGui::GetActiveID();
    const bool window_focus = window_has_input_focus(gui) || gui.window() == nullptr;
    const bool focused = canvas != nullptr && GImGui->NavWindow == canvas;
    if (canvas != nullptr && window_focus && !focused) {
        // Nothing else holds the keyboard: no text field, no pressed widget, no popup.
        const bool free = !io.WantTextInput && active == 0 && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
        if (std::exchange(app.canvas_focus_request, false) || free) ImGui::FocusWindow(canvas);
    }
    if (!app.viewer_connection) return;
    const ConnectionHandle& c = *app.viewer_connection;
    if (response.hovered) {
        st.remote_pointer_hovered = true;
        show_remote_pointer(gui, st, c);
    }

    CanvasFrameFacts facts;
    facts.picture = picture;
    facts.has_focus = canvas != nullptr && GImGui->NavWindow == canvas && !io.WantTextInput &&
                      (active == 0 || active == picture_id);
    facts.hovered = response.hovered;
    facts.canvas_on_top = GImGui->HoveredWindow == nullptr || GImGui->HoveredWindow == canvas;
    facts.ctrl_and_v_down = st.ctrl_and_v_down ? st.ctrl_and_v_down() : system_ctrl_and_v_down(gui);

    CanvasClipboard clipboard;
    clipboard.files = st.clipboard_files ? st.clipboard_files : [] {
        auto read = read_clipboard_files();
        return read ? read->paths : std::vector<std::filesystem::path>{};
    };
    clipboard.text = [&app]() -> std::optional<std::string> {
        if (!app.frame_ports.clipboard) return std::nullopt;
        auto sample = app.frame_ports.clipboard->read_text();
        return sample ? sample->text : std::nullopt;
    };

    CanvasPointer pointer{app.held_buttons, {app.last_pointer_pos.x, app.last_pointer_pos.y}};
    CanvasFrameOutput out = run_canvas_input(app.frame_input.events(), facts, pointer, st.ctrl_v_down, clipboard);
    app.held_buttons = pointer.held_buttons;
    app.last_pointer_pos = PointerPosition{pointer.last.x, pointer.last.y};
    for (SessionCommand& command : out.commands) (void)c.commands.try_send(std::move(command));
    // Buttons first: send_pointer empties the pending move, which must not lose a move that
    // followed the last press or release of this frame.
    for (const ButtonInput& b : out.buttons) c.send_pointer(b.x, b.y, b.button, b.down);
    if (out.pointer_move) {
        c.shared->pending_pointer.with([&](std::optional<PointerPosition>& p) { p = *out.pointer_move; });
        c.shared->pointer_signal.notify_one();
    }
    if (out.take_focus && canvas != nullptr) ImGui::FocusWindow(canvas);
}

void paint_stat_icon(GuiContext& gui, Icon icon, std::string_view hint) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy({18.0f, 18.0f});
    const Rgba8 colour = gui.theme_dark() ? Rgba8::rgb(135, 231, 183) : Rgba8::rgb(24, 91, 74);
    icon_shape(ImGui::GetWindowDrawList(), icon, {at.x + 9.0f, at.y + 9.0f}, 18.0f, IconPaint::both(colour));
    tooltip_on_hover(hint);
}

void start_local_recording(ClientApp& app, RemoteViewState& st) {
    const std::filesystem::path folder = std::filesystem::path(app.settings.incoming_folder) / "Записи экрана";
    auto slot = std::make_shared<RecordingFrameSlot>(app.current_frame);
    Result<RecordingHandle> started = spawn_recording_thread(slot, folder, st.recording_fps, false);
    if (!started) {
        app.recording_status = "Не удалось начать запись · " + started.error().text;
        return;
    }
    if (app.viewer_connection) {
        app.viewer_connection->set_recording(RecordingSink{started->frame_slot(), started->stop_flag()},
                                             st.recording_fps);
    }
    app.local_recording.reset();
    app.local_recording.emplace(std::move(*started));
    app.recording_status.clear();
    app.last_recording.reset();
}

}  // namespace

RemoteViewState& remote_view_state(ClientApp& app) {
    if (!app.remote_view) app.remote_view = std::make_shared<RemoteViewState>(app.gpu_upload);
    return *app.remote_view;
}

void draw_remote_picture(GuiContext& gui, ClientApp& app) {
    RemoteViewState& st = remote_view_state(app);
    const Clock::time_point now = now_of(app);
    if (!std::exchange(st.remote_pointer_hovered, false)) release_remote_pointer(st);
    if (!app.frame_input.empty()) st.last_input_at = now;
    PictureFacts facts;
    facts.turbo_active = app.turbo;
    facts.viewer_connected = app.viewer_session_active;
    facts.input_recent = st.last_input_at && now - *st.last_input_at <= kRecentInput;
    facts.now = now;

    std::optional<PictureShown> shown = shown_of(app.remote_picture);
    const bool predicted_before = st.drawer.prediction_shown();
    st.drawer.present_prediction(facts, app.current_frame.get(), shown);
    if (st.drawer.prediction_shown() && !predicted_before) gui.mark_texture_changed();
    if (app.viewer_connection) {
        std::shared_ptr<const PublishedFrame> frame = app.viewer_connection->shared->frame_slot->take_latest();
        if (frame) {
            gui.mark_texture_changed();
            app.remote_screen_notice.reset();
            const float w = static_cast<float>(frame->width());
            const float h = static_cast<float>(frame->height());
            if (frame->width() != 0 && w * 1.5f <= h) app.remote_is_phone = true;
            const auto delay = st.drawer.take_frame(facts, std::move(frame), app.current_frame, shown);
            app.gpu_upload = st.drawer.gpu_upload();
            if (delay) {
                gui.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*delay));
            }
        }
    }
    app.remote_picture = picture_of(shown);
    follow_compact_window(app);
}

Response draw_picture_in_rect(ImTextureID texture, PtRect rect) {
    Response r;
    r.rect = rect;
    const ImVec2 size{rect.width(), rect.height()};
    ImGui::SetCursorScreenPos(rect.min);
    if (!(size.x > 0.0f && size.y > 0.0f)) {
        ImGui::Dummy({std::max(size.x, 0.0f), std::max(size.y, 0.0f)});
        return r;
    }
    ImGui::InvisibleButton("remote-picture", size, ImGuiButtonFlags_MouseButtonLeft |
                                                        ImGuiButtonFlags_MouseButtonRight |
                                                        ImGuiButtonFlags_MouseButtonMiddle);
    r.id = ImGui::GetItemID();
    r.hovered = ImGui::IsItemHovered();
    r.held = ImGui::IsItemActive();
    r.focused = ImGui::IsItemFocused();
    r.click.clicked = ImGui::IsItemClicked();
    r.click.primary_clicked = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    ImGui::GetWindowDrawList()->AddImage(texture, rect.min, rect.max);
    return r;
}

void draw_remote_canvas(GuiContext& gui, ClientApp& app) {
    RemoteViewState& st = remote_view_state(app);
    const Clock::time_point now = now_of(app);
    const bool full = app.window_mode.full_screen;
    // A host of either platform names its own system as the one that refused the input.
    const bool input_refused = app.status_text.find("Система отклонила") != std::string::npos ||
                               app.status_text.find("Windows отклонила") != std::string::npos;
    if (!full && input_refused) panel::label(app.status_text, kDarkRed);
    draw_receipt_notice(gui, app, now);
    if (!app.remote_picture) {
        draw_empty_canvas(gui, app);
        return;
    }
    PtRect area;
    if (full) {
        const ImGuiViewport* v = ImGui::GetMainViewport();
        area = {v->Pos, {v->Pos.x + v->Size.x, v->Pos.y + v->Size.y}};
    } else {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        area = {at, {at.x + std::max(avail.x, 0.0f), at.y + std::max(avail.y, 0.0f)}};
    }
    const float w = app.remote_picture->width;
    const float h = app.remote_picture->height;
    bool system_full = false;
    if (app.frame_ports.viewport) system_full = app.frame_ports.viewport->info().fullscreen;
    const bool fill = picture_fills_area(app.remote_is_phone, app.window_mode.saved.has_value(), full || system_full, w, h);
    const PtRect picture = place_picture(area, w, h, fill);

    ImGuiWindow* canvas = nullptr;
    Response response;
    response.rect = picture;
    if (picture.width() > 0.0f && picture.height() > 0.0f) {
        ImGui::SetCursorScreenPos(picture.min);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0.0f, 0.0f});
        const bool open = ImGui::BeginChild("remote-screen-canvas", {picture.width(), picture.height()}, false,
                                            ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                                ImGuiWindowFlags_NoBackground);
        ImGui::PopStyleVar();
        canvas = ImGui::GetCurrentWindow();
        if (open) response = draw_picture_in_rect(app.remote_picture->texture, picture);
        ImGui::EndChild();
    } else {
        ImGui::Dummy({0.0f, 0.0f});
    }
    app.canvas_rect_valid = true;
    app.canvas_rect = response.rect;
    take_canvas_input(gui, app, st, picture, canvas, response.id, response);
}

void draw_audio_toggle(GuiContext& gui, ClientApp& app, bool small) {
    ViewerToolbarFacts f;
    f.viewer_connection = app.viewer_connection.has_value();
    f.audio_on = app.audio_on;
    const ToolbarButton b = viewer_toolbar_model(f).audio;
    const Response r = model_button(gui, b, small);
    hint_text_styled(gui, r, app.audio_status);
    if (!r.clicked()) return;
    app.audio_on = !app.audio_on;
    send(app.viewer_connection, SessionCommand{SessionCommand::RequestAudio{app.audio_on}});
    app.audio_status = app.audio_on ? "Запрашиваем звук…" : "Звук выключен";
}

void draw_control_status(GuiContext& gui, ClientApp& app, bool small) {
    ViewerToolbarFacts f;
    f.viewer_connected = app.viewer_session_active;
    f.control = control_state(app.control_permission);
    const ToolbarButton b = viewer_toolbar_model(f).control;
    const Response r = model_button(gui, b, small);
    hint_text_plain(r, b.label);
    if (r.clicked()) send(app.viewer_connection, SessionCommand{SessionCommand::RequestControl{}});
}

void draw_link_stats(GuiContext& gui, ClientApp& app) {
    ImGui::PushFont(gui.fonts().sans(14.0f));
    if (app.remote_picture) {
        ImGui::SameLine();
        panel::vertical_separator(18.0f);
        ImGui::SameLine();
        ImGui::TextUnformatted(fmt::format("{} × {}", app.remote_picture->width, app.remote_picture->height).c_str());
        tooltip_on_hover("Исходное разрешение");
    }
    if (app.viewer_link_stats) {
        const StatsSnapshot& s = *app.viewer_link_stats;
        ImGui::SameLine();
        panel::vertical_separator(18.0f);
        ImGui::SameLine();
        ImGui::TextUnformatted(round_trip_text(s.rtt_ms).c_str());
        tooltip_on_hover(s.lan_direct ? "Локальная сеть · круговой отклик при подключении" : "Круговой отклик через сервер");
        ImGui::SameLine();
        paint_stat_icon(gui, Icon::down, "Приём");
        ImGui::SameLine();
        ImGui::TextUnformatted(receive_rate_text(s.rx_mbps).c_str());
        ImGui::SameLine();
        paint_stat_icon(gui, Icon::upload, "Передача");
        ImGui::SameLine();
        ImGui::TextUnformatted(send_rate_text(s.tx_mbps).c_str());
        ImGui::SameLine();
        paint_stat_icon(gui, Icon::fps, "Получено новых кадров в секунду");
        ImGui::SameLine();
        ImGui::TextUnformatted(frame_rate_text(s.fps).c_str());
    }
    ImGui::PopFont();
}

void recording_settings_panel(GuiContext& gui, bool enabled, std::uint8_t& recording_fps) {
    ImGui::BeginDisabled(!enabled);
    ImGui::SetNextItemWidth(72.0f);
    const std::string shown = frame_rate_choice_text(recording_fps);
    const bool open = ImGui::BeginCombo("##recording-fps", shown.c_str(), ImGuiComboFlags_NoArrowButton);
    const PtRect combo{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    paint_chevron(gui, {{combo.max.x - 18.0f, combo.min.y}, combo.max}, open);
    if (open) {
        for (const std::uint8_t fps : kRecordingFpsChoices) {
            if (ImGui::Selectable(frame_rate_choice_text(fps).c_str(), fps == recording_fps)) recording_fps = fps;
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    if (hovered) ImGui::SetTooltip("%s", "Частота видео. Число новых кадров зависит от экрана другого ПК и связи.");
}

void draw_recording_source_choice(std::uint8_t& recording_location) {
    if (ImGui::Selectable("Исходный ПК · прямой MP4", recording_location == 1)) recording_location = 1;
    if (ImGui::Selectable("Этот ПК · текущий поток", recording_location == 0)) recording_location = 0;
}

void draw_viewer_toolbar(GuiContext& gui, ClientApp& app, bool stats) {
    RemoteViewState& st = remote_view_state(app);
    ViewerToolbarFacts f;
    f.viewer_connection = app.viewer_connection.has_value();
    f.viewer_connected = app.viewer_session_active;
    f.full_screen = app.window_mode.full_screen;
    f.picture = app.remote_picture.has_value();
    f.current_frame = app.current_frame != nullptr;
    f.audio_on = app.audio_on;
    f.local_recording = app.local_recording.has_value();
    f.local_recording_stopping = app.local_recording && app.local_recording->stop_flag()->load();
    f.source_supported = app.source_recording_supported;
    f.source_running = app.source_recording_running;
    f.recording_location = st.recording_location;
    f.control = control_state(app.control_permission);
    const ViewerToolbarModel m = viewer_toolbar_model(f);

    draw_audio_toggle(gui, app, true);
    ImGui::SameLine();
    switch (m.recording) {
    case ViewerToolbarModel::Recording::LocalRunning: {
        if (model_button(gui, m.stop_local, false).clicked()) app.local_recording->stop();
        ImGui::SameLine();
        ImGui::PushFont(gui.fonts().mono());
        ImGui::TextUnformatted(size_text(app.local_recording->cached_recording_size(now_of(app))).c_str());
        ImGui::PopFont();
        tooltip_on_hover("Размер записанного MP4");
        gui.request_repaint_after(std::chrono::milliseconds(500));
        break;
    }
    case ViewerToolbarModel::Recording::Source:
    case ViewerToolbarModel::Recording::Local: {
        if (m.location_list) {
            ImGui::SetNextItemWidth(94.0f);
            const char* place = st.recording_location == 1 ? kRecordingSourceText.data() : kRecordingHereText.data();
            if (ImGui::BeginCombo("##recording-location", place)) {
                draw_recording_source_choice(st.recording_location);
                ImGui::EndCombo();
            }
            ImGui::SameLine();
        }
        if (m.recording == ViewerToolbarModel::Recording::Source) {
            if (model_button(gui, m.source, false).clicked()) {
                if (app.source_recording_running) {
                    send(app.viewer_connection, SessionCommand{SessionCommand::StopSourceRecording{}});
                } else {
                    send(app.viewer_connection, SessionCommand{SessionCommand::AskSourceRecording{}});
                }
            }
            if (!app.source_recording_status.empty()) {
                ImGui::SameLine();
                ImGui::TextUnformatted(app.source_recording_status.c_str());
            }
            if (app.last_recording) {
                ImGui::SameLine();
                if (regular_icon_button(gui, Icon::folder, "Показать MP4 в файловом менеджере", false).clicked()) {
                    (void)system_opener().reveal_file(app.last_recording->path);
                }
            }
            break;
        }
        recording_settings_panel(gui, m.fps_enabled, st.recording_fps);
        ImGui::SameLine();
        if (model_button(gui, m.record_local, false).clicked()) start_local_recording(app, st);
        if (app.last_recording) {
            ImGui::SameLine();
            const Response r = regular_icon_button(gui, Icon::folder, "Показать запись в файловом менеджере", false);
            hint_text_styled(gui, r, app.recording_status);
            if (r.clicked()) {
                if (auto shown = system_opener().reveal_file(app.last_recording->path); !shown) {
                    app.last_recording.reset();
                    app.recording_status = "Не удалось показать файл · " + shown.error().text;
                }
            }
        } else if (!app.recording_status.empty()) {
            ImGui::SameLine();
            ImGui::PushFont(gui.fonts().small());
            ImGui::TextUnformatted("Ошибка записи");
            ImGui::PopFont();
            if (ImGui::IsItemHovered()) show_styled_tooltip(gui, app.recording_status);
        }
        break;
    }
    }
    ImGui::SameLine();
    if (model_button(gui, m.fullscreen, true).clicked()) app.set_full_screen(!app.window_mode.full_screen);
    ImGui::SameLine();
    if (model_button(gui, m.compact, true).clicked()) app.set_remote_window_mode(true);
    if (stats) draw_link_stats(gui, app);
}

std::optional<bool> recording_consent_dialog(GuiContext& gui, float width) {
    const bool dark = gui.theme_dark();
    const Rgba8 accent = theme_color(dark, Rgba8::rgb(91, 67, 133));
    begin_frame(FrameStyle{theme_color(dark, Rgba8::rgb(235, 226, 249)), Rgba8{}, 0.0f, {10.0f, 7.0f}, 10.0f, 0.0f});
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy({22.0f, 22.0f});
    icon_shape(ImGui::GetWindowDrawList(), Icon::record, {at.x + 11.0f, at.y + 11.0f}, 22.0f, IconPaint::both(accent));
    ImGui::SameLine();
    panel::label("Quillmarch", accent);
    end_frame();
    panel::space(5.0f);
    label_at_size(gui, 23.0f, "Разрешить запись экрана?");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextUnformatted("Подключённый пользователь просит записать ваш экран. После остановки запись MP4 может быть "
                           "передана ему по прямому соединению.");
    ImGui::PopTextWrapPos();
    panel::space(8.0f);

    const float allow_width = std::max(std::min(width, 166.0f), ImGui::CalcTextSize("Разрешить один раз").x + 20.0f);
    const float refuse_width = std::max(106.0f, ImGui::CalcTextSize("Отклонить").x + 20.0f);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float right = ImGui::GetCursorPosX() + std::max(width, allow_width + spacing + refuse_width);
    const auto button = [&](const char* label, float w, Rgba8 fill, Rgba8 stroke) {
        ImGui::PushStyleColor(ImGuiCol_Button, theme_color(dark, fill).straight());
        ImGui::PushStyleColor(ImGuiCol_Border, theme_color(dark, stroke).straight());
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
        const bool clicked = ImGui::Button(label, {w, 36.0f});
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(2);
        gui.probe().record({WidgetRole::Button, label, true, false, clicked, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
        return clicked;
    };
    std::optional<bool> answer;
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPos({right - refuse_width - spacing - allow_width, y});
    if (button("Разрешить один раз", allow_width, Rgba8::rgb(218, 237, 224), Rgba8::rgb(184, 201, 188))) answer = true;
    ImGui::SameLine(0.0f, spacing);
    if (button("Отклонить", refuse_width, Rgba8::rgb(235, 226, 249), Rgba8::rgb(202, 185, 225))) answer = false;
    return answer;
}

bool connected_viewers_panel(GuiContext& gui, ClientApp& app) {
    gui.push_light_look();
    ImGui::PushStyleColor(ImGuiCol_Text, Rgba8::rgb(18, 53, 49).straight());
    const ImVec4 hovered = Rgba8::rgb(235, 226, 249).straight();
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, hovered);
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, hovered);
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, hovered);
    ImGui::PushStyleColor(ImGuiCol_Header, Rgba8::rgb(218, 237, 224).straight());
    const std::vector<ViewerSlot> slots = viewer_slots(app);
    ImGui::TextUnformatted(viewers_heading(app.host_session_active, slots).c_str());
    panel::label(app.access_status, theme_color(gui.dark(), Rgba8::rgb(73, 95, 88)));
    ImGui::Separator();
    bool sent = false;
    const auto is_phone = [&app](std::string_view number) {
        return std::any_of(app.peer_book.entries.begin(), app.peer_book.entries.end(),
                           [&](const SavedPeer& p) { return p.id == number && p.phone; });
    };
    const std::vector<ViewerRow> rows = viewer_rows(app.host_session_active, app.host_viewer_number, slots, is_phone);
    if (rows.empty()) ImGui::TextUnformatted("Никто не подключён");
    for (const ViewerRow& row : rows) {
        ImGui::PushID(static_cast<int>(row.position));
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(row.text.c_str());
        ImGui::SameLine();
        const bool clicked = panel::text_button(gui, "Отключить");
        tooltip_on_hover("Завершить сеанс: " + row.text);
        if (clicked) {
            const ConnectionHandle* c = row.slot == 0 ? (app.host_connection ? &*app.host_connection : nullptr)
                                                      : &app.extra_host_connections[row.slot - 1].handle;
            if (c != nullptr && c->commands.try_send(SessionCommand{SessionCommand::DisconnectViewer{}})) sent = true;
        }
        ImGui::PopID();
    }
    ImGui::PopStyleColor(6);
    gui.pop_light_look();
    return sent;
}

}  // namespace qm
