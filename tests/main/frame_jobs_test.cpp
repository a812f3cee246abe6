// The frame loop's decisions as tables: job timers, idle and ended job channels, which saved
// PCs are asked about (phones first), what a drop means, the next frame's delay, the shortcuts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "main/frame_jobs.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

const SteadyTime kT0 = SteadyTime{} + 1000h;

TEST(FrameJobs, DecisionTable) {
    struct Case {
        const char* name;
        FrameJobState state;
        FrameJobDecision expected;
    };
    FrameJobState first;  // the first frame: nothing ran yet
    first.connect_page_shown = true;
    first.presence_queries_wanted = true;

    auto with = [](FrameJobState s, auto change) {
        change(s);
        return s;
    };
    const Case cases[] = {
        {"first frame starts update check, presence and probe", first, {true, true, false, true}},
        {"running jobs are not started again",
         with(first, [](auto& s) { s.update_running = s.presence_running = s.relay_probe_running = true; }),
         {false, false, false, false}},
        {"timers not yet run out",
         with(first,
              [](auto& s) {
                  s.last_update_check = kT0 - 899s;
                  s.last_presence_job = kT0 - 2999ms;
                  s.last_relay_probe = kT0 - 4999ms;
              }),
         {false, false, false, false}},
        {"timers run out at whole seconds",
         with(first,
              [](auto& s) {
                  s.last_update_check = kT0 - 900s;
                  s.last_presence_job = kT0 - 3s;
                  s.last_relay_probe = kT0 - 5s;
              }),
         {true, true, false, true}},
        {"presence only on the connect page", with(first, [](auto& s) { s.connect_page_shown = false; }),
         {true, false, false, true}},
        {"presence only when a PC needs a query", with(first, [](auto& s) { s.presence_queries_wanted = false; }),
         {true, false, false, true}},
        {"host access reopened",
         with(first,
              [](auto& s) {
                  s.access_enabled = s.access_key_present = true;
                  s.last_host_registration = kT0 - 8s;
              }),
         {true, true, true, true}},
        {"host access not before 8 s",
         with(first,
              [](auto& s) {
                  s.access_enabled = s.access_key_present = true;
                  s.last_host_registration = kT0 - 7999ms;
              }),
         {true, true, false, true}},
        {"no reopening while a number change waits",
         with(first, [](auto& s) { s.access_enabled = s.access_key_present = s.number_change_pending = true; }),
         {true, true, false, true}},
        {"no reopening without a key", with(first, [](auto& s) { s.access_enabled = true; }),
         {true, true, false, true}},
        {"no reopening while the host connection runs",
         with(first, [](auto& s) { s.access_enabled = s.access_key_present = s.host_connection_present = true; }),
         {true, true, false, true}},
    };
    for (const Case& c : cases) EXPECT_EQ(decide_frame_jobs(c.state, kT0), c.expected) << c.name;
}

TEST(FrameJobs, JobChannelsIdleValueAndEnded) {
    // Idle: nothing to poll.
    std::optional<Receiver<int>> idle;
    EXPECT_EQ(poll_job(idle).kind, JobPoll<int>::Kind::Nothing);

    // Running without a result: stays running.
    auto [tx, rx] = make_unbounded_channel<int>();
    std::optional<Receiver<int>> running(std::move(rx));
    EXPECT_EQ(poll_job(running).kind, JobPoll<int>::Kind::Nothing);
    EXPECT_TRUE(running);

    // A result makes it idle; a later value of the same job is not taken.
    ASSERT_TRUE(tx.try_send(7));
    ASSERT_TRUE(tx.try_send(8));
    auto got = poll_job(running);
    EXPECT_EQ(got.kind, JobPoll<int>::Kind::Value);
    EXPECT_EQ(got.value, 7);
    EXPECT_FALSE(running);

    // A thread that ended without a result: idle, and told apart from a result.
    auto [tx2, rx2] = make_unbounded_channel<int>();
    std::optional<Receiver<int>> ended(std::move(rx2));
    tx2 = Sender<int>();
    EXPECT_EQ(poll_job(ended).kind, JobPoll<int>::Kind::Ended);
    EXPECT_FALSE(ended);

    // Presence results: all waiting ones each frame; idle once the thread has ended.
    auto [tx3, rx3] = make_unbounded_channel<int>();
    std::optional<Receiver<int>> presence(std::move(rx3));
    ASSERT_TRUE(tx3.try_send(1));
    ASSERT_TRUE(tx3.try_send(2));
    EXPECT_EQ(drain_job(presence), (std::vector<int>{1, 2}));
    EXPECT_TRUE(presence);
    ASSERT_TRUE(tx3.try_send(3));
    tx3 = Sender<int>();
    EXPECT_EQ(drain_job(presence), (std::vector<int>{3}));
    EXPECT_FALSE(presence);
}

