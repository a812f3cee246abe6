// Headless frames of the remote canvas on the real application object: the canvas takes the
// keyboard focus when nothing else holds it, Ctrl+V then sends the clipboard's files, a text
// field of the window keeps its paste to itself, a press on the picture goes out as a button
// at normalised coordinates, the empty view offers the connect page; and the host's dialogs:
// the consent answer and the disconnect of one viewer.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <imgui.h>

#include "interface/panels/remote_view.h"
#include "main/client_app.h"
#include "ui_harness.h"

namespace qm {
namespace {

struct CanvasFixture {
    test::HeadlessUi ui;
    ClientApp app{ui.gui()};
    Receiver<SessionCommand> commands;
    std::vector<std::filesystem::path> files{"/tmp/отчёт.pdf"};
    int file_reads = 0;
    char field[32] = {};

    CanvasFixture() {
        auto [tx, rx] = make_channel<SessionCommand>(unbounded_capacity);
        auto [etx, erx] = make_channel<SessionEvent>(unbounded_capacity);
        (void)etx;
        commands = std::move(rx);
        app.viewer_connection = ConnectionHandle{std::move(erx), std::move(tx), std::make_shared<SessionShared>(true)};
        app.viewer_session_active = true;
        app.control_permission = ControlPermission::Allowed;
        app.remote_picture = RemotePicture{reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(7)), 200, 100, false};
        RemoteViewState& st = remote_view_state(app);
        st.clipboard_files = [this] {
            ++file_reads;
            return files;
        };
        st.ctrl_and_v_down = [] { return false; };
    }

    // One frame: a text field of the window at the top, then the canvas in the rest.
    void frame(std::vector<InputEvent> events = {}) {
        app.frame_input.clear();
        for (InputEvent& e : events) app.frame_input.push(std::move(e));
        ui.frame([&](GuiContext& gui) {
            ImGui::InputText("##field", field, sizeof field);
            app.draw_remote_canvas(gui);
        });
    }

