// The file dock along the bottom of the normal window, the progress blocks of running
// transfers (also drawn under the remote picture and over the full-screen view), and the
// actions offered for a received file.

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "interface/panels/file_panels.h"
#include "interface/panels/panel_kit.h"
#include "interface/theme.h"
#include "interface/window_shell.h"
#include "main/client_app.h"
#include "main/frame_jobs.h"
#include "platform/opener.h"

namespace qm {
namespace {

constexpr Rgba8 kMutedLight = Rgba8::rgb(73, 95, 88);
constexpr Rgba8 kMutedDark = Rgba8::rgb(179, 210, 203);
constexpr Rgba8 kAccentLight = Rgba8::rgb(24, 91, 74);
constexpr Rgba8 kAccentDark = Rgba8::rgb(135, 231, 183);

Rgba8 muted(const GuiContext& gui) { return gui.dark() ? kMutedDark : kMutedLight; }
Rgba8 accent(const GuiContext& gui) { return gui.dark() ? kAccentDark : kAccentLight; }

Opener& opener_of(ClientApp& app) { return app.file_opener ? *app.file_opener : system_opener(); }

// An icon of size × size points at the cursor with a plain hover text.
void hint_icon(GuiContext&, Icon icon, float size, Rgba8 colour, std::string_view hint, float row = 0.0f) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    if (row <= 0.0f) row = ImGui::GetFrameHeight();
    const float top = std::max((row - size) * 0.5f, 0.0f);
    ImGui::Dummy({size, std::max(size, row)});
    icon_shape(ImGui::GetWindowDrawList(), icon, {pos.x + size * 0.5f, pos.y + top + size * 0.5f}, size,
               IconPaint::both(colour));
    Response r;
    r.hovered = ImGui::IsItemHovered();
    r.rect = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    hint_text_plain(r, hint);
}

// A label whose hover text is `hint`.
void label_with_hint(GuiContext& gui, std::string_view text, std::optional<Rgba8> colour, std::string_view hint) {
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, colour->straight());
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (colour) ImGui::PopStyleColor();
    panel::probe_item(gui, text, WidgetRole::Label);
    Response r;
    r.hovered = ImGui::IsItemHovered();
    hint_text_plain(r, hint);
}

const ConnectionHandle* current_connection(const ClientApp& app) { return app.active_connection(); }

}  // namespace

// ---- received-file actions ---------------------------------------------------------------

void draw_received_file_actions(GuiContext& gui, ClientApp& app, const std::string& path) {
    ImGui::PushID(path.c_str());
    const bool reveal = small_icon_button(gui, Icon::folder, "Открыть папку и выделить файл", false).clicked();
    ImGui::SameLine();
    const bool copy = small_icon_button(gui, Icon::copy, "Скопировать файл для вставки", false).clicked();
    ImGui::PopID();
    if (reveal) {
        app.file_action_error.reset();
        if (auto r = reveal_in_file_manager(opener_of(app), path); !r) {
            app.file_action_error.emplace(path, "Не удалось открыть папку: " + r.error().text);
        }
    }
    if (copy) {
        app.file_action_error.reset();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            app.file_action_error.emplace(path, std::string(kFileGoneText));
        } else if (!app.frame_ports.clipboard || !app.frame_ports.clipboard->write_files({std::filesystem::path(path)})) {
            app.file_action_error.emplace(path, "Не удалось скопировать файл");
        }
    }
    // The failure stays until the next action, not for one frame only.
    if (app.file_action_error && app.file_action_error->first == path) {
        ImGui::SameLine();
        panel::label(app.file_action_error->second, muted(gui));
        panel::probe_item(gui, app.file_action_error->second, WidgetRole::Label);
    }
}

// ---- transfer progress -------------------------------------------------------------------

