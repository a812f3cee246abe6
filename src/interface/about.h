#pragma once
// The about window (a tab row, the program's logo header, and the rights and security page with
// the notices button) and the logo header the toolbar also shows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

namespace qm {

class GuiContext;
class GlyphRanges;
class Opener;

inline constexpr std::uint8_t kAboutTabAbout = 0;
inline constexpr std::uint8_t kAboutTabLegal = 2;
inline constexpr std::uint8_t kAboutClosed = 255;

// What the about window reads and changes of the application object.
struct AboutState {
    std::uint8_t& about_tab;
    std::string& about_notice;
    const std::filesystem::path& settings_path;
    std::string_view version_text;  // the program's version as shown to the user
};

// The product site's pages the legal tab links to.
std::string product_site_link(std::string_view page);

// The window titled "Quillmarch", 600 points wide, with a close control, while about_tab is not
// 255; closing it sets 255. `position` places it on its first appearance (the viewport's centre
// when none).
void draw_about_window(GuiContext& gui, AboutState state, Opener& opener,
                       std::optional<ImVec2> position = std::nullopt);
// The window's content: the tab row in its frame, then the chosen tab's page.
void draw_about_page(GuiContext& gui, AboutState state, Opener& opener);
// The tab row; a click on a tab sets about_tab to its value.
void draw_about_tabs(GuiContext& gui, std::uint8_t& about_tab);
// The logo with its tooltip, the product name (when `show_name`) and the version, left to right.
void draw_logo_header(GuiContext& gui, std::string_view version_text, bool show_name);

// The notices button's action: writes the notices beside the settings and opens the file;
// about_notice becomes the error text, or empty when both succeeded.
void run_notices_action(const std::filesystem::path& settings_path, Opener& opener, std::string& about_notice);

// Adds the texts of the about window to the glyph ranges.
void add_about_texts(GlyphRanges& ranges);

}  // namespace qm
