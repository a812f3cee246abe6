// The remote view's decisions without a window: where the picture goes, which pointer positions
// map onto it, what one frame of canvas input sends (the paste rule above all), what the
// viewer's toolbar offers, the host's list of viewers, and the picture upload's choices (pixel
// packing, direct successors, partial rectangles, the prediction's timing).
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/panels/file_panels.h"
#include "interface/panels/remote_canvas_input.h"
#include "interface/remote_view_model.h"
#include "viewer_gl/picture/remote_picture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

PtRect rect(float x, float y, float w, float h) { return {{x, y}, {x + w, y + h}}; }

// ---- Placement ----

TEST(RemotePlacement, FillOnlyInFullScreenForWidePictures) {
    struct Case {
        bool phone, compact, full;
        float w, h;
        bool fill;
    };
    const Case cases[] = {
        {false, false, true, 1920, 1080, true},   // stretched even on a 16:10 screen
        {false, false, true, 1080, 2340, false},  // a tall picture is letterboxed
        {false, false, true, 1000, 1500, false},  // 1.5 w = h is tall
        {false, false, true, 1001, 1500, true},
        {false, false, true, 0, 1080, true},
        {true, false, true, 1920, 1080, false},
        {false, true, true, 1920, 1080, false},
        {false, false, false, 1920, 1080, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(picture_fills_area(c.phone, c.compact, c.full, c.w, c.h), c.fill) << c.w << "x" << c.h;
    }
}

TEST(RemotePlacement, FitKeepsAspectCentredAndSurvivesZeroSizes) {
    const PtRect area = rect(10, 20, 800, 600);
    struct Case {
        float w, h;
        PtRect expected;
    };
    const Case cases[] = {
        {1600, 900, rect(10, 95, 800, 450)},    // width bound
        {1080, 2340, {{410 - 138.4615f, 20}, {410 + 138.4615f, 620}}},  // height bound
        {400, 300, rect(10, 20, 800, 600)},     // scaled up to fit
        {0, 1080, {{410, 20}, {410, 620}}},     // no width: the height's scale, a line
        {0, 0, {{410, 320}, {410, 320}}},       // nothing at all: a point at the centre
    };
    for (const Case& c : cases) {
        const PtRect r = place_picture(area, c.w, c.h, false);
        EXPECT_NEAR(r.min.x, c.expected.min.x, 0.01f) << c.w << "x" << c.h;
        EXPECT_NEAR(r.min.y, c.expected.min.y, 0.01f) << c.w << "x" << c.h;
        EXPECT_NEAR(r.max.x, c.expected.max.x, 0.01f) << c.w << "x" << c.h;
        EXPECT_NEAR(r.max.y, c.expected.max.y, 0.01f) << c.w << "x" << c.h;
        EXPECT_TRUE(std::isfinite(r.min.x) && std::isfinite(r.max.y));
    }
    // A negative area (a window narrower than its margins) places an empty picture.
    const PtRect negative = place_picture(rect(0, 0, -10, 100), 100, 100, false);
    EXPECT_FLOAT_EQ(negative.width(), 0);
    EXPECT_EQ(place_picture(area, 1920, 1080, true).max.x, area.max.x);
}

TEST(RemotePlacement, PointerMapsOnlyOntoPicturesWithArea) {
    EXPECT_TRUE(picture_maps_pointer(rect(0, 0, 1, 1)));
    EXPECT_FALSE(picture_maps_pointer(rect(5, 5, 0, 100)));
    EXPECT_FALSE(picture_maps_pointer(rect(5, 5, 100, 0)));
    EXPECT_FALSE(picture_maps_pointer(rect(5, 5, -3, 100)));
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(picture_maps_pointer({{0, 0}, {inf, 10}}));
    EXPECT_FALSE(picture_maps_pointer({{0, 0}, {std::nanf(""), 10}}));
}

TEST(RemotePlacement, CompactWindowFollowsThePhonePicture) {
    // A 1080 x 2340 phone on a 1920 x 1080 monitor: height bound 960 -> 838.
    const ImVec2 monitor{1920, 1080};
    auto size = compact_follow_size({400, 600}, monitor, 1080, 2340, false);
    ASSERT_TRUE(size);  // from the current 600: scale 552 / 2340
    EXPECT_FLOAT_EQ(size->x, std::round(552.0f / 2340.0f * 1080.0f) + 12.0f);
    EXPECT_FLOAT_EQ(size->y, 600);
    EXPECT_FALSE(compact_follow_size(*size, monitor, 1080, 2340, false));  // within 2 points: left alone
    // Turned to landscape: the height comes from the monitor, the width bound of 932 wins.
    size = compact_follow_size({400, 600}, monitor, 2340, 1080, true);
    ASSERT_TRUE(size);
    EXPECT_FLOAT_EQ(size->x, 932);
    EXPECT_FLOAT_EQ(size->y, std::max(std::round(920.0f / 2340.0f * 1080.0f) + 48.0f, 300.0f));
    // A tiny monitor keeps the compact minimum.
    size = compact_follow_size({100, 100}, {200, 200}, 1080, 2340, false);
    ASSERT_TRUE(size);
    EXPECT_GE(size->x, 192);
    EXPECT_GE(size->y, 300);
}

// ---- Canvas input ----

InputEvent key(std::string name, bool ctrl = false, bool alt = false) {
    InputEvent e;
    e.kind = InputKind::Key;
    e.key = std::move(name);
    e.pressed = true;
    e.modifiers.ctrl = ctrl;
    e.modifiers.alt = alt;
    return e;
}
InputEvent of_kind(InputKind kind) {
    InputEvent e;
    e.kind = kind;
    return e;
}
InputEvent text(std::string t) {
    InputEvent e;
    e.kind = InputKind::Text;
    e.text = std::move(t);
    return e;
}
InputEvent pointer(InputKind kind, float x, float y, bool pressed = false, PointerButton b = PointerButton::Primary) {
    InputEvent e;
    e.kind = kind;
    e.x = x;
    e.y = y;
    e.pressed = pressed;
    e.button = b;
    return e;
}
InputEvent wheel(float y) {
    InputEvent e;
    e.kind = InputKind::Wheel;
    e.y = y;
    return e;
}

// The Ctrl+V of the window: the key, then the paste command.
std::vector<InputEvent> ctrl_v() { return {key("V", true), of_kind(InputKind::Paste)}; }

struct CanvasRun {
    CanvasFrameFacts facts{rect(100, 100, 200, 100), true, true, true, false};
    CanvasPointer pointer;
    bool ctrl_v_down = false;
    std::vector<std::filesystem::path> files;
    std::optional<std::string> clipboard_text;
    int file_reads = 0;

    CanvasFrameOutput run(const std::vector<InputEvent>& events) {
        CanvasClipboard clipboard;
        clipboard.files = [this] {
            ++file_reads;
            return files;
        };
        clipboard.text = [this] { return clipboard_text; };
        return run_canvas_input(events, facts, pointer, ctrl_v_down, clipboard);
    }
};

std::vector<RemoteInput> inputs_of(const CanvasFrameOutput& out) {
    std::vector<RemoteInput> inputs;
    for (const SessionCommand& c : out.commands) {
        if (const auto* i = std::get_if<SessionCommand::Input>(&c.value)) inputs.push_back(i->input);
    }
    return inputs;
}
std::vector<std::filesystem::path> pasted_files(const CanvasFrameOutput& out) {
    for (const SessionCommand& c : out.commands) {
        if (const auto* p = std::get_if<SessionCommand::PasteFiles>(&c.value)) return p->paths;
    }
    return {};
}

TEST(RemoteCanvasInput, PasteSendsFilesOnlyWithCanvasFocus) {
    {  // files and text on the clipboard: the files, and no text
        CanvasRun r;
        r.files = {"/tmp/a.txt"};
        r.clipboard_text = "hello";
        const CanvasFrameOutput out = r.run(ctrl_v());
        EXPECT_EQ(pasted_files(out), std::vector<std::filesystem::path>{"/tmp/a.txt"});
        EXPECT_TRUE(inputs_of(out).empty());
    }
    {  // only text: the text once, no Ctrl+V key
        CanvasRun r;
        r.clipboard_text = "hello";
        const CanvasFrameOutput out = r.run(ctrl_v());
        EXPECT_EQ(inputs_of(out), std::vector<RemoteInput>{TextInput{"hello"}});
        EXPECT_TRUE(pasted_files(out).empty());
    }
    {  // nothing usable: Ctrl+V goes out as a key
        CanvasRun r;
        const CanvasFrameOutput out = r.run(ctrl_v());
        EXPECT_EQ(inputs_of(out), (std::vector<RemoteInput>{KeyInput{"V", true, false, false}}));
    }
    {  // a paste into one of the window's own fields: the clipboard is not even read
        CanvasRun r;
        r.facts.has_focus = false;
        r.facts.ctrl_and_v_down = true;  // the system key state says Ctrl+V too
        r.files = {"/tmp/a.txt"};
        const CanvasFrameOutput out = r.run(ctrl_v());
        EXPECT_EQ(r.file_reads, 0);
        EXPECT_TRUE(out.commands.empty());
    }
    {  // held Ctrl+V through the key state: only the frame where both went down counts
        CanvasRun r;
        r.files = {"/tmp/a.txt"};
        r.facts.ctrl_and_v_down = true;
        EXPECT_EQ(pasted_files(r.run({})).size(), 1u);
        EXPECT_TRUE(r.run({}).commands.empty());
        r.facts.ctrl_and_v_down = false;
        EXPECT_TRUE(r.run({}).commands.empty());
        r.facts.ctrl_and_v_down = true;
        EXPECT_EQ(pasted_files(r.run({})).size(), 1u);
    }
}

TEST(RemoteCanvasInput, KeysTextCopyAndWheel) {
    CanvasRun r;
    const CanvasFrameOutput out =
        r.run({text("a"), key("A"), key("Enter"), key("F12", true), key("F11", true), key("F4", false, true),
               key("C", true), of_kind(InputKind::Copy), key("X", true), of_kind(InputKind::Cut), key("S", true),
               wheel(0.5f), wheel(3.0f)});
    const std::vector<RemoteInput> expected = {
        WheelInput{120},  // one notch for the whole frame
        TextInput{"a"},
        KeyInput{"Enter", false, false, false},
        KeyInput{"F4", false, false, true},
        KeyInput{"C", true, false, false},  // the copy command, once
        KeyInput{"X", true, false, false},
        KeyInput{"S", true, false, false},
    };
    EXPECT_EQ(inputs_of(out), expected);

    CanvasRun zero;
    EXPECT_TRUE(zero.run({wheel(2), wheel(-2)}).commands.empty());
    CanvasRun unfocused;
    unfocused.facts.has_focus = false;
    EXPECT_EQ(inputs_of(unfocused.run({text("a"), key("Enter"), wheel(-7)})), std::vector<RemoteInput>{WheelInput{-120}});
}

TEST(RemoteCanvasInput, PointerMovesAndButtonsMapToThePicture) {
    CanvasRun r;  // picture at (100, 100), 200 x 100
    CanvasFrameOutput out = r.run({pointer(InputKind::PointerMoved, 150, 125),
                                   pointer(InputKind::Button, 200, 150, true), pointer(InputKind::PointerMoved, 400, 300),
                                   pointer(InputKind::Button, 500, 350, false)});
    // The release carries the last position; the moves before it are superseded.
    EXPECT_FALSE(out.pointer_move);
    ASSERT_EQ(out.buttons.size(), 2u);
    EXPECT_EQ(out.buttons[0], (ButtonInput{0.5f, 0.5f, 0, true}));
    EXPECT_EQ(out.buttons[1], (ButtonInput{2.0f, 2.5f, 0, false}));  // released outside 0..1
    EXPECT_TRUE(out.take_focus);
    EXPECT_EQ(r.pointer.held_buttons, 0);

    // A move after a press in the same frame (the start of a drag) goes out after the press.
    CanvasRun drag;
    out = drag.run({pointer(InputKind::Button, 200, 150, true), pointer(InputKind::PointerMoved, 400, 300)});
    ASSERT_EQ(out.buttons.size(), 1u);
    ASSERT_TRUE(out.pointer_move);
    EXPECT_FLOAT_EQ(out.pointer_move->x, 1.5f);  // the drag went on outside, held
    EXPECT_FLOAT_EQ(out.pointer_move->y, 2.0f);

    // A release whose press was elsewhere, and a move over an overlay, send nothing.
    CanvasRun other;
    other.facts.canvas_on_top = false;
    out = other.run({pointer(InputKind::Button, 150, 150, true), pointer(InputKind::PointerMoved, 150, 150)});
    EXPECT_TRUE(out.buttons.empty());
    EXPECT_FALSE(out.pointer_move);
    other.facts.canvas_on_top = true;
    EXPECT_TRUE(other.run({pointer(InputKind::Button, 150, 150, false)}).buttons.empty());

    // A picture without width or height maps nothing (no infinite or NaN coordinates).
    for (const PtRect flat : {rect(100, 100, 0, 100), rect(100, 100, 200, 0)}) {
        CanvasRun z;
        z.facts.picture = flat;
        out = z.run({pointer(InputKind::PointerMoved, 100, 100), pointer(InputKind::Button, 100, 100, true)});
        EXPECT_FALSE(out.pointer_move);
        EXPECT_TRUE(out.buttons.empty());
        EXPECT_EQ(z.pointer.held_buttons, 0);
    }
}

// ---- Viewer toolbar ----

TEST(ViewerToolbar, ModelFollowsTheSession) {
    ViewerToolbarFacts f;
    ViewerToolbarModel m = viewer_toolbar_model(f);
    // No session: everything off but full screen can never be left trapped.
    EXPECT_FALSE(m.audio.enabled);
    EXPECT_FALSE(m.fullscreen.enabled);
    EXPECT_FALSE(m.compact.enabled);
    EXPECT_FALSE(m.record_local.enabled);
    EXPECT_FALSE(m.fps_enabled);
    EXPECT_FALSE(m.location_list);
    f.full_screen = true;
    m = viewer_toolbar_model(f);
    EXPECT_TRUE(m.fullscreen.enabled);
    EXPECT_EQ(m.fullscreen.icon, Icon::restore);
    EXPECT_EQ(m.fullscreen.label, "Вернуться к своему ПК · Esc или Ctrl+F12");

    f = {};
    f.viewer_connection = f.viewer_connected = f.current_frame = f.picture = true;
    f.audio_on = true;
    f.control = ControlState::Allowed;
    m = viewer_toolbar_model(f);
    EXPECT_EQ(m.audio.icon, Icon::audio);
    EXPECT_TRUE(m.audio.selected);
    EXPECT_EQ(m.recording, ViewerToolbarModel::Recording::Local);
    EXPECT_TRUE(m.record_local.enabled && m.fps_enabled && m.compact.enabled);
    EXPECT_EQ(m.control.icon, Icon::control);
    EXPECT_EQ(m.control.label, "Управление разрешено · Ctrl+V вставляет файл");

    // The source PC offers direct recording: the list, and the choice of the source PC.
    f.source_supported = true;
    f.recording_location = 1;
    m = viewer_toolbar_model(f);
    EXPECT_TRUE(m.location_list);
    EXPECT_EQ(m.recording, ViewerToolbarModel::Recording::Source);
    EXPECT_EQ(m.source.label, "Записать на исходном ПК и получить MP4 напрямую");
    // While it runs: no list, the stop button whatever the stored place.
    f.source_running = true;
    f.recording_location = 0;
    m = viewer_toolbar_model(f);
    EXPECT_FALSE(m.location_list);
    EXPECT_EQ(m.source.icon, Icon::stop);
    EXPECT_TRUE(m.source.selected);
    // A local recording being saved.
    f.local_recording = f.local_recording_stopping = true;
    m = viewer_toolbar_model(f);
    EXPECT_EQ(m.recording, ViewerToolbarModel::Recording::LocalRunning);
    EXPECT_EQ(m.stop_local.label, "Сохранение…");
    EXPECT_FALSE(m.stop_local.enabled);

    f.control = ControlState::ViewOnly;
    EXPECT_EQ(viewer_toolbar_model(f).control.icon, Icon::eye);
}

TEST(ViewerToolbar, Texts) {
    EXPECT_EQ(size_text(1536), "1.5 КБ");
    EXPECT_EQ(size_text(1023), "1023.0 Б");
    EXPECT_EQ(size_text(5ull << 40), "5120.0 ГБ");
    EXPECT_EQ(size_text(3ull << 20), "3.0 МБ");
    EXPECT_EQ(round_trip_text(std::nullopt), "— мс");
    EXPECT_EQ(round_trip_text(42), "42 мс");
    EXPECT_EQ(receive_rate_text(3.254), "3.25");
    EXPECT_EQ(send_rate_text(0.4), "0.40 Мбит/с");
    EXPECT_EQ(frame_rate_text(29.6), "30 FPS");
}

TEST(HostViewers, HeadingAndRows) {
    const std::vector<ViewerSlot> extras = {{false, std::nullopt}, {true, std::nullopt}};
    EXPECT_EQ(viewers_heading(false, extras), "Устройства · 1/3");
    const auto phone = [](std::string_view n) { return n == "4821"; };
    std::vector<ViewerRow> rows = viewer_rows(false, std::nullopt, extras, phone);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].position, 3u);
    EXPECT_EQ(rows[0].slot, 2u);
    EXPECT_EQ(rows[0].text, "Устройство 3 · без номера");

    rows = viewer_rows(true, std::string("4821"), {{true, std::nullopt}, {true, std::string("1234")}}, phone);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, "Телефон 4821");
    EXPECT_EQ(rows[1].text, "Устройство 2 · без номера");
    EXPECT_EQ(rows[2].text, "Устройство 1234");
    EXPECT_EQ(watching_viewers(true, {{true, std::nullopt}, {false, std::nullopt}}), 2u);
    EXPECT_TRUE(viewer_rows(false, std::nullopt, {}, phone).empty());
}

