// Screenshots of a fixture program's window under the test's X server: the program is run, its
// PNG and widget rectangles read back, and colours sampled (each channel within ±3) at positions
// computed from the rectangles.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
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

namespace qm::screenshot_kit {

struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float cx() const { return (x0 + x1) / 2; }
    float cy() const { return (y0 + y1) / 2; }
};

class FixtureShots : public ::testing::Test {
public:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        env.set("HOME", home.path().string());
        env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
        env.set("QUILLMARCH_ANIMATIONS", "0");
        env.set("LIBGL_ALWAYS_SOFTWARE", "1");
    }

    // Runs the fixture program (program_name in messages) on fixture and reads its 980x720
    // picture and widget rectangles.
    void shoot_with(const std::string& program, const char* program_name,
                    const std::string& fixture) {
        const std::string png = (home.path() / (fixture + ".png")).string();
        const std::string rects_file = (home.path() / (fixture + ".txt")).string();
        std::vector<std::string> args{program, fixture, "--frames", "6",
                                      "--png", png,     "--rects",  rects_file};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << program_name << " " << fixture << " failed";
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

    // The first widget drawn with this label.
    Rect rect(const std::string& label) {
        const auto it = rects.find(label);
        EXPECT_NE(it, rects.end()) << label;
        return it == rects.end() ? Rect{} : it->second;
    }
    bool has(const std::string& label) const { return rects.contains(label); }

    // The pixel whose area holds the point, against the colour, each channel within ±3.
    void expect_pixel(float x, float y, Rgba8 expected, const std::string& what) {
        const int px = static_cast<int>(std::floor(x));
        const int py = static_cast<int>(std::floor(y));
        ASSERT_TRUE(px >= 0 && py >= 0 && px < width && py < height) << what;
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(py) * width + px) * 4];
        const bool near = std::abs(p[0] - expected.r) <= 3 && std::abs(p[1] - expected.g) <= 3 &&
                          std::abs(p[2] - expected.b) <= 3;
        EXPECT_TRUE(near) << what << " at (" << px << ", " << py << "): (" << int(p[0]) << ", "
                          << int(p[1]) << ", " << int(p[2]) << "), expected (" << int(expected.r)
                          << ", " << int(expected.g) << ", " << int(expected.b) << ")";
    }

    test::TempFolder home;
    test::ScopedEnv env;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    std::multimap<std::string, Rect> rects;
};

}  // namespace qm::screenshot_kit
