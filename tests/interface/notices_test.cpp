// The notices text names every library the build links, and is written as it is stored.
#include "interface/notices.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace qm {
namespace {

// The pkg-config modules, and the other libraries, that the build's dependency list finds.
std::set<std::string> linked_libraries() {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/cmake/Dependencies.cmake");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::set<std::string> names;
    const std::regex modules(R"(pkg_check_modules\(\s*\w+\s+REQUIRED\s+IMPORTED_TARGET\s+([^)]*)\))");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), modules); it != std::sregex_iterator(); ++it) {
        std::istringstream list((*it)[1].str());
        for (std::string name; list >> name;) names.insert(name);
    }
    if (s.find("find_package(OpenGL") != std::string::npos) names.insert("OpenGL");
    if (s.find("asio.hpp") != std::string::npos) names.insert("asio");
    return names;
}

// The names after every "Linked as:" of the text.
std::set<std::string> noticed_names(std::string_view notices) {
    std::set<std::string> names;
    const std::string text(notices);
    const std::regex linked(R"(Linked as: ([^\r\n]*))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), linked); it != std::sregex_iterator(); ++it) {
        std::string list = (*it)[1].str();
        for (char& c : list) {
            if (c == ',') c = ' ';
        }
        std::istringstream words(list);
        for (std::string name; words >> name;) names.insert(name);
    }
    return names;
}

TEST(Notices, NameEveryLibraryTheBuildLinks) {
    const std::set<std::string> linked = linked_libraries();
    ASSERT_GE(linked.size(), 20u) << "the dependency list was not read";
    const std::set<std::string> noticed = noticed_names(third_party_notices());
    for (const std::string& name : linked) EXPECT_TRUE(noticed.count(name)) << name << " has no notice";
    for (std::string_view name : {"imgui", "stb", "sdl2", "libavcodec", "libc"}) {
        EXPECT_TRUE(noticed.count(std::string(name))) << name;
    }
    // Licence texts are carried, not only names.
    const std::string_view text = third_party_notices();
    EXPECT_GT(text.size(), 200000u);
    EXPECT_NE(text.find("GNU GENERAL PUBLIC LICENSE"), std::string_view::npos);
    EXPECT_NE(text.find("Dear ImGui 1.86"), std::string_view::npos);
}

TEST(Notices, AreUtf8WithCrLfLineEnds) {
    const std::string_view text = third_party_notices();
    ASSERT_FALSE(text.empty());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
        }
        if (text[i] == '\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
        }
    }
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (p < end) {
        unsigned int c = 0;
        const int used = ImTextCharFromUtf8(&c, p, end);
        ASSERT_GT(used, 0);
        ASSERT_NE(c, 0xFFFDu) << "invalid UTF-8 at " << (p - text.data());
        p += used;
    }
    EXPECT_EQ(notices_path("/home/u/.local/share/Quillmarch/settings.json"),
              std::filesystem::path("/home/u/.local/share/Quillmarch/third-party-licenses.txt"));
}

}  // namespace
}  // namespace qm