// ---- Picture upload choices ----

PublishedFrame frame_of(std::uint64_t w, std::uint64_t h, std::uint8_t fill, std::shared_ptr<const FrameToken> token,
                        std::uint64_t sequence, std::uint64_t base, std::optional<ScreenRect> changed) {
    PublishedFrame f;
    f.image.width = w;
    f.image.height = h;
    f.image.pixels.assign(w * h * 3, fill);
    f.token = std::move(token);
    f.sequence = sequence;
    f.base = base;
    f.changed = changed;
    return f;
}

TEST(PictureUpload, PackingMakesOpaqueWords) {
    // 3 x 2 pixels: values 0..17.
    Bytes pixels(18);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(pack_rgb_rows(pixels, 3, 1, 1, 2, 1), (std::vector<std::uint8_t>{12, 13, 14, 255, 15, 16, 17, 255}));
    const std::vector<std::uint8_t> whole = pack_rgb_rows(pixels, 3, 0, 0, 3, 2);
    ASSERT_EQ(whole.size(), 24u);
    EXPECT_EQ(whole[20], 15);
    EXPECT_EQ(whole[23], 255);
    // Rows past the buffer's end are not produced.
    EXPECT_EQ(pack_rgb_rows(pixels, 3, 0, 1, 3, 5).size(), 12u);
    EXPECT_TRUE(pack_rgb_rows(pixels, 3, 0, 2, 3, 1).empty());
    std::vector<std::uint8_t> out;
    pack_rgb_run(ByteView(pixels).first(7), out);  // the partial pixel is dropped
    EXPECT_EQ(out.size(), 8u);
}