void draw_transfer_row(GuiContext& gui, bool outgoing, const TransferStatus& status, float fraction,
                       const std::string& peer_text, const Sender<SessionCommand>& commands) {
    const std::string_view word = outgoing ? "Отправка" : "Приём";
    ImGui::PushID(outgoing ? "outgoing" : "incoming");
    const bool running = !status.finished_at.has_value();
    const float row_height = running ? 38.0f : ImGui::GetFrameHeight();
    hint_icon(gui, outgoing ? Icon::upload : Icon::down, 18.0f, accent(gui), word, row_height);
    ImGui::SameLine();

    const ImGuiStyle& style = ImGui::GetStyle();
    const float controls = running ? 42.0f : ImGui::CalcTextSize(status.finish_text.value_or("").c_str()).x;
    const float bar = 112.0f;
    // Inside a block the row ends at the block's inner edge (its text wrap position), not at the
    // window's: past it the finish word would break in two.
    float avail = ImGui::GetContentRegionAvail().x;
    const float wrap = ImGui::GetCurrentWindow()->DC.TextWrapPos;
    if (wrap > 0.0f) avail = std::min(avail, wrap - ImGui::GetCursorPosX());
    const float label_width = std::max(avail - controls - bar - 2.0f * style.ItemSpacing.x, 24.0f);

    // The label in the space left over, clipped to it.
    const std::string text = fmt::format("{} · {} · {}", word, status.display_name, peer_text);
    ImFont* font = gui.fonts().sans(14.0f);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::Dummy({label_width, row_height});
    {
        Response r;
        r.hovered = ImGui::IsItemHovered();
        const ImVec2 size = text_size(font, text);
        ImDrawList* painter = ImGui::GetWindowDrawList();
        painter->PushClipRect(start, {start.x + label_width, start.y + row_height}, true);
        painter->AddText(font, font->FontSize, {start.x, start.y + (row_height - size.y) * 0.5f},
                         ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
        painter->PopClipRect();
        gui.probe().record({WidgetRole::Label, text, true, false, false, start,
                            {start.x + label_width, start.y + row_height}});
        hint_text_plain(r, text);
    }
    ImGui::SameLine();

    const float bar_top = (row_height - ImGui::GetFrameHeight()) * 0.5f;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + bar_top);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, accent(gui).straight());
    ImGui::ProgressBar(std::clamp(fraction, 0.0f, 1.0f), {bar, 0.0f}, "");
    ImGui::PopStyleColor();
    {
        Response r;
        r.hovered = ImGui::IsItemHovered();
        const std::string hint = fmt::format("{} / {}", size_text(status.done), size_text(status.total));
        gui.probe().record({WidgetRole::Other, "progress " + hint, true, false, false, ImGui::GetItemRectMin(),
                            ImGui::GetItemRectMax()});
        hint_text_plain(r, hint);
    }
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - bar_top);

    if (running) {
        const char* cancel_text = outgoing ? "Отменить отправку и очередь" : "Отменить приём файла";
        if (regular_icon_button(gui, Icon::cancel, cancel_text, false).clicked()) {
            if (outgoing) {
                (void)commands.try_send(SessionCommand{SessionCommand::CancelOutgoing{}});
            } else {
                (void)commands.try_send(SessionCommand{SessionCommand::CancelIncoming{status.transfer_id}});
            }
        }
    } else {
        const std::string finish = status.finish_text.value_or("");
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(finish.c_str());
        panel::probe_item(gui, finish, WidgetRole::Label);
    }
    ImGui::PopID();
}

void draw_transfer_progress(GuiContext& gui, ClientApp& app) {
    const bool dark = gui.dark();
    const FrameStyle style{dark ? Rgba8::rgb(29, 54, 57) : Rgba8::rgb(252, 254, 253),
                           dark ? Rgba8::rgb(67, 97, 100) : Rgba8::rgb(184, 201, 188), 1.0f, {10.0f, 4.0f}, 10.0f,
                           ImGui::GetContentRegionAvail().x};
    const auto blocks = [&](const std::optional<ConnectionHandle>& connection, bool viewer) {
        if (!connection) return;
        for (const bool outgoing : {true, false}) {
            const SharedStatus& shared = outgoing ? connection->shared->outgoing_status : connection->shared->incoming_status;
            const std::optional<TransferStatus> snapshot = shared.snapshot();
            if (!snapshot) continue;
            const std::string peer =
                transfer_peer_label(outgoing, viewer, app.remote_peer_id, app.settings.access_id);
            ImGui::PushID(viewer ? "viewer" : "host");
            begin_frame(style);
            draw_transfer_row(gui, outgoing, *snapshot, transfer_fraction(*snapshot), peer, connection->commands);
            end_frame();
            ImGui::PopID();
            panel::space(5.0f);
        }
    };
    blocks(app.viewer_connection, true);
    blocks(app.host_connection, false);
}

// ---- the dock ----------------------------------------------------------------------------

