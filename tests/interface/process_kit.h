#pragma once
// What the tests that drive whole program instances use to start and wait for other processes.

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/temp_home.h"  // read_text

extern char** environ;

namespace qm::test {

// A rectangle of the fixture's layout, in window points.
struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int cx() const { return static_cast<int>((x0 + x1) / 2); }
    int cy() const { return static_cast<int>((y0 + y1) / 2); }
};

// The widgets a program or fixture wrote with --rects: one "label<TAB>x0 y0 x1 y1" a line, in
// the order they were drawn.
inline std::vector<std::pair<std::string, Rect>> read_rects(const std::filesystem::path& file) {
    std::vector<std::pair<std::string, Rect>> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string label;
        Rect r;
        std::getline(fields, label, '\t');
        fields >> r.x0 >> r.y0 >> r.x1 >> r.y1;
        out.emplace_back(std::move(label), r);
    }
    return out;
}

// Starts args[0] (looked up in PATH) with this process's environment; -1 when it cannot.
inline pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Runs args to their end: the exit code, or -1 when it could not start or did not exit normally.
inline int run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls `done` until it holds or `limit` passes (the programs are other processes: there is no
// event of theirs to wait for).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

}  // namespace qm::test
