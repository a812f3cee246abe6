// The about page in headless frames: its tabs, the logo header, the links and the notices
// button with a recording opener.
#include "interface/about.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "interface/notices.h"
#include "interface/widgets.h"
#include "platform/opener.h"
#include "platform/temp_home.h"
#include "ui_harness.h"

namespace qm {
namespace {

using test::HeadlessUi;

class RecordingOpener final : public Opener {
public:
    Result<void> open_file(const std::filesystem::path& file) override {
        files.push_back(file);
        return {};
    }
    Result<void> open_folder(const std::filesystem::path& folder) override {
        folders.push_back(folder);
        return {};
    }
    Result<void> open_url(std::string_view url) override {
        urls.emplace_back(url);
        return {};
    }
    Result<void> reveal_file(const std::filesystem::path& file) override {
        revealed.push_back(file);
        return {};
    }
    std::vector<std::filesystem::path> files, folders, revealed;
    std::vector<std::string> urls;
};

class AboutPage : public ::testing::Test {
protected:
    void draw() {
        ui.frame([this](GuiContext& gui) {
            draw_about_page(gui, {tab, notice, settings, "1.01"}, opener);
        });
    }
    // Clicks the centre of the widget with this label, as drawn in the last frame.
    void click(std::string_view label) {
        const ProbedWidget* w = ui.probe().find(label);
        ASSERT_NE(w, nullptr) << label;
        ui.move_mouse({(w->min.x + w->max.x) / 2, (w->min.y + w->max.y) / 2});
        draw();
        ui.mouse_down(true);
        draw();
        ui.mouse_down(false);
        draw();
        ui.move_mouse({-100, -100});
        draw();
    }

    test::TempFolder folder;
    std::filesystem::path settings = folder.path() / "settings.json";
    HeadlessUi ui;
    RecordingOpener opener;
    std::uint8_t tab = kAboutTabLegal;
    std::string notice;
};

TEST_F(AboutPage, LegalTabShowsLinksTextsAndButtonAndTabsSwitch) {
    draw();
    for (std::string_view label : {"Условия и права на сайте", "Реквизиты продавца", "Сквозное шифрование",
                                   "Законодательство Российской Федерации",
                                   "Открыть лицензии сторонних компонентов"}) {
        EXPECT_NE(ui.probe().find(label), nullptr) << label;
    }
    const ProbedWidget* legal = ui.probe().find("Права и безопасность");
    ASSERT_NE(legal, nullptr);
    EXPECT_TRUE(legal->selected);
    EXPECT_FLOAT_EQ(legal->max.x - legal->min.x,
                    text_size(ui.gui().fonts().sans(15), "Права и безопасность").x + 54.0f);
    EXPECT_FLOAT_EQ(legal->max.y - legal->min.y, 44.0f);
    EXPECT_FALSE(ui.probe().find("О программе")->selected);
    EXPECT_TRUE(ui.painted(Rgba8::rgb(218, 237, 224)));  // tab row frame and selected chip
    EXPECT_TRUE(ui.painted(Rgba8::rgb(252, 254, 253)));  // the other chip
    EXPECT_EQ(ui.probe().find("Quillmarch"), nullptr);

    click("Условия и права на сайте");
    click("Реквизиты продавца");
    ASSERT_EQ(opener.urls.size(), 2u);
    EXPECT_EQ(opener.urls[0], product_site_link("#legal"));
    EXPECT_EQ(opener.urls[1], product_site_link("requisites.html#seller"));
    EXPECT_TRUE(is_web_link(opener.urls[0]));

    click("О программе");
    EXPECT_EQ(tab, kAboutTabAbout);
    draw();
    EXPECT_NE(ui.probe().find("Quillmarch"), nullptr);
    EXPECT_NE(ui.probe().find("1.01"), nullptr);
    EXPECT_EQ(ui.probe().find("Сквозное шифрование"), nullptr);
    EXPECT_TRUE(ui.painted(Rgba8::rgb(16, 35, 46)));     // the logo's background
    EXPECT_TRUE(ui.painted(Rgba8::rgb(158, 239, 208)));  // and its two strokes
    EXPECT_TRUE(ui.painted(Rgba8::rgb(190, 170, 245)));
}

TEST_F(AboutPage, NoticesButtonWritesTheWholeFileBesideTheSettingsAndOpensIt) {
    const std::filesystem::path target = folder.path() / "third-party-licenses.txt";
    test::write_text(target, std::string(third_party_notices().size() + 5000, 'x'));
    notice = "старая ошибка";
    draw();
    click("Открыть лицензии сторонних компонентов");
    ASSERT_EQ(opener.files.size(), 1u);
    EXPECT_EQ(opener.files[0], target);
    EXPECT_EQ(notice, "");
    EXPECT_EQ(test::read_text(target), third_party_notices());  // truncated, then written whole

    click("Открыть лицензии сторонних компонентов");
    EXPECT_EQ(opener.files.size(), 2u);
    EXPECT_EQ(test::read_text(target), third_party_notices());
}

TEST_F(AboutPage, AFailedWriteShowsTheSystemsErrorAndOpensNothing) {
    // A folder in the file's place cannot be written as a file (unlike a read-only folder, this
    // holds for root as well).
    std::filesystem::create_directory(folder.path() / "third-party-licenses.txt");
    draw();
    click("Открыть лицензии сторонних компонентов");
    EXPECT_TRUE(opener.files.empty());
    EXPECT_NE(notice.find("Is a directory"), std::string::npos) << notice;
    draw();
    EXPECT_NE(ui.probe().find(notice), nullptr);  // shown under the button

    std::filesystem::remove(folder.path() / "third-party-licenses.txt");
    click("Открыть лицензии сторонних компонентов");
    EXPECT_EQ(opener.files.size(), 1u);
    EXPECT_EQ(notice, "");
}

}  // namespace
}  // namespace qm