// The shuffled packing, four pixels a step, gives each pixel's R, G, B, 255 for every run
// length around its step and appends after what the output already holds.
TEST(PictureUpload, PackingEveryRunLength) {
    Bytes pixels(3 * 70 + 2);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t bytes = 0; bytes <= pixels.size(); ++bytes) {
        std::vector<std::uint8_t> out{9, 8};
        pack_rgb_run(ByteView(pixels).first(bytes), out);
        ASSERT_EQ(out.size(), 2 + bytes / 3 * 4) << bytes;
        for (std::size_t p = 0; p < bytes / 3; ++p)
            ASSERT_EQ((std::vector<std::uint8_t>(out.begin() + 2 + p * 4, out.begin() + 6 + p * 4)),
                      (std::vector<std::uint8_t>{pixels[p * 3], pixels[p * 3 + 1], pixels[p * 3 + 2], 255}))
                << bytes << " pixel " << p;
        EXPECT_EQ(out[0], 9);
        EXPECT_EQ(out[1], 8);
    }
}

TEST(PictureUpload, DirectSuccessorAndToolkitRectangle) {
    const auto slot = std::make_shared<const FrameToken>();
    const PublishedFrame p = frame_of(8, 8, 10, slot, 4, 3, ScreenRect{0, 0, 8, 8});
    PublishedFrame n = frame_of(8, 8, 10, slot, 5, 4, ScreenRect{2, 2, 3, 3});
    EXPECT_TRUE(is_direct_successor(&p, n));
    EXPECT_EQ(choose_toolkit_upload(&p, n, false, true).kind, ToolkitUpload::Kind::Partial);
    EXPECT_EQ(choose_toolkit_upload(&p, n, false, true).rect, (ScreenRect{2, 2, 3, 3}));
    // A prediction on screen, or a texture of another size: the whole picture.
    EXPECT_EQ(choose_toolkit_upload(&p, n, true, true).kind, ToolkitUpload::Kind::Whole);
    EXPECT_EQ(choose_toolkit_upload(&p, n, false, false).kind, ToolkitUpload::Kind::Whole);

    // Not based on the previous one: diffed; the same pixels upload nothing.
    n.base = 2;
    EXPECT_FALSE(is_direct_successor(&p, n));
    EXPECT_EQ(choose_toolkit_upload(&p, n, false, true).kind, ToolkitUpload::Kind::Nothing);
    n.image.pixels[(5 * 8 + 6) * 3] = 99;
    const ToolkitUpload diffed = choose_toolkit_upload(&p, n, false, true);
    EXPECT_EQ(diffed.kind, ToolkitUpload::Kind::Partial);
    EXPECT_GE(diffed.rect.right(), 7u);
    EXPECT_LE(diffed.rect.y, 5u);
    EXPECT_GE(diffed.rect.bottom(), 6u);

    // Another slot's frame, or one without a rectangle, is never a direct successor.
    const PublishedFrame foreign = frame_of(8, 8, 10, std::make_shared<const FrameToken>(), 5, 4, ScreenRect{0, 0, 1, 1});
    EXPECT_FALSE(is_direct_successor(&p, foreign));
    EXPECT_FALSE(is_direct_successor(&p, frame_of(8, 8, 10, slot, 5, 4, std::nullopt)));
    EXPECT_FALSE(is_direct_successor(nullptr, n));

    auto kept = keep_if_same_frame(std::make_shared<const PublishedFrame>(p), n);
    EXPECT_TRUE(kept);
    EXPECT_FALSE(keep_if_same_frame(std::make_shared<const PublishedFrame>(p), frame_of(9, 8, 0, slot, 1, 0, {})));
}

