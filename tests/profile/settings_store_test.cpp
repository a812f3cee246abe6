#include "profile/settings_store.h"

#include <gtest/gtest.h>

#include "platform/temp_home.h"
#include "profile/fake_protector.h"

namespace qm {
namespace {

using test::FakeProtector;
using test::folder_names;
using test::read_text;
using test::ScopedEnv;
using test::TempFolder;
using test::write_text;

Settings sample_settings() {
    Settings s = default_settings();
    s.access_id = "4821";
    s.device_id = "pc-77";
    s.access_key = test::stored(3);
    return s;
}

// A private HOME whose data folder holds the program's folder (as with LOCALAPPDATA unset).
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { use_home(home_); }
    void use_home(const TempFolder& home) {
        env_.set("HOME", home.path().string());
        env_.unset("XDG_DATA_HOME");
        env_.unset("LOCALAPPDATA");
        folder_ = home.path() / ".local" / "share" / "Quillmarch";
        std::filesystem::create_directories(folder_);
    }
    std::filesystem::path settings_path() const { return folder_ / "settings.json"; }
    std::filesystem::path peers_path() const { return folder_ / "peers.json"; }

    TempFolder home_;
    ScopedEnv env_;
    std::filesystem::path folder_;
};

TEST_F(StoreTest, FailedSavesLeaveTheOldFilesAndNoTemporaryFile) {
    FakeProtector protector;
    ASSERT_TRUE(save_settings(settings_path(), sample_settings(), protector));
    PeerBook book{true, {SavedPeer{"1234", test::stored(4), false}}};
    ASSERT_TRUE(save_peer_book(book, peers_path(), protector));
    const std::string old_settings = read_text(settings_path());
    const std::string old_peers = read_text(peers_path());
    const auto names = folder_names(folder_);

    Settings changed = sample_settings();
    changed.dark_mode = true;
    PeerBook changed_book = book;
    changed_book.auto_connect = false;

    protector.fail_protect = true;
    auto settings_refused = save_settings(settings_path(), changed, protector);
    ASSERT_FALSE(settings_refused);
    EXPECT_EQ(settings_refused.error().text, "fake protection refused");
    auto peers_refused = save_peer_book(changed_book, peers_path(), protector);
    ASSERT_FALSE(peers_refused);
    EXPECT_EQ(peers_refused.error().text, "fake protection refused");
    protector.fail_protect = false;

    EXPECT_EQ(settings_save_status(settings_refused),
              "Не удалось сохранить настройки: fake protection refused");
    EXPECT_EQ(settings_save_status({}), "Настройки сохранены в профиле учётной записи");
    EXPECT_EQ(save_settings("settings.json", changed, protector).error().text,
              "Нет папки настроек");
    EXPECT_EQ(save_peer_book(changed_book, "peers.json", protector).error().text,
              "No peer profile directory");
    EXPECT_EQ(save_settings(folder_ / "gone" / "settings.json", changed, protector).error().text,
              "No such file or directory");

    // The target has become a folder: the rename fails and the folder is left alone.
    std::filesystem::create_directory(folder_ / "blocked.json");
    auto blocked = save_settings(folder_ / "blocked.json", changed, protector);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text, "Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(folder_ / "blocked.json"));
    std::filesystem::remove(folder_ / "blocked.json");

    EXPECT_EQ(read_text(settings_path()), old_settings);
    EXPECT_EQ(read_text(peers_path()), old_peers);
    EXPECT_EQ(folder_names(folder_), names);
    EXPECT_FALSE(std::filesystem::exists("settings.json"));
}

// The real protection: the files written here open here, and a copy in another home does not.
TEST_F(StoreTest, FilesCopiedToAnotherHomeDoNotLoad) {
    ASSERT_TRUE(save_settings(settings_path(), sample_settings()));
    PeerBook book{false, {SavedPeer{"1234", test::stored(4), true}}};
    ASSERT_TRUE(save_peer_book(book, peers_path()));
    auto loaded = load_settings(settings_path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample_settings());
    auto peers = read_peer_book(peers_path());
    ASSERT_TRUE(peers) << peers.error().text;
    EXPECT_EQ(peers->book, book);

    TempFolder other_home;
    const auto original = folder_;
    use_home(other_home);
    std::filesystem::copy_file(original / "settings.json", settings_path());
    std::filesystem::copy_file(original / "peers.json", peers_path());
    const std::string copied = read_text(settings_path());
    const std::string copied_peers = read_text(peers_path());

    EXPECT_FALSE(load_settings(settings_path()));
    auto opened = open_peer_list(settings_path());
    EXPECT_TRUE(opened.read_failed);
    EXPECT_EQ(opened.book, PeerBook{});
    ASSERT_TRUE(opened.notice);
    EXPECT_TRUE(opened.notice->starts_with("Не удалось прочитать список ПК: no protection key"))
        << *opened.notice;

    // Once this home has a key of its own, the copies still fail: it is another key.
    ASSERT_TRUE(save_settings(folder_ / "mine.json", sample_settings()));
    EXPECT_FALSE(load_settings(settings_path()));
    auto again = read_peer_book(peers_path());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().text.starts_with(
        "protected data cannot be opened by this user on this machine at line "))
        << again.error().text;