void open_incoming_folder(ClientApp& app, Opener& opener) {
    const std::string& text = app.settings.incoming_folder;
    // A relative path would make folders wherever the program happens to run.
    if (auto refusal = incoming_folder_refusal(text)) {
        app.status_text = std::string(*refusal);
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(text, ec);
    if (ec) {
        app.status_text = fmt::format("Не удалось открыть папку: {}", ec.message());
        return;
    }
    if (auto r = opener.open_folder(text); !r) app.status_text = fmt::format("Не удалось открыть папку: {}", r.error().text);
}

bool draw_incoming_files(GuiContext& gui, ClientApp& app, const HistoryEntry& entry) {
    hint_icon(gui, Icon::down, 18.0f, accent(gui), "Входящий файл");
    ImGui::SameLine();
    draw_received_file_actions(gui, app, entry.path);
    ImGui::SameLine();
    if (entry.time_text) {
        panel::label(*entry.time_text, muted(gui));
        ImGui::SameLine();
    }
    label_with_hint(gui, fmt::format("Получен файл · {}", file_display_name(entry.path)), std::nullopt, entry.path);
    if (app.unread_received > 1) {
        ImGui::SameLine();
        ImGui::TextUnformatted(fmt::format("+{}", app.unread_received - 1).c_str());
    }
    ImGui::SameLine();
    return panel::text_button(gui, "Показать");
}

namespace {

void draw_queue_rows(GuiContext& gui, ClientApp& app) {
    std::optional<std::size_t> removed;
    for (std::size_t i = 0; i < app.pending_files.size(); ++i) {
        const PendingFile& entry = app.pending_files[i];
        ImGui::PushID(static_cast<int>(i));
        if (small_icon_button(gui, Icon::cancel, "Убрать из очереди", false).clicked()) removed = i;
        ImGui::SameLine();
        std::optional<std::uint64_t> size;
        if (entry.ready) size = entry.size;
        ImGui::AlignTextToFramePadding();
        panel::label(size ? size_text(*size) : std::string("Папка"), kMutedLight);
        panel::probe_item(gui, size ? size_text(*size) : std::string("Папка"), WidgetRole::Label);
        ImGui::SameLine();
        label_with_hint(gui, file_display_name(entry.path), std::nullopt, entry.path);
        ImGui::PopID();
    }
    if (removed) app.pending_files.erase(app.pending_files.begin() + static_cast<std::ptrdiff_t>(*removed));
}

void draw_dock_transfers(GuiContext& gui, ClientApp& app) {
    draw_transfer_progress(gui, app);
    draw_queue_rows(gui, app);
    if (dock_shows_status(app.status_text)) {
        panel::label(app.status_text, kMutedLight);
        panel::probe_item(gui, app.status_text, WidgetRole::Label);
    }
}

void draw_file_drop_zone(GuiContext& gui, ClientApp& app, bool dragging) {
    const char* text = dragging ? "Отпустите файлы здесь"
                       : app.pending_files.empty() ? "Перетащите файлы или папку"
                                                   : "Добавить ещё файлы";
    label_with_hint(gui, text, std::nullopt, "Перетащите файлы или папку сюда");
}

void draw_file_dock(GuiContext& gui, ClientApp& app) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {5.0f, 5.0f});
    const bool can_send = !app.pending_files.empty() && current_connection(app) != nullptr;
    if (!can_send) ImGui::BeginDisabled();
    const Response send = small_icon_button(gui, Icon::upload, "Отправить файлы", true);
    if (!can_send) ImGui::EndDisabled();
    {
        Response hover = send;
        hover.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
        hint_text_plain(hover, "Добавьте файл и подключите устройство с доступом к передаче");
    }
    if (can_send && send.clicked()) app.queue_files_for_sending();
    ImGui::SameLine();

    if (small_icon_button(gui, Icon::folder, "Открыть папку входящих", false).clicked())
        open_incoming_folder(app, opener_of(app));
    ImGui::SameLine();

    const Response history = small_icon_button(gui, Icon::history, "Последние передачи", false);
    if (history.clicked()) ImGui::OpenPopup("transfer-history");
    ImGui::SetNextWindowPos({history.rect.min.x, history.rect.min.y - 4.0f}, ImGuiCond_Always, {0.0f, 1.0f});
    panel::push_popup_style();
    if (ImGui::BeginPopup("transfer-history")) {
        gui.push_light_look();
        draw_transfer_history(gui, app);
        gui.pop_light_look();
        ImGui::EndPopup();
    }
    panel::pop_popup_style();
    ImGui::SameLine();

    const Response settings = small_icon_button(gui, Icon::sliders, "Настройки передачи", false);
    if (settings.clicked()) ImGui::OpenPopup("transfer-settings");
    ImGui::SetNextWindowPos({settings.rect.min.x, settings.rect.min.y - 4.0f}, ImGuiCond_Always, {0.0f, 1.0f});
    panel::push_popup_style();
    if (ImGui::BeginPopup("transfer-settings")) {
        gui.push_light_look();
        draw_sharing_settings(gui, app);
        gui.pop_light_look();
        ImGui::EndPopup();
    }
    panel::pop_popup_style();
    ImGui::SameLine();

    if (small_icon_button(gui, Icon::cancel, "Свернуть панель файлов", false).clicked()) app.file_dock_open = false;
    ImGui::SameLine();

    // No drag-hover event reaches the window, so the zone shows its resting look.
    const bool dragging = false;
    const Rgba8 fill = dragging ? Rgba8::rgb(235, 226, 249) : Rgba8::rgb(218, 237, 224);
    const Rgba8 stroke = dragging ? Rgba8::rgb(202, 185, 225) : Rgba8::rgb(117, 156, 138);
    begin_frame(FrameStyle{fill, stroke, 1.0f, {10.0f, 7.0f}, 10.0f, ImGui::GetContentRegionAvail().x});
    draw_file_drop_zone(gui, app, dragging);
    end_frame();
    ImGui::PopStyleVar();
}

}  // namespace

