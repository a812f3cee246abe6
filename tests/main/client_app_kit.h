#pragma once
// Shared by the application-object tests: a private home for the program's files and key
// protection, a headless toolkit context, and helpers that build the object as the entry does.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/client_app.h"
#include "main/entry.h"
#include "platform/temp_home.h"
#include "profile/settings_store.h"
#include "ui_harness.h"

namespace qm::app_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Random bytes from a script (then from a counter); `fail` makes the generator report failure.
struct ScriptedRandom {
    std::deque<std::uint8_t> bytes;
    bool fail = false;
    std::uint8_t next = 1;
    bool operator()(std::span<std::uint8_t> out) {
        if (fail) return false;
        for (auto& b : out) {
            if (!bytes.empty()) {
                b = bytes.front();
                bytes.pop_front();
            } else {
                b = next++;
            }
        }
        return true;
    }
};

// A connection body that holds the connection open, contacting nobody, until it is stopped.
inline ConnectServer parked_connection() {
    return [](EventSender<SessionEvent>&, const ConnectionConfig&, Receiver<SessionCommand>&,
              std::shared_ptr<SessionShared> shared) -> asio::awaitable<void> {
        while (!shared->stop.load()) co_await shared->stop_signal.async_wait();
    };
}

class AppHome : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("LOCALAPPDATA", (root_.path() / "local").string());
        env_.set("HOME", (root_.path() / "home").string());
        env_.set("XDG_DATA_HOME", (root_.path() / "home/.local/share").string());
        env_.set("XDG_CONFIG_HOME", (root_.path() / "home/.config").string());
        env_.unset("QUILLMARCH_GPU_UPLOAD");
        fs::create_directories(root_.path() / "local");
        fs::create_directories(root_.path() / "home");
    }

    fs::path documents() const { return root_.path() / "home/Documents"; }
    fs::path settings_path(const std::string& folder = "Quillmarch") const {
        return root_.path() / "local" / folder / "settings.json";
    }

    // The pre-check's record for a settings file: written first when given.
    StartupSettings startup(std::optional<Settings> record, const std::string& folder = "Quillmarch") {
        StartupSettings s;
        s.path = settings_path(folder);
        fs::create_directories(s.path.parent_path());
        if (record) {
            EXPECT_TRUE(save_settings(s.path, *record));
            s.source = StartupSettings::Source::Loaded;
            s.record = std::move(record);
        }
        return s;
    }

    std::unique_ptr<ClientApp> make_app(std::optional<Settings> record, ClientAppPorts ports = {},
                                        const std::string& folder = "Quillmarch") {
        if (!ports.connect_server) ports.connect_server = parked_connection();
        if (!ports.random_bytes) ports.random_bytes = std::ref(random_);
        return ClientApp::create(ui_.gui(), startup(std::move(record), folder), std::move(ports));
    }

    test::TempFolder root_;
    test::ScopedEnv env_;
    test::HeadlessUi ui_;
    ScriptedRandom random_;
};

// Ends a connection with the stop protocol and waits until its thread has let go of the event
// channel, so that nothing of it outlives the test.
inline void stop_and_wait(std::optional<ConnectionHandle>& handle) {
    if (!handle) return;
    handle->shared->stop.store(true);
    handle->shared->stop_signal.notify_one();
    (void)handle->commands.try_send(SessionCommand{SessionCommand::Close{}});
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        auto e = handle->events.receive_blocking_until(until);
        if (!e && e.error() == ReceiveError::Closed) break;
    }
    handle.reset();
}

}  // namespace qm::app_test
