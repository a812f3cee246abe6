#include "interface/fonts.h"

#include <filesystem>

#include <string_view>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "platform/font_lookup.h"
#include "platform/temp_home.h"

namespace qm {
namespace {

// Decodes one UTF-8 sequence at the front of text.
unsigned int next_code_point(std::string_view& text) {
    unsigned int c = 0;
    const int used = ImTextCharFromUtf8(&c, text.data(), text.data() + text.size());
    text.remove_prefix(static_cast<std::size_t>(used > 0 ? used : 1));
    return c;
}

TEST(FontLookup, FindsInstalledFamiliesAndRefusesFontconfigsFallbacks) {
    auto sans = find_font_file("DejaVu Sans");
    ASSERT_TRUE(sans.has_value()) << sans.error().text;
    EXPECT_TRUE(sans->is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(*sans));
    auto bold = find_font_file("DejaVu Sans:bold");
    ASSERT_TRUE(bold.has_value()) << bold.error().text;
    EXPECT_NE(*bold, *sans);

    EXPECT_FALSE(find_font_file("Quillmarch No Such Family").has_value());
    EXPECT_FALSE(find_font_file("").has_value());
    // The pattern is one argument of fc-match, never text for a shell.
    test::TempFolder folder;
    const auto marker = folder.path() / "marker";
    EXPECT_FALSE(find_font_file("Sans; touch " + marker.string()).has_value());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

class HeadlessImGui : public ::testing::Test {
protected:
    void SetUp() override { context_ = ImGui::CreateContext(); }
    void TearDown() override { ImGui::DestroyContext(context_); }
    ImGuiContext* context_ = nullptr;
};

TEST_F(HeadlessImGui, DejaVuSansCoversTheTextsOfTheWindow) {
    GlyphRanges ranges;
    ranges.add_text("ǅ");  // a rare letter outside the built-in ranges reaches the atlas too
    FontSet fonts = load_fonts(*ImGui::GetIO().Fonts, ranges);
    ASSERT_TRUE(fonts.cyrillic) << fonts.problem;
    ASSERT_NE(fonts.body, nullptr);
    ASSERT_NE(fonts.heading, nullptr);
    EXPECT_FLOAT_EQ(fonts.body->FontSize, 16.0f);
    EXPECT_FLOAT_EQ(fonts.heading->FontSize, 24.0f);

    std::string_view text = "Quillmarch — Квилм ПК ЁёЖжЩщЪъ «Открыть доступ» … × · ▾ ‑ № ✓ ← ǅ";
    while (!text.empty()) {
        const unsigned int c = next_code_point(text);
        for (ImFont* font : {fonts.body, fonts.heading}) {
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                << "U+" << std::hex << c << " at size " << font->FontSize;
        }
    }
}

}  // namespace
}  // namespace qm