    std::vector<SessionCommand> sent() {
        std::vector<SessionCommand> out;
        while (auto c = commands.try_receive()) out.push_back(std::move(*c));
        return out;
    }
};

std::vector<InputEvent> ctrl_v() {
    InputEvent key;
    key.kind = InputKind::Key;
    key.key = "V";
    key.pressed = true;
    key.modifiers.ctrl = true;
    InputEvent paste;
    paste.kind = InputKind::Paste;
    return {key, paste};
}

bool has_files(const std::vector<SessionCommand>& commands) {
    for (const SessionCommand& c : commands) {
        if (c.is<SessionCommand::PasteFiles>()) return true;
    }
    return false;
}

TEST(RemoteCanvasFrame, CtrlVSendsFilesOnlyWhileTheCanvasHasTheFocus) {
    CanvasFixture f;
    f.frame();  // nothing holds the keyboard: the canvas takes it
    f.frame(ctrl_v());
    EXPECT_EQ(f.file_reads, 1);
    EXPECT_TRUE(has_files(f.sent()));

    // A click into the window's own text field: the paste stays there.
    const ImVec2 in_field{test::HeadlessUi::origin.x + 10.0f, test::HeadlessUi::origin.y + 8.0f};
    f.ui.move_mouse(in_field);
    f.ui.mouse_down(true);
    f.frame();
    f.ui.mouse_down(false);
    f.frame();
    f.frame();
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    f.frame(ctrl_v());
    EXPECT_EQ(f.file_reads, 1);
    EXPECT_TRUE(f.sent().empty());
}

TEST(RemoteCanvasFrame, PressOnThePictureGoesOutNormalised) {
    CanvasFixture f;
    f.frame();
    ASSERT_TRUE(f.app.canvas_rect_valid);
    const PtRect r = f.app.canvas_rect;
    ASSERT_GT(r.width(), 0.0f);
    // The 2:1 picture keeps its shape in the area.
    EXPECT_NEAR(r.width() / r.height(), 2.0f, 0.01f);
    const ImVec2 at{r.min.x + r.width() * 0.25f, r.min.y + r.height() * 0.75f};
    InputEvent press;
    press.kind = InputKind::Button;
    press.pressed = true;
    press.x = at.x;
    press.y = at.y;
    f.ui.move_mouse(at);
    f.frame({press});
    EXPECT_EQ(f.app.held_buttons, 1);
    bool found = false;
    for (const SessionCommand& c : f.sent()) {
        if (const auto* in = std::get_if<SessionCommand::Input>(&c.value)) {
            if (const auto* b = std::get_if<ButtonInput>(&in->input)) {
                found = true;
                EXPECT_NEAR(b->x, 0.25f, 0.001f);
                EXPECT_NEAR(b->y, 0.75f, 0.001f);
                EXPECT_TRUE(b->down);
            }
        }
    }
    EXPECT_TRUE(found);
}

TEST(RemoteCanvasFrame, ViewOnlyTakesNoInputAndTheEmptyViewOffersTheConnectPage) {
    CanvasFixture f;
    f.app.control_permission = ControlPermission::ViewOnly;
    f.frame();
    f.frame(ctrl_v());
    EXPECT_EQ(f.file_reads, 0);
    EXPECT_TRUE(f.sent().empty());

    // Only a host: the button to the connect page.
    f.app.remote_picture.reset();
    f.app.viewer_connection.reset();
    f.app.viewer_session_active = false;
    f.app.connection_page = 2;
    f.frame();
    EXPECT_FALSE(f.app.canvas_rect_valid);
    const ProbedWidget* button = f.ui.probe().find("К подключению");
    ASSERT_NE(button, nullptr);
    f.ui.move_mouse({(button->min.x + button->max.x) * 0.5f, (button->min.y + button->max.y) * 0.5f});
    f.frame();
    f.ui.mouse_down(true);
    f.frame();
    f.ui.mouse_down(false);
    f.frame();
    EXPECT_EQ(f.app.connection_page, 0);
}

// A click at the centre of the probed widget, over three frames (hover, press, release).
void click(test::HeadlessUi& ui, const ProbedWidget& w, const std::function<void(GuiContext&)>& draw) {
    ui.move_mouse({(w.min.x + w.max.x) * 0.5f, (w.min.y + w.max.y) * 0.5f});
    ui.frame(draw);
    ui.mouse_down(true);
    ui.frame(draw);
    ui.mouse_down(false);
    ui.frame(draw);
}

TEST(HostDialogs, ConsentAnswersOnlyOnAClick) {
    test::HeadlessUi ui;
    std::vector<std::optional<bool>> answers;
    const auto draw = [&](GuiContext& gui) { answers.push_back(recording_consent_dialog(gui, 120.0f)); };
    ui.frames(2, draw);
    EXPECT_EQ(answers.back(), std::nullopt);  // no click: no answer, the modal stays
    const ProbedWidget* allow = ui.probe().find("Разрешить один раз");
    const ProbedWidget* refuse = ui.probe().find("Отклонить");
    ASSERT_TRUE(allow && refuse);
    EXPECT_GE(allow->max.x - allow->min.x, 120.0f);  // a narrow modal: at least its width, not 166
    EXPECT_GE(refuse->max.x - refuse->min.x, 106.0f);
    EXPECT_GT(refuse->min.x, allow->max.x);  // refuse at the right edge
    const ProbedWidget r = *refuse;
    answers.clear();
    click(ui, r, draw);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), std::optional<bool>(false)), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), std::optional<bool>(true)), 0);
}

TEST(HostDialogs, DisconnectGoesToThatViewersConnection) {
    test::HeadlessUi ui;
    ClientApp app{ui.gui()};
    std::vector<Receiver<SessionCommand>> receivers;
    for (int i = 0; i < 2; ++i) {
        auto [tx, rx] = make_channel<SessionCommand>(unbounded_capacity);
        auto [etx, erx] = make_channel<SessionEvent>(unbounded_capacity);
        (void)etx;
        receivers.push_back(std::move(rx));
        app.extra_host_connections.push_back(ExtraHostConnection{
            ConnectionHandle{std::move(erx), std::move(tx), std::make_shared<SessionShared>(false)}, i == 1,
            std::string("4821")});
    }
    app.peer_book.entries.push_back(SavedPeer{"4821", {}, true});
    std::vector<bool> closed;
    const auto draw = [&](GuiContext& gui) {
        ImGui::Begin("viewers");
        closed.push_back(connected_viewers_panel(gui, app));
        ImGui::End();
    };
    ui.frames(2, draw);
    const ProbedWidget* button = ui.probe().find("Отключить");
    ASSERT_NE(button, nullptr);
    const ProbedWidget b = *button;
    closed.clear();
    click(ui, b, draw);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 1);
    EXPECT_FALSE(receivers[0].try_receive());
    auto sent = receivers[1].try_receive();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->is<SessionCommand::DisconnectViewer>());

    // That viewer's session has ended: the command is dropped and the popup stays.
    receivers[1] = Receiver<SessionCommand>();
    closed.clear();
    click(ui, b, draw);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 0);
}

}  // namespace
}  // namespace qm