    // A list that failed to read is not overwritten in this run, whatever the notice says.
    std::optional<std::string> notice;
    save_peer_list(book, settings_path(), opened.read_failed, notice);
    EXPECT_FALSE(notice);
    EXPECT_EQ(read_text(peers_path()), copied_peers);
    EXPECT_EQ(read_text(settings_path()), copied);
}

TEST_F(StoreTest, MissingAndUnreadableFiles) {
    FakeProtector protector;
    EXPECT_FALSE(load_settings(settings_path(), protector));
    auto none = read_peer_book(peers_path(), protector);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->book, (PeerBook{true, {}}));

    auto opened = open_peer_list(settings_path(), protector);
    EXPECT_FALSE(opened.read_failed);
    EXPECT_FALSE(opened.notice);
    EXPECT_TRUE(opened.book.auto_connect);
    EXPECT_TRUE(folder_names(folder_).empty());  // nothing written for a missing list

    std::filesystem::create_directory(settings_path());
    std::filesystem::create_directory(peers_path());
    EXPECT_FALSE(load_settings(settings_path(), protector));
    auto unreadable = read_peer_book(peers_path(), protector);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text, "Is a directory");

    write_text(folder_ / "empty.json", "");
    EXPECT_FALSE(load_settings(folder_ / "empty.json", protector));
}

TEST_F(StoreTest, PlainKeyInThePeerListIsProtectedAtOnce) {
    FakeProtector protector;
    const std::string plain = test::number_array(Bytes(32, 6));
    write_text(peers_path(), R"({"auto_connect": true, "entries": [{"id": "1234", "key": )" +
                                 plain + R"(}, {"id": "0000", "key": null}]})");
    auto opened = open_peer_list(settings_path(), protector);
    EXPECT_FALSE(opened.read_failed);
    EXPECT_FALSE(opened.notice);
    ASSERT_EQ(opened.book.entries.size(), 1u);

    const std::string rewritten = read_text(peers_path());
    EXPECT_EQ(rewritten.find(test::number_array(Bytes(32, 6))), std::string::npos);
    EXPECT_EQ(rewritten.find("0000"), std::string::npos);
    auto back = read_peer_book(peers_path(), protector);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->plain_keys);
    EXPECT_EQ(back->book, opened.book);

    // A protected list is not rewritten just for being opened.
    const auto before = std::filesystem::last_write_time(peers_path());
    auto reopened = open_peer_list(settings_path(), protector);
    EXPECT_FALSE(reopened.notice);
    EXPECT_EQ(std::filesystem::last_write_time(peers_path()), before);
    EXPECT_EQ(read_text(peers_path()), rewritten);

    // When that write-back fails, the notice says so and the plain file stays for the next try.
    write_text(peers_path(),
               R"({"auto_connect": true, "entries": [{"id": "1234", "key": )" + plain + "}]}");
    protector.fail_protect = true;
    auto refused = open_peer_list(settings_path(), protector);
    EXPECT_FALSE(refused.read_failed);
    ASSERT_TRUE(refused.notice);
    EXPECT_EQ(*refused.notice, "Не удалось сохранить список ПК: fake protection refused");
    ASSERT_EQ(refused.book.entries.size(), 1u);
}

TEST_F(StoreTest, SavePeerListNoticeFollowsTheOutcome) {
    FakeProtector protector;
    PeerBook book{true, {SavedPeer{"1234", test::stored(1), false}}};
    // The guard is the read-failure flag: a notice that merely starts the same way does not block.
    std::optional<std::string> notice = "Не удалось прочитать что-то другое";
    save_peer_list(book, settings_path(), false, notice, protector);
    EXPECT_FALSE(notice);
    auto read = read_peer_book(peers_path(), protector);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->book, book);

    protector.fail_protect = true;
    save_peer_list(book, settings_path(), false, notice, protector);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, "Не удалось сохранить список ПК: fake protection refused");

    notice.reset();
    save_peer_list(book, "settings.json", false, notice, protector);
    EXPECT_EQ(*notice, "Не удалось сохранить список ПК: fake protection refused");
    protector.fail_protect = false;
    save_peer_list(book, "settings.json", false, notice, protector);
    EXPECT_EQ(*notice, "Не удалось сохранить список ПК: No peer profile directory");
}

}  // namespace
}  // namespace qm
