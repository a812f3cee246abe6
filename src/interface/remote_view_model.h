#pragma once
// The decisions of the remote view that need no toolkit: where the remote picture goes in its
// area, whether pointer positions can be mapped onto it, what the viewer's toolbar offers in a
// given state, and the texts of the link statistics and of the host's list of viewers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interface/icons.h"
#include "interface/layout.h"

namespace qm {

// ---- Placement ----

// The picture is stretched over the whole area only in full screen, in the normal window, for
// a picture that is not a phone's and not tall (w is 0, or 1.5 w > h).
bool picture_fills_area(bool phone, bool compact_window, bool full_screen, float width, float height);

// The picture's rectangle in `area`: the whole area when `fill`, else fitted by the smaller
// scale of the two axes (the other one where one is not a number; 0 when negative), centred.
PtRect place_picture(PtRect area, float width, float height, bool fill);

// Pointer positions are mapped onto a picture rectangle only when it has a finite, non-zero
// width and height; otherwise the normalised coordinates would not be numbers.
bool picture_maps_pointer(PtRect picture);

// The compact window's inner size that follows a phone's picture of w x h: within 932 points of
// width and a height bound of the monitor's height less 120 (300 to 838), taken from the
// monitor when the picture turned, else from the current inner height; none while the current
// size is within 2 points of it.
std::optional<ImVec2> compact_follow_size(ImVec2 inner, ImVec2 monitor, float width, float height,
                                          bool orientation_changed);

// ---- Viewer toolbar ----

enum class ControlState : std::uint8_t { Unknown, Allowed, ViewOnly };

struct ViewerToolbarFacts {
    bool viewer_connection = false;  // a viewer session exists (connecting or connected)
    bool viewer_connected = false;
    bool full_screen = false;
    bool picture = false;        // a remote picture is on screen
    bool current_frame = false;  // a remote frame has been taken
    bool audio_on = false;
    bool local_recording = false;
    bool local_recording_stopping = false;
    bool source_supported = false;
    bool source_running = false;
    std::uint8_t recording_location = 0;  // 0 this PC, 1 the source PC
    ControlState control = ControlState::Unknown;
};

struct ToolbarButton {
    Icon icon = Icon::bridge;
    std::string_view label;
    bool selected = false;
    bool enabled = true;
};

struct ViewerToolbarModel {
    ToolbarButton audio;
    ToolbarButton fullscreen;
    ToolbarButton compact;
    ToolbarButton control;
    enum class Recording { LocalRunning, Source, Local };
    Recording recording = Recording::Local;
    ToolbarButton stop_local;      // LocalRunning
    bool location_list = false;    // the "recording-location" list is shown
    ToolbarButton source;          // Source: start or stop on the source PC
    ToolbarButton record_local;    // Local
    bool fps_enabled = false;      // Local: the frame-rate control
};

ViewerToolbarModel viewer_toolbar_model(const ViewerToolbarFacts& facts);

// The hint texts of the recording place.
inline constexpr std::string_view kRecordingHereText = "Этот ПК";
inline constexpr std::string_view kRecordingSourceText = "Исходный ПК";

// ---- Texts ----

// The round trip: "12 мс", or "— мс" when unknown.
std::string round_trip_text(std::optional<std::uint64_t> ms);
std::string receive_rate_text(double mbps);  // "3.25"
std::string send_rate_text(double mbps);     // "0.40 Мбит/с"
std::string frame_rate_text(double fps);     // "30 FPS"
std::string frame_rate_choice_text(std::uint8_t fps);  // "60 FPS"
inline constexpr std::uint8_t kRecordingFpsChoices[] = {30, 60, 90, 120};

// ---- Viewers of this PC ----

struct ViewerSlot {
    bool connected = false;
    std::optional<std::string> number;
};

struct ViewerRow {
    std::size_t position = 0;  // 1: the host connection's viewer; i + 2: further slot i
    std::size_t slot = 0;      // 0: the host connection; i + 1: extra_host_connections[i]
    std::string text;
};

// "Устройства · k/n" with k the connected viewers and n the slots (further ones + 1).
std::string viewers_heading(bool host_has_viewer, const std::vector<ViewerSlot>& extras);
// The connected viewers in order; `is_phone` tells whether a saved PC of that number is a phone.
std::vector<ViewerRow> viewer_rows(bool host_has_viewer, const std::optional<std::string>& host_viewer_number,
                                   const std::vector<ViewerSlot>& extras,
                                   const std::function<bool(std::string_view)>& is_phone);
// The number of viewers watching this PC, for the empty remote view.
std::size_t watching_viewers(bool host_has_viewer, const std::vector<ViewerSlot>& extras);

}  // namespace qm
