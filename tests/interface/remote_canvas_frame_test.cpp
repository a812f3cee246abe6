// Headless frames of the remote canvas on the real application object: the canvas takes the
// keyboard focus when nothing else holds it, Ctrl+V then sends the clipboard's files, a text
// field of the window keeps its paste to itself, a press on the picture goes out as a button
// at normalised coordinates, and the empty view counts this PC's viewers.
#include <filesystem>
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

}  // namespace
}  // namespace qm