SavedPeer peer(std::string id, bool phone, bool key = true) {
    SavedPeer p;
    p.id = std::move(id);
    p.phone = phone;
    if (key) p.key.key = Key32::random();
    return p;
}

TEST(FrameJobs, PresenceQueriesPhonesFirstAndFreshEntriesSkipped) {
    PeerBook book;
    book.entries = {peer("1001", false), peer("1002", true), peer("1003", false, false), peer("1004", false),
                    peer("1005", true), peer("1006", false)};
    PeerStatusCache cache;
    cache["1004"] = {0, kT0 - 11s};   // arrived 11 s ago: not asked again
    cache["1005"] = {0, kT0 - 3s};    // a phone 3 s ago: asked
    cache["1006"] = {1, kT0 - 12s};   // 12 s: asked
    cache["1002"] = {0, kT0 - 2999ms};  // a phone under 3 s: not asked

    std::vector<std::string> ids;
    for (const PresenceQuery& q : presence_queries(cache, book, kT0)) ids.push_back(q.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"1005", "1001", "1006"}));

    const auto q = peer_needs_status_query(cache, book.entries[0], kT0);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->key, *book.entries[0].key.key);
    EXPECT_FALSE(peer_needs_status_query(cache, book.entries[2], kT0));  // no key
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-drop-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(FrameJobs, DroppedPathsOnlyRegularFilesAreSendable) {
    TempFolder dir;
    const auto file = dir.path() / "отчёт.txt";
    std::ofstream(file) << "12345";
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_symlink(file, dir.path() / "link");
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");

    EXPECT_EQ(sendable_file_size(file), 5u);
    EXPECT_FALSE(sendable_file_size(dir.path() / "folder"));
    EXPECT_FALSE(sendable_file_size(dir.path() / "link"));  // not followed
    EXPECT_FALSE(sendable_file_size(dir.path() / "dangling"));
    EXPECT_FALSE(sendable_file_size(dir.path() / "missing"));
}

TEST(FrameJobs, RemoteDropPoint) {
    const PtRect canvas{{100, 50}, {300, 150}};
    using Point = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(remote_drop_point(ImVec2{100, 50}, true, canvas), (Point{{0, 0}}));
    EXPECT_EQ(remote_drop_point(ImVec2{300, 150}, true, canvas), (Point{{65535, 65535}}));  // edges inside
    EXPECT_EQ(remote_drop_point(ImVec2{200, 100}, true, canvas), (Point{{32768, 32768}}));  // 32767.5 rounds up
    EXPECT_EQ(remote_drop_point(ImVec2{300.5f, 100}, true, canvas), Point{});
    EXPECT_EQ(remote_drop_point(std::nullopt, true, canvas), Point{});
    EXPECT_EQ(remote_drop_point(ImVec2{200, 100}, false, canvas), Point{});
    EXPECT_EQ(remote_drop_point(ImVec2{100, 50}, true, PtRect{{100, 50}, {100, 150}}), Point{});  // empty picture
}

TEST(FrameJobs, NextFrameDelay) {
    EXPECT_EQ(next_frame_delay(true, false, false), 16ms);
    EXPECT_EQ(next_frame_delay(false, true, true), 100ms);
    EXPECT_EQ(next_frame_delay(false, true, false), 250ms);
    EXPECT_EQ(next_frame_delay(false, false, true), 250ms);
}

InputEvent key(std::string name, bool ctrl, bool repeat = false, bool shift = false) {
    InputEvent e;
    e.kind = InputKind::Key;
    e.key = std::move(name);
    e.pressed = true;
    e.repeat = repeat;
    e.modifiers.ctrl = ctrl;
    e.modifiers.shift = shift;
    return e;
}

TEST(FrameJobs, ShortcutsAndTheConsumedEscape) {
    InputFrame frame;
    frame.push(key("F11", false));
    frame.push(key("F12", true, true));  // auto-repeat
    EXPECT_EQ(poll_window_shortcuts(frame), (WindowShortcuts{false, false, false}));

    frame.push(key("F11", true, false, true));  // Ctrl+Shift+F11 still counts
    frame.push(key("Escape", false, false, true));
    frame.push(key("A", false));
    EXPECT_EQ(poll_window_shortcuts(frame), (WindowShortcuts{true, false, true}));

    EXPECT_TRUE(consume_escape(frame));
    EXPECT_FALSE(poll_window_shortcuts(frame).escape);
    EXPECT_EQ(frame.events().back().key, "A");
    EXPECT_FALSE(consume_escape(frame));
}

TEST(FrameJobs, HistoryTimeText) {
    EXPECT_EQ(history_time_text(5, 3, 9, 7), "05.03 09:07");
    EXPECT_EQ(history_time_text(31, 12, 23, 59), "31.12 23:59");
}

}  // namespace
}  // namespace qm