void draw_file_dock_content(GuiContext& gui, ClientApp& app, float extra_height) {
    if (extra_height > 0.0f) {
        // The scroll area is as tall as its content, at most the extra height (the height of
        // the previous frame's content is kept in the toolkit's memory).
        ImGuiStorage* storage = ImGui::GetStateStorage();
        const ImGuiID key = ImGui::GetID("file-dock-content-height");
        const float content = storage->GetFloat(key, extra_height);
        const float height = std::clamp(content, 1.0f, extra_height);
        if (ImGui::BeginChild("file-dock-content", {ImGui::GetContentRegionAvail().x, height}, false)) {
            draw_dock_transfers(gui, app);
            storage->SetFloat(key, ImGui::GetCursorPosY());
        }
        ImGui::EndChild();
    }
    draw_file_dock(gui, app);
}

void draw_file_transfer_dock(GuiContext& gui, ClientApp& app, float extra_height) {
    app.unread_received = 0;
    gui.push_light_look();
    ImGui::PushStyleColor(ImGuiCol_Text, Rgba8::rgb(18, 53, 49).straight());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Rgba8::rgb(235, 226, 249).straight());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Rgba8::rgb(235, 226, 249).straight());
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, Rgba8::rgb(235, 226, 249).straight());
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, Rgba8::rgb(235, 226, 249).straight());
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, Rgba8::rgb(218, 237, 224).straight());
    begin_frame(FrameStyle{Rgba8::rgb(252, 254, 253), Rgba8::rgb(202, 185, 225), 1.0f, {10.0f, 6.0f}, 14.0f,
                           ImGui::GetContentRegionAvail().x});
    draw_file_dock_content(gui, app, extra_height);
    end_frame();
    draw_folder_chooser(gui, app);
    ImGui::PopStyleColor(6);
    gui.pop_light_look();
}

void draw_fullscreen_file_progress(GuiContext& gui, ClientApp& app) {
    ImGui::PushID("fullscreen-file-progress");
    // A card without stroke, 448 points wide with its margins, over the remote picture.
    FrameStyle card;
    card.fill = theme_color(gui.dark(), Rgba8::rgb(252, 254, 253));
    card.margin = {10.0f, 10.0f};
    card.radius = 10.0f;
    card.width = 448.0f;
    begin_frame(card);
    const float inner = 448.0f - 2.0f * card.margin.x;
    ImGui::Dummy({inner, 0.0f});
    // The blocks take the available width; inside the card that ends at its inner margin.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float region_end = window->ContentRegionRect.Max.x;
    window->ContentRegionRect.Max.x = std::min(region_end, ImGui::GetCursorScreenPos().x + inner);
    draw_transfer_progress(gui, app);
    window->ContentRegionRect.Max.x = region_end;
    end_frame();
    ImGui::PopID();
}

}  // namespace qm
