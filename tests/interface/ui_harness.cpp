#include "ui_harness.h"

#include "interface/about.h"
#include "interface/fonts.h"
#include "interface/layout.h"
#include "interface/theme.h"
#include "interface/widgets.h"

namespace qm::test {
namespace {

// One atlas for every context of the process: baking it takes a while under the sanitizers.
struct SharedAtlas {
    ImFontAtlas atlas;
    GlyphRanges ranges;
    FontSet fonts;
    SharedAtlas() {
        add_interface_texts(ranges);
        add_about_texts(ranges);
        fonts = load_fonts(atlas, ranges);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    }
};

SharedAtlas& shared_atlas() {
    static SharedAtlas* atlas = new SharedAtlas();  // lives until the process ends
    return *atlas;
}

}  // namespace

HeadlessUi::HeadlessUi(bool dark, bool animated) {
    SharedAtlas& shared = shared_atlas();
    context_ = ImGui::CreateContext(&shared.atlas);
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = {980.0f, 720.0f};
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // Keyboard navigation needs every named key mapped, as the SDL backend maps them.
    for (int i = 0; i < ImGuiKey_COUNT; ++i) io.KeyMap[i] = 256 + i;
    gui_ = std::make_unique<GuiContext>(context_, nullptr, shared.fonts);
    gui_->set_animation_enabled(animated);
    gui_->probe().set_recording(true);
    apply_theme(*gui_, dark);
}

HeadlessUi::~HeadlessUi() {
    gui_.reset();
    ImGui::DestroyContext(context_);
}

double HeadlessUi::time() const { return ImGui::GetTime(); }

void HeadlessUi::frame(const std::function<void(GuiContext&)>& draw) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = frame_time_;
    io.MousePos = mouse_;
    io.MouseDown[0] = mouse_down_;
    ImGui::NewFrame();
    gui_->new_frame();
    begin_panel("###harness", {{0, 0}, {980, 720}}, gui_->panel_fill(), origin);
    draw(*gui_);
    end_panel();
    ImGui::Render();
}

void HeadlessUi::frames(int count, const std::function<void(GuiContext&)>& draw) {
    for (int i = 0; i < count; ++i) frame(draw);
}

bool HeadlessUi::painted(ImU32 colour) const {
    const ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr) return false;
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.col == colour) return true;
        }
    }
    return false;
}

}  // namespace qm::test