TEST(PictureUpload, BoundsAndPredictionTiming) {
    EXPECT_TRUE(upload_rect_fits({0, 0, 4, 4}, 4, 4, 48));
    EXPECT_FALSE(upload_rect_fits({0, 0, 4, 4}, 4, 4, 47));  // buffer too short
    EXPECT_FALSE(upload_rect_fits({1, 0, 4, 4}, 4, 4, 48));  // outside the picture
    EXPECT_FALSE(upload_rect_fits({0, 0, 0, 4}, 4, 4, 48));  // empty
    EXPECT_TRUE(upload_rect_fits({3, 3, 1, 1}, 4, 4, 48));

    const auto t = std::chrono::steady_clock::time_point{} + 10s;
    EXPECT_FALSE(prediction_due(t, 27ms));
    EXPECT_FALSE(prediction_due(t, 61ms));
    EXPECT_FALSE(prediction_due(t, std::nullopt));
    EXPECT_EQ(prediction_due(t, 28ms), t + 14ms);
    EXPECT_EQ(prediction_due(t, std::chrono::nanoseconds(60'000'001)), std::nullopt);
    EXPECT_EQ(prediction_due(t, 60ms), t + 30ms);
    EXPECT_EQ(prediction_due(t, std::chrono::nanoseconds(33'333'333)), t + std::chrono::nanoseconds(16'666'666));
}

}  // namespace
}  // namespace qm
