// Screenshots of the connection view in a real window under the test's X server: the idle view
// in both themes and a host with two viewers, colours sampled (±3) at positions computed from
// the drawn widgets' rectangles.
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "interface/color.h"
#include "platform/temp_home.h"

extern char** environ;

namespace qm {
namespace {

struct P {
    float x = 0, y = 0;
};

struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float cx() const { return (x0 + x1) / 2; }
    float cy() const { return (y0 + y1) / 2; }
};

class ConnectionScreenshot : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        env.set("HOME", home.path().string());
        env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
        env.set("QUILLMARCH_ANIMATIONS", "0");
        env.set("LIBGL_ALWAYS_SOFTWARE", "1");
    }

    void shoot(const std::string& fixture) {
        const std::string png = (home.path() / (fixture + ".png")).string();
        const std::string rects_file = (home.path() / (fixture + ".txt")).string();
        std::vector<std::string> args{QM_CONNECTION_FIXTURE, fixture, "--frames", "6", "--png", png, "--rects",
                                      rects_file};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "connection_fixture " << fixture << " failed";
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_NE(png_image_begin_read_from_file(&image, png.c_str()), 0);
        image.format = PNG_FORMAT_RGBA;
        width = static_cast<int>(image.width);
        height = static_cast<int>(image.height);
        pixels.resize(PNG_IMAGE_SIZE(image));
        ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
        ASSERT_EQ(width, 980);
        ASSERT_EQ(height, 720);
        std::ifstream in(rects_file);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string label;
            Rect r;
            std::getline(fields, label, '\t');
            fields >> r.x0 >> r.y0 >> r.x1 >> r.y1;
            rects.emplace(label, r);
        }
    }

    Rect rect(const std::string& label) {
        const auto it = rects.find(label);
        EXPECT_NE(it, rects.end()) << label;
        return it == rects.end() ? Rect{} : it->second;
    }
    bool has(const std::string& label) const { return rects.contains(label); }

    void expect_pixel(float x, float y, Rgba8 expected, const std::string& what) {
        const int px = static_cast<int>(std::floor(x));
        const int py = static_cast<int>(std::floor(y));
        ASSERT_TRUE(px >= 0 && py >= 0 && px < width && py < height) << what;
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(py) * width + px) * 4];
        const bool near = std::abs(p[0] - expected.r) <= 3 && std::abs(p[1] - expected.g) <= 3 &&
                          std::abs(p[2] - expected.b) <= 3;
        EXPECT_TRUE(near) << what << " at (" << px << ", " << py << "): (" << int(p[0]) << ", " << int(p[1]) << ", "
                          << int(p[2]) << "), expected (" << int(expected.r) << ", " << int(expected.g) << ", "
                          << int(expected.b) << ")";
    }

    // A node's centre from its hover area (the number pill above the 62-point body).
    static P node_centre(const Rect& hover) { return {hover.cx(), hover.y1 - 31.0f}; }

    test::TempFolder home;
    test::ScopedEnv env;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    std::multimap<std::string, Rect> rects;
};

struct IdleLook {
    const char* fixture;
    Rgba8 background, card, node, remote;
};

TEST_F(ConnectionScreenshot, IdleViewInBothThemes) {
    const IdleLook looks[] = {
        {"idle-light", Rgba8::rgb(243, 248, 248), Rgba8::rgb(12, 34, 40), Rgba8::rgb(28, 59, 58),
         Rgba8::rgb(190, 170, 245)},
        {"idle-dark", Rgba8::rgb(21, 42, 46), Rgba8::rgb(237, 249, 239), Rgba8::rgb(221, 241, 226),
         Rgba8::rgb(111, 77, 165)},
    };
    for (const IdleLook& look : looks) {
        SCOPED_TRACE(look.fixture);
        rects.clear();
        shoot(look.fixture);
        if (HasFatalFailure()) return;
        // The background mesh is its base colour far from both glows.
        expect_pixel(4, 4, look.background, "background corner");
        const Rect card = rect("topology-card");
        EXPECT_FLOAT_EQ(card.y1 - card.y0, 136.0f);  // idle height
        expect_pixel(card.x0 + 14, card.y0 + 14, look.card, "card fill");
        const Rect pill = rect("Ожидание сеанса");
        expect_pixel(pill.x0 + 5, pill.cy(), look.node, "status pill fill");
        const P self = node_centre(rect("device-kind0"));
        EXPECT_NEAR(self.x, card.x0 + 72, 0.01);
        expect_pixel(self.x - 26, self.y + 24, look.node, "this PC's node body");
        // Access is closed: the slash over this PC's icon, in the remote colour.
        expect_pixel(self.x, self.y - 2, look.remote, "slash of closed access");
        EXPECT_TRUE(has("Этот ПК · 4821 · Доступ закрыт"));
        EXPECT_TRUE(has("Другое устройство"));
        EXPECT_FALSE(has("device-kind2"));
    }
}

TEST_F(ConnectionScreenshot, HostWithTwoViewers) {
    shoot("host-two-viewers");
    if (HasFatalFailure()) return;
    const Rect card = rect("topology-card");
    EXPECT_FLOAT_EQ(card.y1 - card.y0, 170.0f);  // active height
    expect_pixel(card.x0 + 14, card.y0 + 14, Rgba8::rgb(12, 34, 40), "card fill");
    const Rect pill = rect("Подключение к этому ПК");
    expect_pixel(pill.x0 + 5, pill.cy(), Rgba8::rgb(28, 59, 58), "status pill fill");

    const P self = node_centre(rect("device-kind0"));
    expect_pixel(self.x + 22, self.y - 20, Rgba8::rgb(135, 231, 183), "this PC's lit state dot");
    const P first = node_centre(rect("device-kind1"));
    const P second = node_centre(rect("device-kind2"));
    EXPECT_NEAR(second.x - first.x, 76.0f, 0.01);
    // The cluster is shifted 38 points left for two nodes.
    EXPECT_NEAR((first.x + second.x) / 2, card.x1 - 72 - 38, 0.01);
    for (const P& node : {first, second}) {
        expect_pixel(node.x - 26, node.y + 24, Rgba8::rgb(52, 76, 86), "remote node body");
        expect_pixel(node.x - 31, node.y - 48, Rgba8::rgb(60, 48, 80), "remote number pill");
        expect_pixel(node.x + 22, node.y - 20, Rgba8::rgb(190, 170, 245), "remote lit state dot");
    }
    EXPECT_TRUE(has("Телефон · 7312"));  // the saved phone's number
    EXPECT_TRUE(has("Устройство · 5555"));
    EXPECT_TRUE(has("Подключённые устройства"));
    EXPECT_TRUE(has("Телефон 7312 · Проверяем…"));  // its tile in the saved PCs
}

}  // namespace
}  // namespace qm
